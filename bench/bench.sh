#!/bin/bash
# The programs' speed on a pty, with bk0010sim as the BK-0010.  Run by hand,
# never by CTest:
#
#   bench/bench.sh [BUILD_DIR]        (default: build)
#
# Prints, for sendel and recvel:
# - the transfer rate as a fraction of the line rate at 9600 and 115200 bit/s
#   (goal: at least 0.99).  A pty has no line rate of its own: bk0010sim keeps
#   time at the rate asked of it (--pace), and sendel's transmitter keeps
#   the line's time at the rate it set.  sendel cannot set 115200 bit/s (its
#   rate option stops at 32767), so it runs at its fastest, /32767 (38400
#   bit/s), and the BK-0010 takes bytes at that rate;
# - the CPU time as a fraction of the transfer's wall time at 9600 bit/s
#   (goal: at most 0.01);
# - bytes per second unpaced (goal: at least 115200, ten times the 115200
#   bit/s line's 11520 bytes/s): for recvel; sendel keeps the line's time
#   there too, 3840 bytes/s at 38400 bit/s;
# - for sendel, the longest raw file (65535 bytes, 64 KB) at 9600 bit/s and
#   at /32767, the BK-0010 taking bytes at the line rate (rate and CPU/wall,
#   as above; goal at /32767: at most 0.02).
#
# Then, side by side, at the rates the programs run at (sendel 9600,
# recvel 8862 bit/s): rate/line rate, CPU/wall with standard output a pipe
# and a terminal (script(1)'s pty), and system calls per byte (strace -f -c,
# in runs of their own), with the floor of any program that moves the same
# bytes through the same pty: `cat` writing sendel's stream into it, `head`
# reading recvel's image out of it; how long after their tick the receive
# time-outs end (timeout_lateness, on the host's clock); and, where QEMU and
# the VM suite's guest are there (ctest -R vm.setup makes it), the USB
# control requests per byte on QEMU's FT232 under ftdi_sio, setup included,
# and a lone byte's delay from its arrival at the 16550 to recvel taking it,
# with the FIFO trigger at 1 (as recvel sets it) and at the driver's 8.
#
# On a pty sendel's transmitter keeps the line's time (a character time a
# byte, THRE a few milliseconds early), and sendel ends once the last byte's
# time is up; its CPU fraction is its CPU time over the time the BK-0010
# takes to receive the file.  The script runs itself under tools/noserial,
# so that no serial device can be reached.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)

. "$root/tools/serial_guard.sh"
under_noserial "$0" "$build"

# Told before the first run, not minutes into the benchmark.
for tool in script:bsdutils strace:strace; do
    command -v "${tool%%:*}" > /dev/null ||
        { echo "bench: ${tool%%:*} not found (apt-get install ${tool#*:})" >&2; exit 1; }
done

sim=$build/tools/bk0010sim
for f in "$sim" "$build/sendel" "$build/recvel" "$build/bench/timeout_lateness"; do
    [ -x "$f" ] || { echo "bench: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Program images: address 01000, then 9568 or 65535 bytes of noise.
{ printf '\x00\x02\x60\x25'; head -c 9568 /dev/urandom; } > s9600.pbk
{ printf '\x00\x02\xff\xff'; head -c 65535 /dev/urandom; } > s115.pbk
# A raw file of 65535 bytes, and the stream it makes: address 0, its length.
head -c 65535 /dev/urandom > raw64.bin
{ printf '\x00\x00\xff\xff'; cat raw64.bin; } > raw64.stream

# key FILE: one value of a bk0010sim report.
key() { sed -n "s/^$1=//p" "$2"; }

check() {  # check LABEL EXPECTED_FILE RECEIVED_FILE
    if [ "$(key status "$1.txt")" != 0 ] || ! cmp -s "$2" "$3"; then
        echo "bench: $1 did not go through:" >&2
        cat "$1.txt" >&2
        exit 1
    fi
}

"$sim" --report send9600.txt --receive r9600.bin --sync -- "$build/sendel" s9600.pbk /9600 >/dev/null
check send9600 s9600.pbk r9600.bin
"$sim" --report send115.txt --receive r115.bin --sync -- "$build/sendel" s115.pbk /32767 >/dev/null
check send115 s115.pbk r115.bin
"$sim" --report sendfast.txt --receive rfast.bin --sync --unpaced -- "$build/sendel" s115.pbk /32767 >/dev/null
check sendfast s115.pbk rfast.bin
"$sim" --report raw9600.txt --receive rraw.bin --timeout 150 -- "$build/sendel" raw64.bin /9600 >/dev/null
check raw9600 raw64.stream rraw.bin
"$sim" --report raw38400.txt --receive rraw.bin --timeout 150 -- "$build/sendel" raw64.bin /32767 >/dev/null
check raw38400 raw64.stream rraw.bin

"$sim" --report recv9600.txt --send s9600.pbk --input $'R9600.PBK\n\n' --pace 9600 -- "$build/recvel" >/dev/null
check recv9600 s9600.pbk R9600.PBK
"$sim" --report recv115.txt --send s115.pbk --input $'R115.PBK\n\n' --pace 115200 -- "$build/recvel" >/dev/null
check recv115 s115.pbk R115.PBK
"$sim" --report recvfast.txt --send s115.pbk --input $'RFAST.PBK\n\n' --unpaced -- "$build/recvel" >/dev/null
check recvfast s115.pbk RFAST.PBK

cpu_fraction() { awk -v c="$(key command_cpu_seconds "$1")" -v t="$(key transfer_seconds "$1")" \
                     'BEGIN { printf "%.4f", c / t }'; }
bytes_per_s() { awk -v b="$(key bytes_per_second "$1")" 'BEGIN { printf "%.0f", b }'; }
fraction() { awk -v f="$(key line_fraction "$1")" 'BEGIN { printf "%.4f", f }'; }

row() { printf '%-19s %-24s %-25s %-18s %-19s %s\n' "$@"; }
row "" "rate/line rate at 9600" "rate/line rate at 115200" "CPU/wall at 9600" "CPU/wall at 38400" "unpaced bytes/s"
row "goal" ">= 0.99" ">= 0.99" "<= 0.01" "<= 0.02" ">= 115200"
for p in send recv; do
    name=$([ $p = send ] && echo sendel || echo recvel)
    row "$name" "$(fraction ${p}9600.txt)" "$(fraction ${p}115.txt)" \
        "$(cpu_fraction ${p}9600.txt)" "-" "$(bytes_per_s ${p}fast.txt)"
done
row "sendel, 64 KB raw" "$(fraction raw9600.txt)" "$(fraction raw38400.txt)" \
    "$(cpu_fraction raw9600.txt)" "$(cpu_fraction raw38400.txt)" "-"
for t in send9600 raw9600 raw38400; do
    printf '\n%s: sendel used %s s of CPU and ended after %s s; the BK-0010 took %s s to receive the file.' \
        "$t" "$(key command_cpu_seconds $t.txt)" "$(key command_seconds $t.txt)" \
        "$(key transfer_seconds $t.txt)"
done
echo

# --- a pipe and a terminal, side by side, with the floor ------------------
# A raw file's stream of 9572 bytes for cat, as sendel sends s9600.pbk.
{ printf '\x00\x00\x60\x25'; tail -c 9568 s9600.pbk; } > cat.stream
# shellcheck disable=SC2016 # expanded by the command's own shell
raw_pty='stty -F "$BKLINK_COM1" raw -echo 9600'
stored_name() {  # HOW: a name recvel takes (8.3)
    case $1 in pipe) echo P.PBK ;; terminal) echo T.PBK ;; strace-pipe) echo SP.PBK ;; *) echo ST.PBK ;; esac
}
# run LABEL HOW PROGRAM: the program's transfer with its standard output
# HOW (pipe, terminal; strace-pipe, strace-terminal: the same under strace).
run() {
    local label=$1 how=$2 program=$3
    local wrap=()
    [[ $how == strace-* ]] && wrap=(strace -f -c -o "$label.strace")
    local sim_args command
    case $program in
        sendel) sim_args=(--receive "$label.bin" --sync) command=("$build/sendel" s9600.pbk /9600) ;;
        recvel) sim_args=(--send s9600.pbk --input "$(stored_name "$how")"$'\n\n') command=("$build/recvel") ;;
        cat) sim_args=(--receive "$label.bin" --pace 9600)
             command=(sh -c "$raw_pty && exec cat cat.stream > \"\$BKLINK_COM1\"") ;;
        head) sim_args=(--send s9600.pbk --pace 8862 --input '')
              command=(sh -c "$raw_pty && exec head -c 9572 \"\$BKLINK_COM1\" > $label.got") ;;
    esac
    local line=("$sim" --report "$label.txt" --timeout 60 "${sim_args[@]}" -- "${wrap[@]}" "${command[@]}")
    case $how in
        *pipe) "${line[@]}" | cat > /dev/null ;;
        *terminal) script -qfec "$(printf '%q ' "${line[@]}")" /dev/null > /dev/null ;;
    esac
    if [ "$(key status "$label.txt")" != 0 ] || [ "$(key complete "$label.txt")" != yes ]; then
        echo "bench: $label did not go through:" >&2
        cat "$label.txt" >&2
        exit 1
    fi
}
calls_per_byte() {  # LABEL
    awk -v b="$(key bytes "$1.txt")" '$NF == "total" { printf "%.2f", $4 / b }' "$1.strace"
}
for program in sendel recvel cat head; do
    for how in pipe terminal strace-pipe strace-terminal; do
        run "$program-$how" "$how" "$program"
    done
done

echo
side() { printf '%-22s %-15s %-15s %-19s %-15s %s\n' "$@"; }
side "" "rate/line rate" "CPU/wall, pipe" "CPU/wall, terminal" "calls/B, pipe" "calls/B, terminal"
side "goal" ">= 0.99" "<= 0.01" "<= 0.01" "" ""
for program in sendel recvel cat head; do
    case $program in
        sendel) what="sendel at 9600" ;;
        recvel) what="recvel at 8862" ;;
        cat) what="cat at 9600 (floor)" ;;
        head) what="head at 8862 (floor)" ;;
    esac
    side "$what" "$(fraction $program-pipe.txt)" "$(cpu_fraction $program-pipe.txt)" \
        "$(cpu_fraction $program-terminal.txt)" "$(calls_per_byte $program-strace-pipe)" \
        "$(calls_per_byte $program-strace-terminal)"
done

# --- time-outs on the tick --------------------------------------------------
echo
echo "Receive time-outs, from the start of the tick that ends them to their end (us):"
"$build/bench/timeout_lateness" 20 | awk '{ printf "  %-14s median %5d  max %5d  (goal: within 1000)\n", $1, $2, $3 }'

# --- QEMU: the FT232 under ftdi_sio, the 16550 under the 8250 driver --------
guest=$build/tests/vm/guest
if ! command -v qemu-system-x86_64 > /dev/null || [ ! -f "$guest/initrd.gz" ]; then
    echo
    echo "bench: no QEMU or no guest (ctest --test-dir $build -R vm.setup): the VM figures are left out"
    exit 0
fi
if [ ! -f "$guest/vmlinux" ] || [ ! -f "$guest/data/bench.pbk" ]; then
    echo
    echo "bench: the guest in $guest is older than the tree (ctest --test-dir $build -R vm.setup makes it again): the VM figures are left out"
    exit 0
fi
mkdir -p vm
cases=(bench_usb_sendel bench_usb_recvel bench_fifo_trigger1 bench_fifo_trigger8)
for c in "${cases[@]}"; do
    BKLINK_VM_KEEP=$work/vm bash "$root/tests/vm/vm_case.sh" "$c" "$guest" "$sim" \
        "$build/tests/vm/vm_line" > "vm/$c.log" 2>&1 &
done
failed=0
for job in $(jobs -p); do
    wait "$job" || failed=1
done
if [ $failed != 0 ]; then
    echo "bench: a VM case failed:" >&2
    cat vm/*.log >&2
    exit 1
fi
# The count between the second pair of marks: the transfer's.
requests() { sed -n 's/^@@usb_requests //p' "vm/$1.console" | tail -n 1; }
per_byte() { awk -v r="$(requests "$1")" -v b="$(key bytes "vm/$1.report")" 'BEGIN { printf "%.3f", r / b }'; }
median_ms() { sort -n "vm/$1.delays" | awk '{ d[NR] = $1 } END { printf "%.2f", d[int((NR + 1) / 2)] / 1000 }'; }
echo
echo "QEMU's FT232 under ftdi_sio: USB control requests per byte over the whole run, setup included"
printf '  sendel %s (%s requests, %s bytes; goal: <= 0.1)\n' "$(per_byte bench_usb_sendel)" \
    "$(requests bench_usb_sendel)" "$(key bytes vm/bench_usb_sendel.report)"
printf '  recvel %s (%s requests, %s bytes; goal: <= 2)\n' "$(per_byte bench_usb_recvel)" \
    "$(requests bench_usb_recvel)" "$(key bytes vm/bench_usb_recvel.report)"
echo "QEMU's 16550 under the 8250 driver: a lone byte's delay to recvel, median of $(wc -l < vm/bench_fifo_trigger1.delays) bytes"
printf '  FIFO trigger 1: %s ms    trigger 8 (the driver'"'"'s): %s ms\n' \
    "$(median_ms bench_fifo_trigger1)" "$(median_ms bench_fifo_trigger8)"

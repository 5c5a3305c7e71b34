#!/bin/bash
# The programs' speed on a pty, with bk0010sim as the BK-0010.  Run by hand,
# never by CTest:
#
#   bench/bench.sh [BUILD_DIR]        (default: build)
#
# Prints, for sendel and recvel:
# - the transfer rate as a fraction of the line rate at 9600 and 115200 bit/s
#   (goal: at least 0.99).  A pty has no line rate of its own: bk0010sim keeps
#   time at the rate asked of it (--pace).  sendel cannot set 115200 bit/s
#   (its rate option stops at 32767), so it runs at its fastest, /32767
#   (38400 bit/s), and the BK-0010 takes bytes at 115200;
# - the CPU time as a fraction of the transfer's wall time at 9600 bit/s
#   (goal: at most 0.01);
# - bytes per second unpaced (goal: at least 115200, ten times the 115200
#   bit/s line's 11520 bytes/s);
# - for sendel with a held line, the longest raw file (65535 bytes) at 9600
#   bit/s: the pty's buffer (some 20 KB) is full within a second, and from
#   then on sendel waits for the BK-0010 to read (rate and CPU/wall, as
#   above).
#
# On a pty THRE never waits (the kernel reports an empty output queue), so
# sendel hands its file over as fast as the pty's buffer takes it and ends
# once its last byte is in there; its CPU fraction is its CPU time over the
# time the BK-0010 takes to receive the file.  The script runs itself under
# tools/noserial, so that no serial device can be reached.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)

. "$root/tools/serial_guard.sh"
under_noserial "$0" "$build"

sim=$build/tools/bk0010sim
for f in "$sim" "$build/sendel" "$build/recvel"; do
    [ -x "$f" ] || { echo "bench: $f is not built" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Program images: address 01000, then 9568 or 65535 bytes of noise.
{ printf '\x00\x02\x60\x25'; head -c 9568 /dev/urandom; } > s9600.pbk
{ printf '\x00\x02\xff\xff'; head -c 65535 /dev/urandom; } > s115.pbk
# A raw file of 65535 bytes, and the stream it makes: address 0, its length.
head -c 65535 /dev/urandom > held.bin
{ printf '\x00\x00\xff\xff'; cat held.bin; } > held.stream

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
"$sim" --report send115.txt --receive r115.bin --sync --pace 115200 -- "$build/sendel" s115.pbk /32767 >/dev/null
check send115 s115.pbk r115.bin
"$sim" --report sendfast.txt --receive rfast.bin --sync --unpaced -- "$build/sendel" s115.pbk /32767 >/dev/null
check sendfast s115.pbk rfast.bin
"$sim" --report held9600.txt --receive rheld.bin --timeout 150 -- "$build/sendel" held.bin /9600 >/dev/null
check held9600 held.stream rheld.bin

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

row() { printf '%-19s %-24s %-25s %-18s %s\n' "$@"; }
row "" "rate/line rate at 9600" "rate/line rate at 115200" "CPU/wall at 9600" "unpaced bytes/s"
row "goal" ">= 0.99" ">= 0.99" "<= 0.01" ">= 115200"
for p in send recv; do
    name=$([ $p = send ] && echo sendel || echo recvel)
    row "$name" "$(fraction ${p}9600.txt)" "$(fraction ${p}115.txt)" \
        "$(cpu_fraction ${p}9600.txt)" "$(bytes_per_s ${p}fast.txt)"
done
row "sendel, line held" "$(fraction held9600.txt)" "-" "$(cpu_fraction held9600.txt)" "-"
for t in send9600 held9600; do
    printf '\n%s: sendel used %s s of CPU and ended after %s s; the BK-0010 took %s s to receive the file.' \
        "$t" "$(key command_cpu_seconds $t.txt)" "$(key command_seconds $t.txt)" \
        "$(key transfer_seconds $t.txt)"
done
echo

#!/usr/bin/env bash
# vm_case.sh CASE VM_DIR BK0010SIM VM_LINE
#
# Boots the test guest (VM_DIR: vmlinux, initrd.gz, data/, bin/ from
# vm_setup.sh) for one case of cases.sh, with bk0010sim as the BK-0010 on
# the guest's BK line, and checks what reached the BK-0010, the files
# stored, the programs' statuses and console bytes.  The console bytes are
# compared with a run of the same programs on a pty on this machine: a
# program on the real 8250 driver or the 16550 model must say exactly what
# it says there.
#
# QEMU runs under TCG: the tests run where /dev/kvm is hidden with the
# serial devices.  Everything that starts a program or QEMU runs where no
# serial device node of this machine is visible.
set -euo pipefail

case_name=$1
vm_dir=$(realpath "$2")
bk0010sim=$(realpath "$3")
vm_line=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../../tools/serial_guard.sh"
under_noserial "$0" "$@"

qemu=${BKLINK_QEMU:-qemu-system-x86_64}
if ! command -v "$qemu" > /dev/null; then
    echo "vm_case: $qemu not found: the VM suite cannot run (apt-get install qemu-system-x86)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bklink-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL [$case_name] $*" >&2
    failures=$((failures + 1))
}

# The case, from the table (cases.sh).
refusals=()
transfer_found=
refusal() {  # case name as status shows command
    [ "$1" = "$case_name" ] && refusals+=("$2" "$4" "$5" "$3")
    return 0
}
image=$vm_dir/data/image.pbk
bench() {  # as transfer
    [ "$1" = "$case_name" ] && image=$vm_dir/data/bench.pbk
    transfer "$@"
}
transfer() {  # case line bk0010sim rate divisor reference status command
    [ "$1" = "$case_name" ] || return 0
    transfer_found=1
    line=$2 bk_options=$3 expected_rate=$4 expected_divisor=$5 reference=$6 expected_status=$7
    read -r -a command <<< "$8"
}
pull_after=
pulled() {  # case after command: bk0010sim signals vm_line, which pulls the adapter
    [ "$1" = "$case_name" ] || return 0
    pull_after=$2
    transfer "$1" USB "--signal-after $2:USR1" - - - 4 "$3"
}
expectations=()
expect() {  # case when what value
    [ "$1" = "$case_name" ] && expectations+=("$2" "$3" "$4")
    return 0
}
. "$here/cases.sh"
[ -n "$transfer_found" ] || { echo "vm_case: no case $case_name in cases.sh" >&2; exit 1; }
settings=() program=()
for word in "${command[@]}"; do
    if [ ${#program[@]} = 0 ] && [[ $word == *=* ]]; then settings+=("$word"); else program+=("$word"); fi
done
device=${settings[0]:-}
device=${device#*=}
[ "$expected_divisor" = - ] && expected_divisor=
ref_program=("${program[@]}")
[ "$reference" = - ] || read -r -a ref_program <<< "$reference"

# The BK line's layout: the console on the other port.  With ioport on
# COM2 the kernel's driver stays off 0x2F8.
console_index=0 line_index=1 console_tty=ttyS0 kernel_extra=
[ "$line" = COM1 ] && console_index=1 line_index=0 console_tty=ttyS1
[ "$device" = ioport ] && [ "$line" = COM2 ] && kernel_extra="pnpacpi=off 8250.nr_uarts=1"
line_device=(-device "isa-serial,index=$line_index,chardev=bk")
# The rate the guest sets, from QEMU's trace (vm_line reads it there), and
# on USB each control request, which vm_line counts.
trace=(-trace serial_update_parameters)
if [ "$line" = USB ]; then
    line_device=(-device qemu-xhci -device "usb-serial,chardev=bk,id=bkline")
    trace=(-trace usb_serial_set_baud -trace usb_serial_handle_control)
fi
# A pulled adapter: QEMU's monitor on a socket of the case, for vm_line.
pull=() monitor=()
if [ -n "$pull_after" ]; then
    pull=(--qmp "$work/qmp")
    monitor=(-qmp "unix:$work/qmp,server=on,wait=off")
fi
# The FIFO benches: the BK-0010 sends each byte only once recvel has taken
# the one before, and vm_line times it.
lone=()
if [[ $case_name == bench_fifo_* ]]; then
    lone=(--lone-bytes "$work/lone-delays")
    trace+=(-trace serial_write)
fi

# What the BK-0010 does.
if [ "${program[0]}" = recvel ]; then
    sim_args=(--send "$image") input=$'go\n'
else
    sim_args=(--receive "$work/line.bin") input=
fi
if [ "$bk_options" != - ]; then
    read -r -a options <<< "$bk_options"
    sim_args+=("${options[@]}")
fi

# The reference run on a pty.
ref_dir=$work/ref
mkdir -p "$ref_dir"
cp "$vm_dir"/data/* "$ref_dir/"
ref_input=
[ "${program[0]}" = recvel ] && ref_input=$'got.bin\n\n'
ref_sim=("${sim_args[@]/$work\/line.bin/$work/ref-line.bin}")
if [ "$expected_status" = 0 ]; then
    (cd "$ref_dir" && "$bk0010sim" "${ref_sim[@]}" --timeout 60 --report "$work/ref-report" \
        --input "$ref_input" -- "$vm_dir/bin/${ref_program[0]}" "${ref_program[@]:1}" \
        > "$work/ref-out" 2>&1) || true
fi

status=0
"$bk0010sim" "${sim_args[@]}" --timeout 240 --report "$work/report" --input "$input" -- \
    "$vm_line" --console "$work/console" "${lone[@]}" "${pull[@]}" -- \
    "$qemu" -accel tcg -m 192 -smp 1 -nodefaults -no-user-config -display none -no-reboot \
    "${trace[@]}" "${monitor[@]}" \
    -kernel "$vm_dir/vmlinux" -initrd "$vm_dir/initrd.gz" \
    -append "console=$console_tty,115200 loglevel=1 panic=-1 $kernel_extra bk.case=$case_name" \
    -chardev "socket,id=con,@CONSOLE@" -device "isa-serial,index=$console_index,chardev=con" \
    -chardev "socket,id=bk,@LINE@" "${line_device[@]}" ||
    status=$?

tr -d '\r' < "$work/console" > "$work/console.txt"
report() { sed -n "s/^$1=//p" "$2"; }
guest() { sed -n "s/^@@$1 //p" "$work/console.txt"; }
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }

if [ "$status" != 0 ] || ! grep -qx '@@done' "$work/console.txt"; then
    fail "the guest did not run to its end (status $status); its console:"
    sed 's/^/    /' "$work/console.txt" >&2
    exit 1
fi

# Each program run: status, and console bytes where a pty gives the same.
check_run() {  # name status [reference output file | substring]
    local got
    got=$(guest status | sed -n "s/^$1 //p")
    [ "$got" = "$2" ] || fail "$1: status $got, not $2"
    local out
    out=$(guest out | sed -n "s/^$1 //p")
    if [ "$3" = - ]; then
        :
    elif [ -f "$3" ]; then
        [ "$out" = "$(hex "$3")" ] || fail "$1: console bytes differ from the run on a pty:
    vm:  $out
    pty: $(hex "$3")"
    else
        case $out in *"$(printf %s "$3" | od -An -tx1 -v | tr -d ' \n')"*) ;;
        *) fail "$1: the console does not name '$3': $out" ;; esac
    fi
}

i=0
while [ $i -lt ${#refusals[@]} ]; do
    check_run "${refusals[i]}" "${refusals[i + 1]}" "${refusals[i + 2]}"
    # A tty held by a process or a lock file of the guest's: named with its
    # PID, in the refusal and in the list of ports alike.
    case ${refusals[i + 3]} in held | locked)
        holder=$(guest holder | sed -n "s/^${refusals[i]} //p")
        check_run "${refusals[i]}" "${refusals[i + 1]}" "sleep (PID $holder)"
        ;;
    esac
    i=$((i + 4))
done

# What sysfs showed of the driver, and who held the lock file.
probe() {  # when what
    guest probe | sed -n "s/^$1 .*$2=\([^ ]*\).*/\1/p"
}
i=0
while [ $i -lt ${#expectations[@]} ]; do
    when=${expectations[i]} what=${expectations[i + 1]} value=${expectations[i + 2]}
    [ "$(probe "$when" "$what")" = "$value" ] ||
        fail "$what at $when: '$(probe "$when" "$what")', not $value"
    i=$((i + 3))
done

name=${program[0]}
if [ -n "$pull_after" ]; then
    # The line lost, within a second of the pull, and the far end holding
    # exactly the start of what was sent.
    check_run "$name" 4 "$(printf 'Связь с портом COM1 (%s) потеряна' "$device" | iconv -f UTF-8 -t CP866)"
    pulled_ms=$(guest pulled_ms)
    [ -n "$pulled_ms" ] && [ "$pulled_ms" -le 1000 ] ||
        fail "$name ended ${pulled_ms:-?} ms after the adapter was pulled, not within 1000"
    if [ "$name" = sendel ]; then
        sent=$(hex "$work/line.bin")
        stream=$( (printf '\x00\x00\xd0\x07'; cat "$vm_dir/data/long.bin") | od -An -tx1 -v | tr -d ' \n')
        [ "$(report bytes "$work/report")" -ge "$pull_after" ] && [ "${#sent}" -lt "${#stream}" ] &&
            [ "${stream#"$sent"}" != "$stream" ] ||
            fail "the BK-0010 got $(report bytes "$work/report") bytes, not the start of the file from byte $pull_after on"
    else
        stored=$(guest file | sed -n 's/^recvel //p')
        whole=$(hex "$image")
        [ -n "$stored" ] && [ "${#stored}" -lt "${#whole}" ] && [ "${whole#"$stored"}" != "$whole" ] ||
            fail "recvel stored $stored, not the start of $whole"
    fi
elif [ "$expected_status" = 0 ]; then
    check_run "$name" 0 "$work/ref-out"
    [ "$(report complete "$work/report")" = yes ] || fail "the BK-0010 got no complete transfer"
    rate=$(report rate "$work/report")
    if [[ $expected_rate == "~"* ]]; then
        near=${expected_rate#"~"}
        if [ -z "$rate" ] || [ $(((rate - near) * 50)) -gt "$near" ] ||
            [ $(((near - rate) * 50)) -gt "$near" ]; then
            fail "line rate $rate bit/s, not within 2 % of $near"
        fi
    else
        [ "$rate" = "$expected_rate" ] || fail "line rate $rate bit/s, not $expected_rate"
    fi
    if [ "$name" = sendel ]; then
        [ "$(hex "$work/line.bin")" = "$(hex "$work/ref-line.bin")" ] ||
            fail "the BK-0010 got $(hex "$work/line.bin"), on a pty $(hex "$work/ref-line.bin")"
        [ -s "$work/line.bin" ] || fail "nothing reached the BK-0010"
    else
        [ "$(guest file | sed -n 's/^recvel //p')" = "$(hex "$image")" ] ||
            fail "the file stored is not the image sent"
    fi
else
    # Refused, naming the device, before a byte goes out.
    check_run "$name" "$expected_status" "$device"
    [ "$(report bytes "$work/report")" = 0 ] || fail "bytes went over a line that was refused"
fi

if [ -n "$expected_divisor" ]; then
    [ "$(guest divisor)" = "$expected_divisor" ] ||
        fail "the UART's divisor latch holds $(guest divisor), not $expected_divisor"
fi

if [ "$failures" -ne 0 ]; then
    echo "--- guest console ---" >&2
    sed 's/^/    /' "$work/console.txt" >&2
    exit 1
fi
# What the guest saw of the line, for the log.
grep -E '^@@(probe|usb_requests) ' "$work/console.txt" || true
# BKLINK_VM_KEEP=DIR (bench/bench.sh): the guest's console, bk0010sim's
# report and the FIFO bench's delays, as CASE.console, CASE.report and
# CASE.delays.
if [ -n "${BKLINK_VM_KEEP:-}" ]; then
    cp "$work/console.txt" "$BKLINK_VM_KEEP/$case_name.console"
    cp "$work/report" "$BKLINK_VM_KEEP/$case_name.report"
    [ ! -f "$work/lone-delays" ] || cp "$work/lone-delays" "$BKLINK_VM_KEEP/$case_name.delays"
fi
echo "vm_case $case_name: ok"

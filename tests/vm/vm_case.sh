#!/usr/bin/env bash
# vm_case.sh CASE VM_DIR BK0010SIM VM_LINE
#
# Boots the test guest (VM_DIR: vmlinuz, initrd.gz, data/, bin/ from
# vm_setup.sh) for one case of guest_init.sh, with bk0010sim as the BK-0010
# on the guest's BK line, and checks what reached the BK-0010, the files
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

# The BK line's layout.  Normally the console is COM1 and the BK line COM2;
# for recvel with the ioport backend (which reaches COM1's base) the two
# change places.  For the ioport runs on COM2 the kernel's driver stays off
# 0x2F8: no ACPI enumeration, one legacy port.
console_index=0 line_index=1 console_tty=ttyS0 kernel_extra=
case $case_name in
    ioport_recvel) console_index=1 line_index=0 console_tty=ttyS1 ;;
    ioport_*) kernel_extra="pnpacpi=off 8250.nr_uarts=1" ;;
esac

# What the BK-0010 does and what the same run on a pty gives.
sim_args=(--receive "$work/line.bin") input=
program=(sendel) expected_rate=9600 expected_status=0
case $case_name in
    *_pbk) sim_args+=(--sync) program+=(prog.pbk) ;;
    *_tbk) program+=(text.tbk) ;;
    *_110) program+=(data.bin /110) expected_rate=110 ;;
    *_38400) program+=(data.bin /38400) sim_args+=(--pace 9600) ;;
    *_recvel)
        sim_args=(--send "$vm_dir/data/image.pbk") input=$'go\n'
        program=(recvel) expected_rate=8861
        ;;
esac
ref_program=("${program[@]}")
case $case_name in
    # The divisor 0xFFFC as is: 115200 / 65532 bit/s, which QEMU gives as 1.
    # A pty, like every serial device, takes no such rate: the reference
    # runs at the default, which sendel's console text does not show.
    ioport_38400) expected_rate=1 ref_program=(sendel data.bin) ;;
    tty_38400) expected_status=2 ;;
esac

# The reference run on a pty.
ref_dir=$work/ref
mkdir -p "$ref_dir"
cp "$vm_dir"/data/* "$ref_dir/"
ref_input=
[ "${program[0]}" = recvel ] && ref_input=$'got.bin\n\n'
ref_sim=("${sim_args[@]/$work\/line.bin/$work/ref-line.bin}")
(cd "$ref_dir" && "$bk0010sim" "${ref_sim[@]}" --timeout 60 --report "$work/ref-report" \
    --input "$ref_input" -- "$vm_dir/bin/${ref_program[0]}" "${ref_program[@]:1}" > "$work/ref-out" 2>&1) ||
    true

status=0
"$bk0010sim" "${sim_args[@]}" --timeout 240 --report "$work/report" --input "$input" -- \
    "$vm_line" --console "$work/console" -- \
    "$qemu" -accel tcg -m 192 -smp 1 -nodefaults -no-user-config -display none -no-reboot \
    -trace serial_update_parameters \
    -kernel "$vm_dir/vmlinuz" -initrd "$vm_dir/initrd.gz" \
    -append "console=$console_tty,115200 loglevel=1 panic=-1 $kernel_extra bk.case=$case_name" \
    -chardev "socket,id=con,@CONSOLE@" -device "isa-serial,index=$console_index,chardev=con" \
    -chardev "socket,id=bk,@LINE@" -device "isa-serial,index=$line_index,chardev=bk" ||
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
    if [ -f "$3" ]; then
        [ "$out" = "$(hex "$3")" ] || fail "$1: console bytes differ from the run on a pty:
    vm:  $out
    pty: $(hex "$3")"
    else
        case $out in *"$(printf %s "$3" | od -An -tx1 -v | tr -d ' \n')"*) ;;
        *) fail "$1: the console does not name '$3': $out" ;; esac
    fi
}

case $case_name in
    ioport_pbk)
        check_run console 2 "/dev/ttyS0"
        check_run permission 2 "CAP_SYS_RAWIO"
        ;;
    tty_pbk) check_run console 2 "/dev/ttyS0" ;;
    ioport_recvel) check_run busy 2 "/dev/ttyS0" ;;
esac

name=${program[0]}
if [ "$expected_status" = 0 ]; then
    check_run "$name" 0 "$work/ref-out"
    [ "$(report complete "$work/report")" = yes ] || fail "the BK-0010 got no complete transfer"
    [ "$(report rate "$work/report")" = "$expected_rate" ] ||
        fail "line rate $(report rate "$work/report") bit/s, not $expected_rate"
    if [ "$name" = sendel ]; then
        [ "$(hex "$work/line.bin")" = "$(hex "$work/ref-line.bin")" ] ||
            fail "the BK-0010 got $(hex "$work/line.bin"), on a pty $(hex "$work/ref-line.bin")"
        [ -s "$work/line.bin" ] || fail "nothing reached the BK-0010"
    else
        [ "$(guest file | sed -n 's/^recvel //p')" = "$(hex "$vm_dir/data/image.pbk")" ] ||
            fail "the file stored is not the image sent"
    fi
else
    # A rate that no serial device can be given: refused, naming the device,
    # before a byte goes out.
    check_run "$name" "$expected_status" /dev/ttyS1
    [ "$(report bytes "$work/report")" = 0 ] || fail "bytes went over a line that was refused"
fi

case $case_name in
    *_110) expected_divisor=1704 ;;     # 1047
    ioport_38400) expected_divisor=fcff ;;
    *_recvel) expected_divisor=0d00 ;;  # 13
    *) expected_divisor= ;;
esac
if [ -n "$expected_divisor" ]; then
    [ "$(guest divisor)" = "$expected_divisor" ] ||
        fail "the UART's divisor latch holds $(guest divisor), not $expected_divisor"
fi

if [ "$failures" -ne 0 ]; then
    echo "--- guest console ---" >&2
    sed 's/^/    /' "$work/console.txt" >&2
    exit 1
fi
echo "vm_case $case_name: ok"

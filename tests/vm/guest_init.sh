#!/bin/busybox sh
# shellcheck shell=dash
# The test guest's init: runs the case named by bk.case= on the kernel
# command line, reports on the console, and powers the machine off.
#
# Report lines, one each, parsed by vm_case.sh:
#   @@status NAME CODE     a program's exit status
#   @@out NAME HEX         its standard output (and error), byte for byte
#   @@file NAME HEX        a file it stored
#   @@divisor HEX          the divisor latch of the BK line's UART (DLL DLM)
#   @@go                   recvel is ready: the BK-0010 may send now
#   @@probe WHEN latency=N trigger=N lock=NAME
#                          the FT232's latency timer (ms) and ttyS1's receive
#                          FIFO trigger (bytes) as sysfs has them at WHEN,
#                          and the program whose lock file names the BK
#                          line's tty ("stale" for a process that is gone),
#                          "-" where there is none
#   @@holder NAME PID      the process that holds the tty, or names it in a
#                          lock file, while NAME runs
#   @@usb_mark             before and after a transfer over USB: vm_line
#                          notes @@usb_requests N, the USB control requests
#                          since the mark before
#   @@done                 the case ran to its end
# The console is never touched otherwise: the programs' output goes to
# files, and only the BK line's UART is named to them.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
export PATH=/bin
# The lock folder of a Linux system, where the programs lock the tty they
# hold.
mkdir -p /var/lock

case_name=
for word in $(cat /proc/cmdline); do
    case $word in bk.case=*) case_name=${word#bk.case=} ;; esac
done
cd /data || exit 1

hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }

report() {  # name status: the status and what the program wrote
    echo "@@status $1 $2"
    echo "@@out $1 $(hex /tmp/out)"
}

# run NAME VAR=VALUE... PROGRAM ARGS...: a program with no input.
run() {
    name=$1
    shift
    env "$@" > /tmp/out 2>&1 < /dev/null
    report "$name" $?
}

# run_as_nobody NAME COMMAND: as run, without root's rights.
run_as_nobody() {
    su -s /bin/sh nobody -c "$2" > /tmp/out 2>&1 < /dev/null
    report "$1" $?
}

probe() {  # when
    latency=$(cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer 2> /dev/null) || latency=-
    trigger=$(cat /sys/class/tty/ttyS1/rx_trig_bytes 2> /dev/null) || trigger=-
    lock=-
    for file in /var/lock/LCK..ttyS1 /var/lock/LCK..ttyUSB0; do
        [ -f "$file" ] && lock=$(cat "/proc/$(cat "$file" | tr -d ' ')/comm" 2> /dev/null || echo stale)
    done
    echo "@@probe $1 latency=${latency:--} trigger=${trigger:--} lock=$lock"
}

# start_waiting VAR=VALUE...: recvel on /tmp/in (fd 3 writes to it), back
# once it waits for its name.  It reads its input only once it has set the
# line up, so a read of its standard input is the sign that the BK-0010 may
# start.
start_waiting() {
    rm -f /tmp/in got.bin
    mkfifo /tmp/in
    env "$@" recvel < /tmp/in > /tmp/out 2>&1 &
    pid=$!
    exec 3> /tmp/in
    while kill -0 $pid 2> /dev/null; do
        read -r call _ < /proc/$pid/syscall && [ "$call" = 0 ] && break
        usleep 2000
    done
}

# receive NAME VAR=VALUE...: recvel storing got.bin; the name and the
# go-ahead follow once it waits.
receive() {
    name=$1
    shift
    start_waiting "$@"
    probe during
    echo "@@go"
    printf 'got.bin\n\n' >&3
    exec 3>&-
    wait $pid
    report "$name" $?
    [ -f got.bin ] && echo "@@file $name $(hex got.bin)"
}

# The kernel's USB stack and FTDI driver, as modules (dependencies first):
# /dev/ttyUSB0 comes some half a second after the last one, without udev.
load_usb() {
    for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
        insmod /lib/modules/$module.ko || echo "@@insmod $module failed"
    done
    tries=0
    until [ -c /dev/ttyUSB0 ] || [ $tries -ge 500 ]; do
        usleep 20000
        tries=$((tries + 1))
    done
    # The by-id name that udev's 60-serial.rules gives it (the guest has no
    # udev): usb-VENDOR_MODEL_SERIAL-ifINTERFACE-port0, spaces as _.
    usb=$(realpath /sys/class/tty/ttyUSB0/device/../..)
    id=$(cat "$usb/manufacturer")_$(cat "$usb/product")_$(cat "$usb/serial" 2> /dev/null)
    mkdir -p /dev/serial/by-id
    ln -s ../../ttyUSB0 "/dev/serial/by-id/usb-$(echo "$id" | tr ' ' _)-if00-port0"
}

# The divisor latch of the UART at base $1 (decimal), read through
# /dev/port: the rate the chip was left at, whoever programmed it.
divisor() {
    lcr=$(($1 + 3))
    old=$(dd if=/dev/port bs=1 skip=$lcr count=1 2> /dev/null | od -An -tu1 | tr -d ' ')
    put() { printf "\\$(printf %o "$1")" | dd of=/dev/port bs=1 seek=$lcr count=1 conv=notrunc 2> /dev/null; }
    put $((old | 128))
    echo "@@divisor $(dd if=/dev/port bs=1 skip=$1 count=2 2> /dev/null | od -An -tx1 | tr -d ' \n')"
    put "$old"
}

# The base of a COM port, in decimal.
base_of() {
    case $1 in COM1) echo 1016 ;; *) echo 760 ;; esac  # 0x3F8, 0x2F8
}

# The words of a command (VAR=VALUE... PROGRAM ARGS...) that set a
# variable, and its program.  The commands have no quoting of their own:
# they are split on spaces where they are used.
settings_of() {
    for word in $1; do
        case $word in *=*) printf '%s ' "$word" ;; esac
    done
}
program_of() {
    for word in $1; do
        case $word in *=*) ;; *) echo "$word" && return ;; esac
    done
}

# The case's lines of tests/vm/cases.sh, run as they come.
# shellcheck disable=SC2086,SC2046 # the commands are split on purpose
run_refusal() {  # case name as status shows command
    [ "$1" = "$case_name" ] || return 0
    case $3 in
        root) run "$2" $6 ;;
        nobody) run_as_nobody "$2" "$6" ;;
        badname)
            printf '%s\n' "$5" | env $6 > /tmp/out 2>&1
            report "$2" $?
            ;;
        interrupted)
            start_waiting $(settings_of "$6")
            kill -TERM $pid
            wait $pid
            report "$2" $?
            exec 3>&-
            ;;
        held | locked)
            # The tty held open, or only named in a lock file (under the
            # tty's own name, which a by-id link leads to), by a sleep.
            # CLOCAL first, so that the open does not wait for a carrier.
            stty -F "$5" clocal 2> /dev/null
            if [ "$3" = held ]; then
                # shellcheck disable=SC2217 # the open tty is the point, not the input
                sleep 600 < "$5" &
                holder=$!
                until [ "$(readlink /proc/$holder/fd/0)" = "$5" ]; do usleep 2000; done
            else
                sleep 600 &
                holder=$!
                until [ "$(cat /proc/$holder/comm)" = sleep ]; do usleep 2000; done
                printf '%10d\n' $holder > "/var/lock/LCK..$(basename "$(realpath "$5")")"
            fi
            echo "@@holder $2 $holder"
            run "$2" $6
            kill $holder
            wait $holder
            rm -f "/var/lock/LCK..$(basename "$(realpath "$5")")"
            ;;
    esac
    probe "$2"
}
# shellcheck disable=SC2086,SC2046 # the commands are split on purpose
run_transfer() {  # case line bk0010sim rate divisor reference status command
    [ "$1" = "$case_name" ] || return 0
    case_found=1
    program=$(program_of "$8")
    [ "$2" = USB ] && echo "@@usb_mark"
    case $1 in
        *_trigger8)
            trigger=$(realpath /sys/class/tty/ttyS1/rx_trig_bytes)
            cat "$trigger" > /tmp/trigger
            mount -o bind /tmp/trigger "$trigger"
            ;;
    esac
    if [ "$program" = recvel ]; then
        receive recvel $(settings_of "$8")
    else
        run "$program" $8
    fi
    [ "$2" = USB ] && echo "@@usb_mark"
    probe after
    [ "$5" = - ] || divisor "$(base_of "$2")"
}
expect() { :; }

# First the case's line: the USB stack is loaded before the case's first run.
case_line=
refusal() { :; }
transfer() { [ "$1" = "$case_name" ] && case_line=$2; }
bench() { transfer "$@"; }
pulled() { [ "$1" = "$case_name" ] && case_line=USB; }
. /cases.sh
[ "$case_line" = USB ] && load_usb
probe before
refusal() { run_refusal "$@"; }
transfer() { run_transfer "$@"; }
# The adapter goes while the program runs: the host pulls it.
pulled() { run_transfer "$1" USB - - - - 4 "$3"; }

case_found=
. /cases.sh
[ -n "$case_found" ] || echo "@@unknown case '$case_name'"
echo "@@done"
poweroff -f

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
#   @@done                 the case ran to its end
# The console is never touched otherwise: the programs' output goes to
# files, and only the BK line's UART is named to them.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
export PATH=/bin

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

# receive NAME VAR=VALUE...: recvel storing got.bin.  It reads its input only
# once it has set the line up, so a read of its standard input is the sign
# that the BK-0010 may start; the name and the go-ahead follow then.
receive() {
    name=$1
    shift
    rm -f /tmp/in got.bin
    mkfifo /tmp/in
    env "$@" recvel < /tmp/in > /tmp/out 2>&1 &
    pid=$!
    exec 3> /tmp/in
    while kill -0 $pid 2> /dev/null; do
        read -r call _ < /proc/$pid/syscall && [ "$call" = 0 ] && break
        usleep 2000
    done
    echo "@@go"
    printf 'got.bin\n\n' >&3
    exec 3>&-
    wait $pid
    report "$name" $?
    [ -f got.bin ] && echo "@@file $name $(hex got.bin)"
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

COM1=1016 # 0x3F8
COM2=760  # 0x2F8

case $case_name in
    ioport_pbk)
        run console BKLINK_COM1=ioport sendel prog.pbk /COM1
        run_as_nobody permission "BKLINK_COM2=ioport sendel prog.pbk /COM2"
        run sendel BKLINK_COM2=ioport sendel prog.pbk /COM2
        ;;
    ioport_tbk) run sendel BKLINK_COM2=ioport sendel text.tbk /COM2 ;;
    ioport_110)
        run sendel BKLINK_COM2=ioport sendel data.bin /COM2 /110
        divisor $COM2
        ;;
    ioport_38400)
        run sendel BKLINK_COM2=ioport sendel data.bin /COM2 /38400
        divisor $COM2
        ;;
    ioport_recvel)
        # Here the BK line is COM1 and the console COM2: recvel uses COM1.
        # shellcheck disable=SC2217 # the open tty is the point, not the input
        sleep 600 < /dev/ttyS0 &
        holder=$!
        until [ "$(readlink /proc/$holder/fd/0)" = /dev/ttyS0 ]; do usleep 2000; done
        run busy BKLINK_COM1=ioport recvel
        kill $holder
        wait $holder
        receive recvel BKLINK_COM1=ioport
        divisor $COM1
        ;;
    tty_pbk)
        run console BKLINK_COM1=/dev/ttyS0 sendel prog.pbk /COM1
        run sendel BKLINK_COM2=/dev/ttyS1 sendel prog.pbk /COM2
        ;;
    tty_tbk) run sendel BKLINK_COM2=/dev/ttyS1 sendel text.tbk /COM2 ;;
    tty_110)
        run sendel BKLINK_COM2=/dev/ttyS1 sendel data.bin /COM2 /110
        divisor $COM2
        ;;
    tty_38400)
        run sendel BKLINK_COM2=/dev/ttyS1 sendel data.bin /COM2 /38400
        divisor $COM2
        ;;
    tty_recvel)
        receive recvel BKLINK_COM1=/dev/ttyS1
        divisor $COM2
        ;;
    *) echo "@@unknown case '$case_name'" ;;
esac
echo "@@done"
poweroff -f

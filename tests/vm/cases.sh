# shellcheck shell=sh
# The VM suite's cases, one boot each: tests/vm/CMakeLists.txt makes a test
# of every `transfer` and `pulled` line, guest_init.sh runs the case's lines
# in the guest in the order they stand, and vm_case.sh sets up the line and
# checks what the guest reports.  Each reader defines `refusal`, `transfer`,
# `pulled`, `bench` and `expect` before it sources this file.
#
# refusal CASE NAME AS STATUS SHOWS COMMAND
#   A run of the case before its transfer that the program refuses, or that
#   ends before the line (--ports): COMMAND
#   (VAR=VALUE... PROGRAM ARGS...) as AS (root; nobody; held: as root,
#   while another process, a sleep, holds the tty SHOWS open; locked: as
#   held, the sleep only named in a lock file for the tty that SHOWS leads
#   to; for both the
#   console must name the sleep and its PID too; badname: recvel as
#   root, given the name SHOWS to store under; interrupted: recvel as root,
#   SIGTERM while it waits for its name: a job in the background of a
#   shell without job control ignores SIGINT, and so does recvel then), which ends with STATUS, its console
#   naming SHOWS (- for not looked at).
#
# transfer CASE LINE BK0010SIM RATE DIVISOR REFERENCE STATUS COMMAND
#   The case's transfer: COMMAND, with the BK line on the guest's LINE
#   (COM1 or COM2, the console on the other; USB: QEMU's FT232 on xHCI under
#   the kernel's ftdi_sio, /dev/ttyUSB0, the console on COM1) and bk0010sim
#   with the options BK0010SIM (- for none) at the far end; recvel's BK-0010
#   sends data/image.pbk.  It ends with STATUS; with 0 the BK-0010 took the
#   file at RATE bit/s (~RATE: within 2 %), the UART's divisor latch holds DIVISOR (DLL DLM in hex;
#   - for not looked at), and the console bytes are those of REFERENCE
#   (PROGRAM ARGS..., - for the same as COMMAND's) run on a pty on this
#   machine.  With any other STATUS the console names the device COMMAND
#   gives, and no byte goes over the line.
#
# pulled CASE AFTER COMMAND
#   A transfer on USB (QEMU's FT232 under ftdi_sio, /dev/ttyUSB0) whose
#   adapter is pulled out, as a user pulls the plug (QEMU's device_del), once
#   AFTER bytes have crossed the line, in the middle of the file: sendel
#   sends data/long.bin, recvel's BK-0010 sends data/image.pbk and stops
#   there.  COMMAND ends with status 4, its console saying that the line to
#   /dev/ttyUSB0 was lost, within a second of the pull, and what the far
#   end got (the BK-0010 from sendel, recvel's file from the BK-0010) is
#   exactly the start of what was sent.
#
# bench CASE LINE BK0010SIM RATE DIVISOR REFERENCE STATUS COMMAND
#   As transfer, for bench/bench.sh, not a test: recvel's BK-0010 sends
#   data/bench.pbk (1 KB).  A case whose name ends in _trigger8 runs with
#   ttyS1's FIFO trigger as the driver has it: a copy of rx_trig_bytes is
#   bound over it, which recvel then sets in vain.
#
# expect CASE WHEN WHAT VALUE
#   What sysfs shows of the BK line's driver at WHEN: before (the case's
#   first run), NAME (after that refusal), during (recvel waiting for the
#   BK-0010) or after (the transfer): WHAT is trigger (ttyS1's rx_trig_bytes),
#   latency (ttyUSB0's latency_timer, in ms) or lock (the program that the
#   lock file of ttyS1 or ttyUSB0 names, - for none).
#
# On COM2 the ioport cases keep the kernel's own driver off 0x2F8 (no ACPI
# enumeration, one legacy port); recvel always uses COM1, so its ioport case
# has the BK line there.

#        case          name       as     st shows         command
refusal  ioport_pbk    console    root   2 /dev/ttyS0    "BKLINK_COM1=ioport sendel prog.pbk /COM1"
refusal  ioport_pbk    permission nobody 2 CAP_SYS_RAWIO "BKLINK_COM2=ioport sendel prog.pbk /COM2"
#        case          line bk0010sim     rate div  reference         st command
transfer ioport_pbk    COM2 --sync        9600 -    -                 0 "BKLINK_COM2=ioport sendel prog.pbk /COM2"
transfer ioport_tbk    COM2 -             9600 -    -                 0 "BKLINK_COM2=ioport sendel text.tbk /COM2"
transfer ioport_110    COM2 -             110  1704 -                 0 "BKLINK_COM2=ioport sendel data.bin /COM2 /110"
# The divisor 0xFFFC as is: 115200 / 65532 bit/s, which QEMU gives as 1.  A
# pty, like every serial device, takes no such rate: the reference runs at
# the default, which sendel's console text does not show.
transfer ioport_38400  COM2 "--pace 9600" 1    fcff "sendel data.bin" 0 "BKLINK_COM2=ioport sendel data.bin /COM2 /38400"
refusal  ioport_recvel busy       held   2 /dev/ttyS0    "BKLINK_COM1=ioport recvel"
transfer ioport_recvel COM1 -             8861 0d00 -                 0 "BKLINK_COM1=ioport recvel"

refusal  tty_pbk       console    root   2 /dev/ttyS0    "BKLINK_COM1=/dev/ttyS0 sendel prog.pbk /COM1"
# A tty that another program holds, or names in its lock file, is refused
# before anything touches it, and the program is named.
refusal  tty_pbk       held       held   2 /dev/ttyS1    "BKLINK_COM2=/dev/ttyS1 sendel prog.pbk /COM2"
refusal  tty_pbk       locked     locked 2 /dev/ttyS1    "BKLINK_COM2=/dev/ttyS1 sendel prog.pbk /COM2"
# --ports: ttyS1 with its UART, ttyS2 and ttyS3 without, the console, a tty
# that a process holds, and one this user may not open.
refusal  tty_pbk       list       root   0 "/dev/ttyS0: serial, 16550A at 0x3F8; the system console, refused" "sendel --ports"
refusal  tty_pbk       list1      root   0 "/dev/ttyS1: serial, 16550A at 0x2F8; BKLINK_COM1=/dev/ttyS1" "sendel --ports"
refusal  tty_pbk       list2      root   0 "/dev/ttyS2: serial8250, at 0x3E8; no UART answers there" "recvel --ports"
refusal  tty_pbk       list3      root   0 "/dev/ttyS3: serial8250, at 0x2E8; no UART answers there" "recvel --ports"
refusal  tty_pbk       listheld   held   0 /dev/ttyS1    "sendel --ports"
refusal  tty_pbk       listnobody nobody 0 "/dev/ttyS1: serial, 16550A at 0x2F8; no permission: add yourself to the dialout group and log in again; BKLINK_COM1=/dev/ttyS1" "sendel --ports"
transfer tty_pbk       COM2 --sync        9600 -    -                 0 "BKLINK_COM2=/dev/ttyS1 sendel prog.pbk /COM2"
transfer tty_tbk       COM2 -             9600 -    -                 0 "BKLINK_COM2=/dev/ttyS1 sendel text.tbk /COM2"
transfer tty_110       COM2 -             110  1704 -                 0 "BKLINK_COM2=/dev/ttyS1 sendel data.bin /COM2 /110"
# A rate that no serial device can be given: refused before a byte goes out.
transfer tty_38400     COM2 -             -    -    -                 2 "BKLINK_COM2=/dev/ttyS1 sendel data.bin /COM2 /38400"
# The 16550's receive FIFO hands each byte on at once while recvel runs,
# and is as the driver had it after every way of ending.
refusal  tty_recvel    badname    badname     3   no/x.bin   "BKLINK_COM1=/dev/ttyS1 recvel"
refusal  tty_recvel    stopped    interrupted 143 -          "BKLINK_COM1=/dev/ttyS1 recvel"
transfer tty_recvel    COM2 -             8861 0d00 -                 0 "BKLINK_COM1=/dev/ttyS1 recvel"
expect   tty_recvel    before  trigger 8
expect   tty_recvel    badname trigger 8
expect   tty_recvel    stopped trigger 8
expect   tty_recvel    during  trigger 1
expect   tty_recvel    after   trigger 8
expect   tty_recvel    during  lock    recvel
expect   tty_recvel    after   lock    -

# The FT232 under ftdi_sio: every file class, the low-latency request taken
# (the latency timer at 1 ms), 8862 bit/s within its divisor's eighths.
refusal  usb_pbk       held       held   2 /dev/ttyUSB0  "BKLINK_COM1=/dev/ttyUSB0 sendel prog.pbk"
refusal  usb_pbk       locked     locked 2 /dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_1-0000:00:02.0-1-if00-port0 "BKLINK_COM1=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_1-0000:00:02.0-1-if00-port0 sendel prog.pbk"
refusal  usb_pbk       list       root   0 "/dev/ttyUSB0: ftdi_sio, USB 0403:6001 QEMU USB SERIAL, /dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_1-0000:00:02.0-1-if00-port0; BKLINK_COM1=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_1-0000:00:02.0-1-if00-port0" "sendel --ports"
transfer usb_pbk       USB  --sync        9600 -    -                 0 "BKLINK_COM1=/dev/ttyUSB0 sendel prog.pbk"
transfer usb_tbk       USB  -             9600 -    -                 0 "BKLINK_COM1=/dev/ttyUSB0 sendel text.tbk"
transfer usb_bin       USB  -             9600 -    -                 0 "BKLINK_COM1=/dev/ttyUSB0 sendel data.bin"
transfer usb_recvel    USB  -             ~8862 -   -                 0 "BKLINK_COM1=/dev/ttyUSB0 recvel"
expect   usb_pbk       after   latency 1
expect   usb_recvel    during  latency 1
expect   usb_recvel    during  lock    recvel
# QEMU's FT232 sends at USB speed, not at the line's rate: a pull lands
# while the bytes cross, never in the tail after the last one (the tail's
# failures are the tty backend's unit tests).
#        case                after command
pulled   usb_pulled_sendel   500   "BKLINK_COM1=/dev/ttyUSB0 sendel long.bin"
pulled   usb_pulled_recvel   20    "BKLINK_COM1=/dev/ttyUSB0 recvel"

# For bench/bench.sh: USB control requests per byte, and a lone byte's
# delay from its arrival to recvel taking it on the 16550 (vm_line's
# --lone-bytes), with the trigger at 1 and at the driver's 8.
bench    bench_usb_sendel     USB  --sync 9600  - - 0 "BKLINK_COM1=/dev/ttyUSB0 sendel bench.pbk"
bench    bench_usb_recvel     USB  -      ~8862 - - 0 "BKLINK_COM1=/dev/ttyUSB0 recvel"
bench    bench_fifo_trigger1  COM2 -      8861  - - 0 "BKLINK_COM1=/dev/ttyS1 recvel"
bench    bench_fifo_trigger8  COM2 -      8861  - - 0 "BKLINK_COM1=/dev/ttyS1 recvel"

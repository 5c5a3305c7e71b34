# Sourced by the scripts that start the programs, Wine or QEMU: none of them
# may run where a serial port of this machine can be reached (its console
# may be one of them).
#
#   serial_nodes               prints the serial device nodes that are visible
#   hide_serial_devices "$0" "$@"
#                              as root, runs the script again inside the
#                              noserial namespace (../shared/noserial beside
#                              the checkout, or BKLINK_NOSERIAL) when a node is
#                              visible; returns when it cannot, and the caller
#                              decides whether to skip or fail
bklink_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

serial_nodes() {
    local nodes
    shopt -s nullglob
    nodes=(/dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/serial*)
    shopt -u nullglob
    if [ ${#nodes[@]} -ne 0 ]; then
        echo "${nodes[*]}"
    fi
}

hide_serial_devices() {
    local noserial=${BKLINK_NOSERIAL:-$bklink_top/../shared/noserial}
    if [ -n "$(serial_nodes)" ] && [ "$(id -u)" = 0 ] && [ "${NOSERIAL_INSIDE:-}" != 1 ] &&
       [ -f "$noserial" ]; then
        exec bash "$noserial" bash "$@"
    fi
}

# Sourced by the scripts that start the programs, Wine or QEMU: none of them
# may run where a serial port of this machine can be reached (its console
# may be one of them).
#
#   under_noserial "$0" "$@"   runs the script again under tools/noserial,
#                              unless it runs there already
#   serial_nodes               prints the serial device nodes that are visible
#                              (none, unless the guard could only map the
#                              ports to ptys: then it said so)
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

under_noserial() {
    if [ "${NOSERIAL_INSIDE:-}" != 1 ]; then
        exec bash "$bklink_top/tools/noserial" bash "$@"
    fi
}

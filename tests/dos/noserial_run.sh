#!/usr/bin/env bash
# noserial_run.sh COMMAND [ARGS...]: runs COMMAND (which starts DOSBox)
# under the project's guard (tools/noserial), where no serial device node of
# this machine is visible.  Where the guard could only map the ports to
# ptys, DOSBox does not run: it skips (status 77) and says why.
set -euo pipefail
source "$(dirname "$0")/../../tools/serial_guard.sh"
under_noserial "$0" "$@"
nodes=$(serial_nodes)
if [ -n "$nodes" ]; then
    echo "skipped: serial device nodes are visible ($nodes): DOSBox runs only where none is" >&2
    exit 77
fi
exec "$@"

#!/usr/bin/env bash
# noserial_run.sh COMMAND [ARGS...]: runs COMMAND (which starts DOSBox)
# only where no serial device node of this machine is visible.  As root it
# runs itself again under ../shared/noserial (or $BKLINK_NOSERIAL);
# elsewhere, with a node in sight, it skips (status 77) and says why.
set -euo pipefail
source "$(dirname "$0")/../../tools/serial_guard.sh"
hide_serial_devices "$0" "$@"
nodes=$(serial_nodes)
if [ -n "$nodes" ]; then
    echo "skipped: serial device nodes are visible ($nodes): DOSBox runs only where none is;" \
         "as root this runs itself under the noserial script (BKLINK_NOSERIAL)" >&2
    exit 77
fi
exec "$@"

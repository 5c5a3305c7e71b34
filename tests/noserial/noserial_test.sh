#!/usr/bin/env bash
# tools/noserial: under it no serial device node is visible, port I/O is
# refused and ptys work, whoever starts it: root (a private mount
# namespace), an ordinary user (a user namespace, or, where none can be
# made, the ports mapped to ptys and a word saying so).  As root the test
# also starts it as an ordinary user, and over a /dev with serial nodes
# made up for it (empty files: nothing is ever opened but ptys).  Where
# root can make no mount namespace (a plain chroot, a container), there are
# no made-up nodes; the guard there hides the nodes in a user namespace,
# has none to hide, or says that it maps the ports to ptys, and the test
# says which.
#
# noserial_test.sh NOSERIAL PROBE
set -uo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# Copies that an ordinary user can run wherever the checkout lies.
cp "$1" "$work/noserial"
cp "$2" "$work/probe"
chmod 755 "$work/noserial" "$work/probe"
cd "$work" || exit 1

serial_nodes() {
    shopt -s nullglob
    local nodes=(/dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/serial*)
    shopt -u nullglob
    echo "${nodes[*]}"
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The guard decides from what it finds, not from an outer guard's marks.
guarded=(env -u NOSERIAL_INSIDE -u NOSERIAL_DEVICES)
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/ TMPDIR=/tmp)
# A /dev whose serial "nodes" are empty files, in a mount namespace of its own.
made_up_nodes=(unshare --mount --propagation private -- bash -c '
    set -e
    mount -n -t tmpfs -o mode=0755 made-up /dev
    mknod -m 666 /dev/null c 1 3
    : >/dev/ttyS9
    : >/dev/ttyUSB0
    mkdir /dev/serial /dev/pts
    mount -n -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
    ln -s pts/ptmx /dev/ptmx
    exec "$@"' made-up-nodes)
guard=$work/noserial

pty_only_said() {  # what the guard wrote on standard error
    grep -q 'cannot hide the serial device nodes' "$1"
}

# check LABEL HIDDEN(yes|no|auto) RAWIO COMMAND...: the probe's view under
# the guard; RAWIO is the sets that may still hold CAP_SYS_RAWIO ("none",
# or "none|bounding" for an ordinary user, whose bounding set is no way to
# it).  "auto": either hidden, or the guard said that it runs with the
# ports mapped to ptys only.
check() {
    local label=$1 hidden=$2 rawio=$3
    shift 3
    local out
    out=$("$@" "$work/probe" 2>"$work/stderr")
    local status=$?
    [ "$status" = 0 ] || fail "$label: status $status: $(cat "$work/stderr")"
    if [ "$hidden" = auto ]; then
        hidden=yes
        if pty_only_said "$work/stderr"; then
            hidden=no
            echo "$label: the guard runs in its pty-only mode here"
        fi
    fi
    if [ "$hidden" = yes ]; then
        grep -qx 'serial_nodes=none' <<<"$out" || fail "$label: $(grep serial_nodes <<<"$out")"
    else
        grep -q 'cannot hide the serial device nodes' "$work/stderr" ||
            fail "$label: the guard did not say that the nodes stay visible"
    fi
    grep -qx 'pty=ok' <<<"$out" || fail "$label: $(grep pty= <<<"$out")"
    grep -Eqx "cap_sys_rawio=($rawio)" <<<"$out" || fail "$label: $(grep cap_sys_rawio= <<<"$out")"
    # ENOSYS: a kernel without port I/O for programs refuses it to everyone.
    grep -Eqx 'ioperm=refused \((EPERM|ENOSYS)\)' <<<"$out" || fail "$label: $(grep ioperm= <<<"$out")"
    echo "$label: $(tr '\n' ' ' <<<"$out")"
}

# ports LABEL EXPECTED_ID HIDDEN(yes|no|auto) COMMAND...: the run under the
# guard keeps the ids it was started with; BKLINK_COM1 names a serial node
# and BKLINK_COM2 a pty, and the first goes to a pty unless the nodes are
# hidden ("auto": as the guard says).
ports() {
    local label=$1 id=$2 hidden=$3
    shift 3
    local env want
    env=$("$@" "${guarded[@]}" BKLINK_COM1=/dev/ttyS9 BKLINK_COM2=/dev/pts/3 "$guard" \
        sh -c 'echo "$(id -u) $BKLINK_COM1 $BKLINK_COM2 $NOSERIAL_DEVICES"' 2>"$work/stderr")
    if [ "$hidden" = auto ]; then
        hidden=yes
        pty_only_said "$work/stderr" && hidden=no
    fi
    if [ "$hidden" = yes ]; then
        want="$id /dev/ttyS9 /dev/pts/3 hidden"
    else
        want="$id /dev/pts/bklink-none /dev/pts/3 visible"
    fi
    [ "$env" = "$want" ] || fail "$label: ids and ports: $env (not $want)"
}

# Outside the guard the probe asks for no port access at all.
out=$("${guarded[@]}" "$work/probe")
grep -qx 'ioperm=not tried: not inside tools/noserial' <<<"$out" ||
    fail "outside the guard: $(grep ioperm= <<<"$out")"

# Nodes can be made up only by root of the machine's own user namespace.
in_initial_user_namespace() {
    local inside outside count
    read -r inside outside count </proc/self/uid_map
    [ "$inside $outside $count" = "0 0 4294967295" ]
}

if [ "$(id -u)" = 0 ] && in_initial_user_namespace &&
    unshare --mount --propagation private -- true 2>/dev/null; then
    check "root" yes none "${guarded[@]}" "$guard"
    check "root, made-up nodes" yes none "${made_up_nodes[@]}" "${guarded[@]}" "$guard"
    # Under the guard again: it runs the command as it is.
    check "root, nested" yes none "${guarded[@]}" "$guard" "$guard"
    # An ordinary user gets a user namespace where the system allows it (not
    # in a chroot, say); without one the nodes stay hidden only where there
    # are none to hide.
    user_hides=no
    "${as_user[@]}" unshare --user --map-root-user -- true 2>/dev/null && user_hides=yes
    echo "a user namespace for an ordinary user: $user_hides"
    hidden_here=$user_hides
    [ -n "$(serial_nodes)" ] || hidden_here=yes
    check "user" "$hidden_here" "none|bounding" "${as_user[@]}" "${guarded[@]}" "$guard"
    check "user, made-up nodes" "$user_hides" "none|bounding" "${made_up_nodes[@]}" "${as_user[@]}" "${guarded[@]}" "$guard"
    # The ports of the user's run are ptys unless the nodes are hidden.
    ports "user, made-up nodes" 65534 "$user_hides" "${made_up_nodes[@]}" "${as_user[@]}"
elif [ "$(id -u)" = 0 ]; then
    echo "root can make no device node in a mount namespace of its own here (a plain chroot," \
        "a container): no made-up nodes; the guard hides the nodes otherwise or maps the ports to ptys"
    check "root" auto none "${guarded[@]}" "$guard"
    check "root, nested" auto none "${guarded[@]}" "$guard" "$guard"
    ports "root" 0 auto
    if "${as_user[@]}" true 2>/dev/null; then
        check "user" auto "none|bounding" "${as_user[@]}" "${guarded[@]}" "$guard"
        ports "user" 65534 auto "${as_user[@]}"
    else
        echo "no ordinary user's ids here (a user namespace that maps root alone): the user's checks are left out"
    fi
else
    hides=no
    unshare --user --map-root-user -- true 2>/dev/null && hides=yes
    [ -n "$(serial_nodes)" ] || hides=yes
    check "user" "$hides" "none|bounding" "${guarded[@]}" "$guard"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all passed"

#!/usr/bin/env bash
# tools/noserial: under it no serial device node is visible, port I/O is
# refused and ptys work, whoever starts it: root (a private mount
# namespace), an ordinary user (a user namespace, or, where none can be
# made, the ports mapped to ptys and a word saying so).  As root the test
# also starts it as an ordinary user, and over a /dev with serial nodes
# made up for it (empty files: nothing is ever opened but ptys).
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

# check LABEL HIDDEN(yes|no) RAWIO COMMAND...: the probe's view under the
# guard; RAWIO is the sets that may still hold CAP_SYS_RAWIO ("none", or
# "none|bounding" for an ordinary user, whose bounding set is no way to it).
check() {
    local label=$1 hidden=$2 rawio=$3
    shift 3
    local out
    out=$("$@" "$work/probe" 2>"$work/stderr")
    local status=$?
    [ "$status" = 0 ] || fail "$label: status $status: $(cat "$work/stderr")"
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

# Outside the guard the probe asks for no port access at all.
out=$("${guarded[@]}" "$work/probe")
grep -qx 'ioperm=not tried: not inside tools/noserial' <<<"$out" ||
    fail "outside the guard: $(grep ioperm= <<<"$out")"

if [ "$(id -u)" = 0 ]; then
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

    # The user's run keeps its own ids; the ports it names are ptys unless
    # the nodes are hidden.
    env=$("${made_up_nodes[@]}" "${as_user[@]}" "${guarded[@]}" BKLINK_COM1=/dev/ttyS9 \
        BKLINK_COM2=/dev/pts/3 "$guard" sh -c 'echo "$(id -u) $BKLINK_COM1 $BKLINK_COM2 $NOSERIAL_DEVICES"' 2>/dev/null)
    if [ "$user_hides" = yes ]; then
        [ "$env" = "65534 /dev/ttyS9 /dev/pts/3 hidden" ] || fail "user: ids and ports: $env"
    else
        [ "$env" = "65534 /dev/pts/bklink-none /dev/pts/3 visible" ] || fail "user: ids and ports: $env"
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

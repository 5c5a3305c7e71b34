#!/usr/bin/env bash
# The README's set-up, tried from nothing: a fresh Debian 12 (debootstrap
# minbase of bookworm from deb.debian.org, with git and nothing else added),
# a clone of this repository's HEAD made there with its git, then the Quick
# start's two commands as written, as root, with no standard input.  They
# must install what they need themselves and pass.
#
#   tools/fresh-debian.sh [--no-mount-namespace | --installing] [DIR]
#
# --no-mount-namespace: as root where no mount namespace can be made, as in
# a container: the chroot's processes lack CAP_SYS_ADMIN, and its /dev shows
# serial device nodes (empty files made up for it) that nothing can hide
# there, so that tools/noserial maps the ports to ptys and says so.
# --installing: the README's Installing instead of the Quick start, on the
# same fresh system: its Debian commands (the code block after the
# "<!-- examples: tools/fresh-debian.sh -->" line) as written, answering
# yes, then `apt remove bklink`, then `cmake --install build` and the
# README's uninstall, which must leave /usr/local as it was.
#
# DIR is made anew (default: build-fresh-debian, or that and -MODE).  Needs root, debootstrap and the
# network to deb.debian.org.  It runs under tools/noserial, and the chroot
# gets the same guarded /dev (harmless nodes and a devpts of its own) and a
# /proc; they are unmounted on every way out, and vanish with the guard's
# namespace in any case.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
mode=
case ${1:-} in
    --no-mount-namespace | --installing)
        mode=${1#--}
        shift
        ;;
esac
dir=$(realpath -m "${1:-$top/build-fresh-debian${mode:+-$mode}}")
mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

if [ "$(id -u)" != 0 ]; then
    echo "fresh-debian: needs root (debootstrap and chroot)" >&2
    exit 1
fi
for tool in debootstrap git; do
    command -v "$tool" >/dev/null ||
        { echo "fresh-debian: needs $tool (tools/prerequisites.sh ci installs it)" >&2; exit 1; }
done
[ -f "$keyring" ] ||
    { echo "fresh-debian: needs $keyring (apt-get install debian-archive-keyring)" >&2; exit 1; }

. "$here/serial_guard.sh"
under_noserial "$0" ${mode:+--$mode} "$dir"

root=$dir/root
mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -n "${mounted[i]}" 2>/dev/null || umount -nl "${mounted[i]}" || true
    done
    mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mount_in() {  # mount_in TARGET mount-arguments...: a mount that unmount_all undoes
    local target=$1
    shift
    mount -n "$@" "$target"
    mounted+=("$target")
}

# Nothing may still be mounted below DIR before it goes.
if findmnt -rn -o TARGET | grep -q "^$dir/"; then
    echo "fresh-debian: something is still mounted below $dir; not removing it" >&2
    exit 1
fi
rm -rf "$dir"
mkdir -p "$dir"

start=$SECONDS
echo "== debootstrap: Debian 12 minbase, with git"
debootstrap --variant=minbase --include=git --keyring="$keyring" bookworm "$root" "$mirror" \
    >"$dir/debootstrap.log" 2>&1 || { tail -20 "$dir/debootstrap.log" >&2; exit 1; }
echo "   $((SECONDS - start)) s"

# The chroot's root is a mount point of its own, private, as on a real
# system: the guard in there makes its mounts private from "/" down.
mount_in "$root" --bind "$root"
mount -n --make-private "$root"
# The chroot's /dev: only harmless nodes, a devpts of its own, shm; no
# console and no serial device.
rm -rf "${root:?}/dev"
mkdir -m 755 "$root/dev"
mount_in "$root/dev" -t tmpfs -o mode=0755,size=4m,nosuid fresh-dev
for n in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$n"
    mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
mkdir -m 755 "$root/dev/pts"
mkdir -m 1777 "$root/dev/shm"
mount_in "$root/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts
mount_in "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev fresh-shm
ln -s pts/ptmx "$root/dev/ptmx"
if [ "$mode" = no-mount-namespace ]; then
    # Empty files under the names of serial devices: nothing reads or
    # writes them, but the guard in the chroot sees nodes it cannot hide.
    for name in ttyS0 ttyS1 ttyUSB0; do
        : >"$root/dev/$name"
    done
fi
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount_in "$root/proc" -t proc proc

# This repository as committed, for the chroot's git to clone.
git -C "$top" bundle create "$root/root/bklink.bundle" HEAD 2>/dev/null

# Without a mount namespace: what a container's root lacks, gone from the
# chroot's processes for good (bounding and inheritable sets).
enter=(chroot)
if [ "$mode" = no-mount-namespace ]; then
    enter=(setpriv --inh-caps -sys_admin --bounding-set -sys_admin -- chroot)
fi

# What runs in the chroot, as root, from /root.
if [ "$mode" = installing ]; then
    what="the README's Installing"
    # A user answers apt's questions with yes; the script has no one to ask.
    echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90fresh-debian-yes"
    cat >"$root/root/steps.sh" <<'STEPS'
set -euo pipefail
block() {  # the code block after the marker line $1, as root types it
    awk -v marker="$1" '$0 == marker { marked = 1; next }
                        marked && /^```/ { if (inside) exit; inside = 1; next }
                        inside { sub(/^sudo /, ""); print }' README.md
}
git -c advice.detachedHead=false clone -q bklink.bundle bklink
cd bklink
debian=$(block '<!-- examples: tools/fresh-debian.sh -->')
uninstall=$(block '<!-- examples: tests/install -->')
[ -n "$debian" ] && [ -n "$uninstall" ] || { echo "no Installing blocks in README.md" >&2; exit 1; }
# An installed system has its package lists; a debootstrap has none yet.
apt-get update -q
echo "== the README's Debian install"
bash -e -c "$debian"
sendel --version
dpkg -L bklink | grep -qx /usr/share/doc/bklink/cable.txt
apt remove bklink
[ ! -e /usr/bin/sendel ] || { echo "apt remove bklink left /usr/bin/sendel" >&2; exit 1; }
echo "== cmake --install build, then the README's uninstall"
before=$(find /usr/local | sort)
cmake --install build >/dev/null
/usr/local/bin/recvel --version
bash -e -c "$uninstall" >/dev/null
after=$(find /usr/local | sort)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") >&2; exit 1; }
echo "Installing: the Debian package, and cmake --install with its uninstall, as the README says"
STEPS
else
    what="the README's two commands"
    cat >"$root/root/steps.sh" <<'STEPS'
git -c advice.detachedHead=false clone -q bklink.bundle bklink
cd bklink
bash tools/roundtrip.sh
bash tools/test.sh
STEPS
fi

echo "== in the chroot${mode:+ ($mode)}: git clone, then $what"
step=$SECONDS
status=0
"${enter[@]}" "$root" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -euc 'cd /root && bash -eu steps.sh' </dev/null >"$dir/chroot.log" 2>&1 || status=$?
echo "   $((SECONDS - step)) s"
if [ "$status" != 0 ]; then
    tail -60 "$dir/chroot.log" >&2
    echo "fresh-debian: FAILED (status $status); the whole log is $dir/chroot.log" >&2
    exit 1
fi
grep -E '^Round trip:|tests passed|== .*left out|pty-only mode|^Installing:' "$dir/chroot.log" || true
if [ "$mode" = no-mount-namespace ] &&
    ! grep -q 'running with COM1 and COM2 mapped to ptys only' "$dir/chroot.log"; then
    echo "fresh-debian: FAILED: the guard did not say that it maps the ports to ptys;" \
        "the whole log is $dir/chroot.log" >&2
    exit 1
fi
echo "fresh-debian: $what work on a fresh Debian 12${mode:+ ($mode)} ($((SECONDS - start)) s in all)"

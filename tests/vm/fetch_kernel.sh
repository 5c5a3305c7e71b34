#!/usr/bin/env bash
# fetch_kernel.sh CACHE_DIR
#
# Puts a stock Debian kernel for the test guest in CACHE_DIR/boot: the
# package that linux-image-amd64 depends on now, fetched with apt-get
# download and unpacked there, not installed.  Does nothing when one is
# there already.
set -euo pipefail
cache=$1
shopt -s nullglob
have=("$cache"/boot/vmlinuz-*)
shopt -u nullglob
[ ${#have[@]} -ne 0 ] && exit 0

package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
if [ -z "$package" ]; then
    echo "fetch_kernel: apt knows no linux-image-amd64 (apt-get update?)" >&2
    exit 1
fi
mkdir -p "$cache"
cd "$cache"
rm -f ./*.deb
# Root's apt fetches as _apt where it can: let it write here.
chmod 0777 . 2>/dev/null || true
apt-get download -q "$package"
chmod 0755 .
dpkg-deb --fsys-tarfile ./"$package"_*.deb | tar -x --wildcards './boot/vmlinuz-*'
rm -f ./*.deb
echo "fetch_kernel: $(ls boot)"

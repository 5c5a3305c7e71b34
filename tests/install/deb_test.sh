#!/usr/bin/env bash
# The Debian package: it builds, and holds the programs, the pages and the
# completion where a Debian system keeps them.
#
# deb_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
# A step that fails says which, instead of ending the test without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
# CPack's DEB generator runs file(1) on every file it packs.
for tool in cpack:cmake dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "FAIL: this test needs ${tool%%:*} (apt-get install ${tool#*:})" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
arch=$(dpkg --print-architecture)
deb=$work/bklink_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
    echo "FAIL: no $(basename "$deb"); made: $(ls "$work")" >&2
    exit 1
fi

failed=0
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/sendel ./usr/bin/recvel ./usr/bin/bk0010sim \
    ./usr/share/man/man1/sendel.1.gz ./usr/share/man/man1/recvel.1.gz \
    ./usr/share/man/ru/man1/sendel.1.gz ./usr/share/man/ru/man1/recvel.1.gz \
    ./usr/share/bash-completion/completions/sendel; do
    grep -qxF "$path" <<<"$listing" || { echo "FAIL: the package lacks $path" >&2; failed=1; }
done
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "FAIL: Architecture" >&2; failed=1; }
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || { echo "FAIL: Depends lacks libc6" >&2; failed=1; }
exit "$failed"

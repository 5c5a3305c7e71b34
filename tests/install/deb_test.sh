#!/usr/bin/env bash
# The Debian package: it builds, holds the programs, the pages, the
# completion, the sample, the cable's pins and drawing and its
# documentation where a Debian system keeps them, with hardened programs, and lintian finds nothing in it at its
# default level.
#
# deb_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
# A step that fails says which, instead of ending the test without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
# CPack's DEB generator runs file(1) on every file it packs.
for tool in cpack:cmake dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file lintian:lintian \
    readelf:binutils; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "FAIL: this test needs ${tool%%:*} (apt-get install ${tool#*:})" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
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
    ./usr/share/man/man1/bk0010sim.1.gz \
    ./usr/share/bash-completion/completions/sendel \
    ./usr/share/bash-completion/completions/recvel \
    ./usr/share/doc/bklink/copyright ./usr/share/doc/bklink/changelog.gz \
    ./usr/share/doc/bklink/cable.svg ./usr/share/doc/bklink/cable.txt \
    ./usr/share/doc/bklink/examples/HELLO.PBK ./usr/share/doc/bklink/examples/hello.lst; do
    grep -qxF "$path" <<<"$listing" || { echo "FAIL: the package lacks $path" >&2; failed=1; }
done
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "FAIL: Architecture" >&2; failed=1; }
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || { echo "FAIL: Depends lacks libc6" >&2; failed=1; }

# The changelog's latest entry is this version.
dpkg-deb -x "$deb" "$work/root"
entry=$(gzip -dc "$work/root/usr/share/doc/bklink/changelog.gz" | head -1)
[[ $entry == "bklink ($version) "* ]] ||
    { echo "FAIL: the changelog's latest entry is not $version: $entry" >&2; failed=1; }

# Hardened as Debian builds its packages: position-independent, the
# relocations read-only and resolved at start.  Stack protection and
# fortified calls show only where a function needs them: in one program at
# least.
imports=
for program in sendel recvel bk0010sim; do
    path=$work/root/usr/bin/$program
    dynamic=$(readelf -d "$path")
    [[ $(readelf -h "$path") == *"DYN (Position-Independent Executable"* ]] ||
        { echo "FAIL: $program is no position-independent executable" >&2; failed=1; }
    [[ $dynamic == *BIND_NOW* ]] || { echo "FAIL: $program is not linked with -z now" >&2; failed=1; }
    readelf -lW "$path" | grep -q GNU_RELRO ||
        { echo "FAIL: $program is not linked with -z relro" >&2; failed=1; }
    imports+=$(readelf --dyn-syms -W "$path")
done
[[ $imports == *__stack_chk_fail* ]] || { echo "FAIL: no program has stack protection" >&2; failed=1; }
[[ $imports =~ __[a-z]+_chk@ ]] || { echo "FAIL: no program calls a fortified function" >&2; failed=1; }

# lintian at its default level: no error, no warning.
tags=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges is not recommended!$' || true)
if [ -n "$tags" ]; then
    echo "FAIL: lintian:" >&2
    echo "$tags" >&2
    failed=1
fi
exit "$failed"

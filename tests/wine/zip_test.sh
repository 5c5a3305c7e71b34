#!/usr/bin/env bash
# The Windows zip as a Windows user unpacks it: one folder holding the
# programs, their help, the licence, the sample program image and the
# cable's drawing, and nothing else; the help speaks of Windows (cmd and
# PowerShell forms, COM ports) and of nothing that the zip does not hold.
#
#   zip_test.sh WIN_BUILD_DIR SOURCE_DIR VERSION
#
# Packs the zip of the mingw-w64 build with its CPack configuration; exits
# 77 (skipped) where that build is missing.
set -uo pipefail

build=$1 top=$2 version=$3
[ -f "$build/CPackConfig.cmake" ] && [ -f "$build/sendel.exe" ] ||
    { echo "SKIPPED: no cross build in $build (cmake --preset mingw-w64 && cmake --build --preset mingw-w64)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    exit 1
fi
folder=bklink-$version-win64
zip=$work/$folder.zip
[ -f "$zip" ] || { echo "FAIL: no $folder.zip; made: $(ls "$work")" >&2; exit 1; }

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

listing=$(cmake -E tar tf "$zip" | sed 's|/$||' | sort)
want=$(printf '%s\n' "$folder/sendel.exe" "$folder/recvel.exe" "$folder/bklink-help.txt" \
    "$folder/LICENSE.txt" "$folder/HELLO.PBK" "$folder/cable.svg" | sort)
[ "$listing" = "$want" ] ||
    fail "the zip holds otherwise than it should: $(diff <(echo "$want") <(echo "$listing") | grep '^[<>]' | tr '\n' ' ')"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || fail "the zip does not unpack"
unpacked=$work/unpacked/$folder
cmp -s "$unpacked/HELLO.PBK" "$top/samples/HELLO.PBK" || fail "HELLO.PBK is not the sample"
cmp -s "$unpacked/cable.svg" "$top/doc/cable.svg" || fail "cable.svg is not doc/cable.svg"

help=$(tr -d '\r' <"$unpacked/bklink-help.txt")
# What a Windows user types, in cmd and in PowerShell, and what the help
# must cover.
for text in 'set BKLINK_COM1=COM5' '$env:BKLINK_COM1="COM5"' '.\sendel HELLO.PBK' '.\recvel' \
    'Device Manager' 'Диспетчер устройств' "bklink $version"; do
    [[ $help == *"$text"* ]] || fail "the help lacks: $text"
done
for heading in SENDEL RECVEL CABLE КАБЕЛЬ 'EXIT STATUS' 'КОДЫ ЗАВЕРШЕНИЯ'; do
    grep -q "^$heading" <<<"$help" || fail "the help lacks its $heading"
done
# Nothing of Linux, and nothing that the zip does not hold.
for text in /dev/ bk0010sim ioport dialout sudo SIGKILL SIGTERM 'BKLINK_COM1=/' printf '~/' 'ln -s' nohup Ctrl-D; do
    [[ $help != *"$text"* ]] || fail "the help speaks of $text: $(grep -F -m1 -- "$text" <<<"$help")"
done
exit "$failed"

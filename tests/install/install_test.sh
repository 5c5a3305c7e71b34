#!/usr/bin/env bash
# What `cmake --install` puts in place: the pages render without a warning
# and carry the version, and the installed programs run, found by name as a
# user runs them.  The programs run on ptys only (bk0010sim names its pty in
# BKLINK_COM1 and BKLINK_COM2), under tools/noserial.  Then the README's
# uninstall (the code block after its "<!-- examples: tests/install -->"
# line, run as written but for sudo) leaves the prefix as it was: the
# folders that were there before, and nothing else.
#
# install_test.sh BUILD_DIR VERSION README
set -euo pipefail

build=$(realpath "$1")
version=$2
readme=$(realpath "$3")

# A step that fails says which, instead of ending the test without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
for tool in man:man-db gzip:gzip; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "FAIL: this test needs ${tool%%:*} (apt-get install ${tool#*:})" >&2; exit 1; }
done

. "$(dirname "$0")/../../tools/serial_guard.sh"
under_noserial "$0" "$@"

uninstall=$(awk '/^<!-- examples: tests\/install -->$/ { marked = 1; next }
                 marked && /^```/ { if (inside) exit; inside = 1; next }
                 inside { sub(/^sudo /, ""); print }' "$readme")
if [ -z "$uninstall" ]; then
    echo "FAIL: no uninstall block in $readme" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/usr
# Folders that a system has before: the uninstall must keep them.
mkdir -p "$prefix/bin" "$prefix/share/man/man1"
before=$(cd "$prefix" && find . | sort)
cmake --install "$build" --prefix "$prefix" >/dev/null

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

for page in man/man1/sendel.1.gz man/man1/recvel.1.gz man/man1/bk0010sim.1.gz \
    man/ru/man1/sendel.1.gz man/ru/man1/recvel.1.gz; do
    path=$prefix/share/$page
    if [ ! -f "$path" ]; then
        fail "$page is not installed"
        continue
    fi
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$path" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$path" 2>/dev/null)
    [[ $text == *"bklink $version"* ]] || fail "$page does not show the version $version"
    case $page in
        man/ru/*) headings=("КОДЫ ЗАВЕРШЕНИЯ" "КАБЕЛЬ") ;;
        */bk0010sim.1.gz) headings=("EXIT STATUS") ;;
        *) headings=("EXIT STATUS" "CABLE") ;;
    esac
    for heading in "${headings[@]}"; do
        grep -qx "$heading" <<<"$text" || fail "$page lacks its $heading section"
    done
    # The CABLE section's table, as tbl made it: the TxD row with its pins.
    case $page in
        */bk0010sim.1.gz) ;;
        *) grep -Eq '^ +TxD +(out|выход) +3 +2 ' <<<"$text" || fail "$page: no pin table in its cable section" ;;
    esac
done
for program in sendel recvel; do
    [ -f "$prefix/share/bash-completion/completions/$program" ] ||
        fail "the bash completion of $program is not installed"
done
for doc in cable.svg cable.txt examples/HELLO.PBK; do
    [ -f "$prefix/share/doc/bklink/$doc" ] || fail "share/doc/bklink/$doc is not installed"
done

export PATH=$prefix/bin:$PATH
# Never the machine's ports, whatever runs here.
export BKLINK_COM1=/dev/pts/bklink-none BKLINK_COM2=/dev/pts/bklink-none
cd "$work"

help=$(bk0010sim --help) || fail "bk0010sim --help: status $?"
[[ $help == "usage: bk0010sim "* ]] || fail "bk0010sim --help: $help"

# sendel without arguments: its usage text and status 1.
status=0
usage=$(bk0010sim --report report --receive got -- sendel) || status=$?
[ "$status" = 1 ] || fail "sendel without arguments: status $status"
[[ $usage == *" SENDEL Noname00.ext /COM1 /9600 "* ]] || fail "sendel without arguments printed: $usage"

# A program image to the simulated BK-0010 and back.
printf '\000\002\005\000HELLO' >GAME.PBK
bk0010sim --unpaced --report report --receive got --sync -- sendel GAME.PBK >/dev/null ||
    fail "sendel GAME.PBK: status $?"
cmp -s GAME.PBK got || fail "the BK-0010 did not get GAME.PBK as it is"
bk0010sim --unpaced --report report --send GAME.PBK --input COPY.PBK -- recvel >/dev/null ||
    fail "recvel: status $?"
cmp -s GAME.PBK COPY.PBK || fail "recvel did not store GAME.PBK as it was sent"

# The uninstall, from a folder that holds the build as build/.
mkdir "$work/top"
ln -s "$build" "$work/top/build"
(cd "$work/top" && bash -e -c "$uninstall") >"$work/uninstall.log" 2>&1 ||
    fail "the README's uninstall: $(cat "$work/uninstall.log")"
after=$(cd "$prefix" && find . | sort)
[ "$after" = "$before" ] ||
    fail "the uninstall left the prefix otherwise than it was: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | tr '\n' ' ')"

exit "$failed"

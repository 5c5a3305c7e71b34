#!/usr/bin/env bash
# What `cmake --install` puts in place: the pages render without a warning
# and carry the version, and the installed programs run, found by name as a
# user runs them.  The programs run on ptys only (bk0010sim names its pty in
# BKLINK_COM1 and BKLINK_COM2), under tools/noserial.
#
# install_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2

# A step that fails says which, instead of ending the test without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
for tool in man:man-db gzip:gzip; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "FAIL: this test needs ${tool%%:*} (apt-get install ${tool#*:})" >&2; exit 1; }
done

. "$(dirname "$0")/../../tools/serial_guard.sh"
under_noserial "$0" "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/usr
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
        man/ru/*) heading="КОДЫ ЗАВЕРШЕНИЯ" ;;
        *) heading="EXIT STATUS" ;;
    esac
    [[ $text == *"$heading"* ]] || fail "$page lacks its $heading section"
done
for program in sendel recvel; do
    [ -f "$prefix/share/bash-completion/completions/$program" ] ||
        fail "the bash completion of $program is not installed"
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

exit "$failed"

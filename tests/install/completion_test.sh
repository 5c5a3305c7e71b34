#!/usr/bin/env bash
# The programs' bash completion: sendel's file first, then a port and a
# rate; --help, --ports and --version first for both.
# completion_test.sh COMPLETION_FILE
set -euo pipefail

source "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch GAME.PBK GAMMA.TBK NOTES.TBK

failed=0
# expect "WORDS..." "EXPECTED REPLIES": completes the last word of WORDS.
expect() {
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "_${COMP_WORDS[0]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [ "${got% }" != "$2" ]; then
        echo "completing '$1': got '${got% }', expected '$2'" >&2
        failed=1
    fi
}

expect "sendel GA" "GAME.PBK GAMMA.TBK"
expect "sendel N" "NOTES.TBK"
expect "sendel GAME.PBK /C" "/COM1 /COM2"
expect "sendel GAME.PBK /com" "/COM1 /COM2"
expect "sendel GAME.PBK /1" "/110 /1200 /19200"
expect "sendel GAME.PBK " "/110 /1200 /19200 /2400 /300 /4800 /600 /9600 /COM1 /COM2"
expect "sendel GAME.PBK /COM2 " "/110 /1200 /19200 /2400 /300 /4800 /600 /9600"
expect "sendel GAME.PBK /2400 /" "/COM1 /COM2"
expect "sendel GAME.PBK /COM2 /2400 " ""
expect "sendel --" "--help --ports --version"
expect "sendel --p" "--ports"
expect "recvel -" "--help --ports --version"
expect "recvel --v" "--version"
expect "recvel --ports " ""
exit "$failed"

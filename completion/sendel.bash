# bash completion for sendel: the file first, then at most two options, a
# port and a line rate.  Installed as completions/sendel, which
# bash-completion loads when sendel is first completed; it can also be
# sourced by hand.

_sendel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null || :  # only inside a completion
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    # sendel takes at most two options after the file.
    if [ "$COMP_CWORD" -gt 3 ]; then
        return 0
    fi

    # Of a kind already given, a second one would only override the first:
    # offer the other kind.
    local ports="/COM1 /COM2"
    local rates="/110 /300 /600 /1200 /2400 /4800 /9600 /19200"
    local i word
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]^^}
        case $word in
            /COM1 | /COM2) ports= ;;
            /*) rates= ;;
        esac
    done
    # Options are compared ignoring case: /com2 completes as well as /COM2.
    local option
    for option in $ports $rates; do
        if [[ ${option^^} == "${cur^^}"* ]]; then
            COMPREPLY+=("$option")
        fi
    done
    return 0
}
complete -F _sendel sendel

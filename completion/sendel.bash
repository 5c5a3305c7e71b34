# bash completion for sendel and recvel: for sendel the file first, then at
# most two options, a port and a line rate; for either, --help, --ports and
# --version as the first word.  Installed as completions/sendel and
# completions/recvel, which bash-completion loads when the command is first
# completed; it can also be sourced by hand.

# The options that the programs take as their first word only.
_bklink_info_options() {
    local cur=$1 option
    for option in --help --ports --version; do
        [[ $option == "$cur"* ]] && COMPREPLY+=("$option")
    done
    return 0
}

_sendel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        if [[ $cur == -* ]]; then
            _bklink_info_options "$cur"
        elif declare -F _filedir >/dev/null; then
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

# recvel takes nothing but those; any other argument is ignored.
_recvel() {
    COMPREPLY=()
    [ "$COMP_CWORD" -eq 1 ] && _bklink_info_options "${COMP_WORDS[COMP_CWORD]}"
    return 0
}
complete -F _recvel recvel

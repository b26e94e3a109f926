# bash completion for cardset: its commands, their options, the export
# layouts, groups for init --group, and folders or files where they go.
_cardset() {
    local cur prev command
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=${COMP_WORDS[1]}
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "init make import export rebuild stats check dump --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --layout) COMPREPLY=($(compgen -W "ascii comma mail csv vcard" -- "$cur")); return ;;
        --group) COMPREPLY=($(compgen -g -- "$cur")); return ;;
        -o) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --node-size) COMPREPLY=($(compgen -W "512 1024 2048 4096" -- "$cur")); return ;;
    esac
    local options
    case $command in
        init) options="--demo --group --help" ;;
        make) options="--node-size --help" ;;
        export) options="--layout -o --skip-damaged --help" ;;
        *) options="--help" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [ "$command" = import ] || [ "$command" = make ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -d -- "$cur"))
    fi
}
complete -o filenames -F _cardset cardset

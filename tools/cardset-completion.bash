# bash completion for cardset. The commands, their options and the export
# layouts are read from cardset's own help, so they are those of the cardset
# being completed; groups for --group, and folders or files elsewhere.
_cardset() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} command=${COMP_WORDS[1]}
    if [ "$COMP_CWORD" -eq 1 ]; then
        local commands
        commands=$("$program" --help 2>/dev/null | sed -n '/^commands:/,/^$/s/^  cardset \([a-z][a-z-]*\).*/\1/p')
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    # "usage: cardset export [DIR] --layout ascii|comma|... [-o FILE] ..."
    local usage
    usage=$("$program" "$command" --help 2>/dev/null | sed -n '1s/^usage: //p')
    case $prev in
        --layout)
            local layouts
            layouts=$(printf '%s\n' "$usage" | grep -oE -- '--layout [a-z0-9|-]+' | cut -d' ' -f2 | tr '|' ' ')
            COMPREPLY=($(compgen -W "$layouts" -- "$cur"))
            return ;;
        --group) COMPREPLY=($(compgen -g -- "$cur")); return ;;
        --prefer)
            local sides
            sides=$(printf '%s\n' "$usage" | grep -oE -- '--prefer [a-z|]+' | cut -d' ' -f2 | tr '|' ' ')
            COMPREPLY=($(compgen -W "$sides" -- "$cur"))
            return ;;
        -o) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        local options
        options=$(printf '%s\n' "$usage" | grep -oE -- '(^|[ [|])--?[a-z][a-z-]*' | tr -d ' [|')
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    elif [ "$command" = import ] || [ "$command" = make ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -d -- "$cur"))
    fi
}
complete -o filenames -F _cardset cardset

# bash completion for varo(1)                              -*- shell-script -*-
# varo itself says what comes next (varo --complete WORDS...), from its own
# command definitions: every command, option and value it knows, nothing this
# file could forget. Installed as bash-completion's completions/varo.

_varo()
{
    local cur=${COMP_WORDS[COMP_CWORD]} offer
    local IFS=$'\n'
    COMPREPLY=()
    # The varo typed (a path to another build works as well).
    local offers=($("${COMP_WORDS[0]}" --complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
    case ${offers[0]-} in
        @files)
            compopt -o filenames 2>/dev/null || true
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        @directories)
            compopt -o filenames 2>/dev/null || true
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
    esac
    for offer in "${offers[@]}"; do
        COMPREPLY+=("${offer%%$'\t'*}")
    done
}
complete -F _varo varo

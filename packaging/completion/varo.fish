# fish completion for varo(1): varo itself says what comes next (varo
# --complete WORDS...), from its own command definitions, with a description
# of each command and option. Installed in fish's vendor_completions.d.

function __varo_complete
    set -l typed (commandline -opc)
    set -l program $typed[1]
    set -e typed[1]
    set -l current (commandline -ct)
    # "$current": the word being completed, even when it is still empty.
    set -l offers ($program --complete $typed "$current" 2>/dev/null)
    switch "$offers[1]"
        case @files
            __fish_complete_path "$current"
        case @directories
            __fish_complete_directories "$current"
        case '*'
            printf '%s\n' $offers
    end
end

# In varo's order (that of its help), not sorted.
complete -c varo -f -k -a '(__varo_complete)'

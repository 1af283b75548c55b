# bash completion for varo(1)                              -*- shell-script -*-
# Commands, their options, the values an option takes, and files where a file
# is asked for. Installed as bash-completion's completions/varo.

_varo_commands="info tune status align pid ip filter scan lnb play stop audio firmware reset channels favorites net help"
_varo_tuning="-c --config -f --frequency -s --symbol-rate -p --polarization -l --local-oscillator -b --band
    --lnb-power -t --tone-burst -d --diseqc-port --satellite --lnb"
# Options that take a value: the word after them is that value.
_varo_valued="-c --config -f --frequency -s --symbol-rate --symbolrate -p --polarization --alignment -l
    --local-oscillator --localoscillator -b --band --lnb-power --lnbpower -t --tone-burst --toneburst -d
    --diseqc-port --diseqcport --satellite -w --watch -n --count --prometheus -e --encapsulation --transport-id
    --program-number --service-id --pmt-pid --channels -a --audio -v --volume -m --mute --mode -T --transponder
    --name --video-pid --audio-pid --pcr-pid --teletext-pid --pid -F --format --address --port --bitrate --interface
    --root --log --kind --lnb --initial -i --interval"

_varo_subcommands()
{
    case $1 in
        pid) echo "add release release-all" ;;
        firmware) echo "version upgrade" ;;
        channels) echo "show add remove export import" ;;
        favorites) echo "show add remove" ;;
        net) echo "check setup" ;;
        lnb) echo "list" ;;
    esac
}

_varo_options()
{
    case $1 in
        tune) echo "$_varo_tuning" ;;
        status) echo "-w --watch -n --count --prometheus --utc --log --exit-on-loss" ;;
        align) echo "$_varo_tuning --no-tune -i --interval -n --count --beep --force" ;;
        "pid add" | "pid release") echo "-e --encapsulation --transport-id --program-number --pmt-pid" ;;
        scan) echo "$_varo_tuning --channels --initial --keep-partial" ;;
        play) echo "-a --audio --no-tune" ;;
        stop) echo "-a --audio" ;;
        audio) echo "-p --pid -v --volume -m --mute --mode" ;;
        "channels add transponder") echo "-f --frequency -s --symbol-rate -p --polarization --transport-id" ;;
        "channels add program") echo "-T --transponder --name --video-pid --audio-pid --pcr-pid --teletext-pid
            --service-id --pmt-pid --scrambled --radio" ;;
        "channels add data") echo "-T --transponder --pid -e --encapsulation --service-id --pmt-pid" ;;
        "channels show") echo "--name -T --transponder --kind" ;;
        "channels export") echo "-F --format" ;;
        "channels import") echo "-F --format -p --polarization" ;;
        "net check") echo "--address --port --bitrate --interface" ;;
        "net setup") echo "--address --port --bitrate --interface --dry-run --root" ;;
    esac
}

_varo()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()

    # The value of an option.
    case $prev in
        -p | --polarization | --alignment)
            # audio -p is a PID
            [[ " ${COMP_WORDS[*]} " == *" audio "* ]] || COMPREPLY=($(compgen -W "H V" -- "$cur"))
            return ;;
        -b | --band) COMPREPLY=($(compgen -W "low high" -- "$cur")); return ;;
        --lnb-power | --lnbpower | -m | --mute) COMPREPLY=($(compgen -W "on off" -- "$cur")); return ;;
        -t | --tone-burst | --toneburst) COMPREPLY=($(compgen -W "none A B" -- "$cur")); return ;;
        -l | --local-oscillator | --localoscillator) COMPREPLY=($(compgen -W "universal 9750 10600" -- "$cur")); return ;;
        --kind) COMPREPLY=($(compgen -W "tv radio data" -- "$cur")); return ;;
        -e | --encapsulation) COMPREPLY=($(compgen -W "piping streaming mpe carousel sagem" -- "$cur")); return ;;
        -F | --format)
            if [[ " ${COMP_WORDS[*]} " == *" import "* ]]; then
                COMPREPLY=($(compgen -W "dvbv5 zap" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "dvbv5 zap vdr" -- "$cur"))
            fi
            return ;;
        --root)
            compopt -o filenames 2>/dev/null || true
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --lnb)
            # The aliases of libdvbv5's catalogue, as varo lists them.
            COMPREPLY=($(compgen -W "$(varo lnb list 2>/dev/null | sed -n 's/^\([^ :]*\): .*/\1/p')" -- "$cur"))
            return ;;
        -c | --config | --prometheus | --channels | --log | --initial)
            compopt -o filenames 2>/dev/null || true
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac
    case " $(echo $_varo_valued) " in
        *" $prev "*) return ;; # a number or a name: nothing to offer
    esac

    # The words before this one that are not options nor option values.
    local words=() i w skip=
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $skip ]]; then skip=; continue; fi
        if [[ $w == -* ]]; then
            case " $(echo $_varo_valued) " in *" $w "*) skip=1 ;; esac
            continue
        fi
        words+=("$w")
    done

    # The command so far: channels add FILE KIND names the command "channels add KIND".
    local command=${words[0]-} n=${#words[@]}
    case $command in
        pid | firmware | favorites | channels | net | lnb) ((n > 1)) && command+=" ${words[1]}" ;;
    esac
    [[ $command == "channels add" ]] && ((n > 3)) && command+=" ${words[3]}"

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-h --help -j --json $(_varo_options "$command")" -- "$cur"))
        if ((n == 0)); then COMPREPLY+=($(compgen -W "--version" -- "$cur")); fi
        return 0
    fi

    local offer= files=
    case $command in
        "") offer=$_varo_commands ;;
        help)
            if ((n == 1)); then offer=$_varo_commands; else offer=$(_varo_subcommands "${words[1]}"); fi ;;
        pid | firmware | channels | favorites | net | lnb) offer=$(_varo_subcommands "$command") ;;
        filter) ((n == 1)) && offer="ip mac" ;;
        "channels add") if ((n == 2)); then files=1; else offer="transponder program data"; fi ;;
        "channels remove") if ((n == 2)); then files=1; elif ((n == 3)); then offer="transponder program data"; fi ;;
        "channels show" | "channels export" | "channels import" | "favorites show") ((n <= 3)) && files=1 ;;
        "favorites add") ((n <= 3)) && files=1 ;;
        "favorites remove" | play | stop | align) ((n == 2 || n == 1)) && files=1 ;;
        "firmware version" | "firmware upgrade") ((n == 2)) && files=1 ;;
    esac
    if [[ -n $files ]]; then
        compopt -o filenames 2>/dev/null || true
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$offer" -- "$cur"))
    fi
}
complete -F _varo varo

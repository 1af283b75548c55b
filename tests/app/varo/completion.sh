#!/usr/bin/env bash
# varo's shell completion: each script hands the words typed to varo itself
# (varo --complete WORDS...) and offers what it answers, so what is offered is
# what varo's definitions hold (every command and option: test_truth checks
# that in-process). Here: bash (with bash-completion when it is installed)
# and, when installed, zsh and fish offer the right words for each row.
# Usage: completion.sh COMPLETION_DIR VARO
set -euo pipefail
dir=$1
export PATH="$(dirname "$2"):$PATH"
[ "$(command -v varo)" = "$2" ] || { echo "completion: varo on PATH is not $2" >&2; exit 1; }
fail() { echo "completion: $*" >&2; exit 1; }

# Each row: the words typed after varo (the last is the one being completed) | the words offered.
rows=(
  "in|info"
  "st|status stop"
  "sh|show"
  "channels |show add remove export import"
  "channels add f.bin |transponder program data"
  "channels remove f.bin |transponder program data"
  "pid |add release release-all"
  "pid add 256 -e |piping streaming mpe carousel sagem"
  "tune -p |H V"
  "audio -p |"
  "tune -f 11778 --ba|--band"
  "tune --fo|--force"
  "channels add f.bin program --no-|--no-wait"
  "status --watch 5 --e|--exit-on-loss"
  "status --watch --u|--utc"
  "channels show c.bin --kind |tv radio data"
  "channels export c.bin - -F |dvbv5 zap vdr"
  "channels import - c.bin -F |dvbv5 zap"
  "help fa|favorites"
  "help channels a|add"
  "filter |ip mac"
  "tune -f |"
  "net |check setup"
  "net setup --d|--dry-run"
  "lnb |list"
  "scan --ini|--initial"
  "tune --lnb UNI|UNIVERSAL"
  "--vers|--version"
  "--ca|--card"
  "al|align"
  "align --no-t|--no-tune"
  "align -i 0.5 --b|--band --beep"
)

# bash
[ -f /usr/share/bash-completion/bash_completion ] && source /usr/share/bash-completion/bash_completion
source "$dir/varo.bash"
[ "$(complete -p varo)" = "complete -F _varo varo" ] || fail "varo is not completed by _varo: $(complete -p varo)"
for row in "${rows[@]}"; do
  typed=${row%%|*} want=${row#*|}
  read -ra COMP_WORDS <<< "varo $typed"
  [[ $typed == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _varo
  [ "${COMPREPLY[*]}" = "$want" ] || fail "bash: \"varo $typed\" offers \"${COMPREPLY[*]}\", not \"$want\""
done
# A file where a file is asked for.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/channels.bin"
COMP_WORDS=(varo channels show "$scratch/chan") COMP_CWORD=3 COMPREPLY=()
_varo
[ "${COMPREPLY[*]}" = "$scratch/channels.bin" ] || fail "bash: channels show offers \"${COMPREPLY[*]}\", not the file"
shells=bash

# zsh: the completion system's two helpers stand in for themselves, printing what they are given.
if command -v zsh > /dev/null; then
  zsh -n "$dir/_varo" || fail "_varo does not parse in zsh"
  for row in "${rows[@]}" "channels show $scratch/chan|@files"; do
    typed=${row%%|*} want=${row#*|}
    got=$(zsh -f -c '
      _describe() { local name=$4; local d; for d in ${(P)name}; do print -r -- ${${d%%:[^\\]*}//\\:/:}; done; }
      _files() { print -r -- @files; }
      words=(varo ${=1}); [[ $1 == *" " || -z $1 ]] && words+=("")
      CURRENT=${#words}
      source "$2"' zsh "$typed" "$dir/_varo" | paste -sd' ')
    [ "$got" = "$want" ] || fail "zsh: \"varo $typed\" offers \"$got\", not \"$want\""
  done
  shells+=" zsh"
fi

# fish: its own completion of a command line.
if command -v fish > /dev/null; then
  fish -n "$dir/varo.fish" || fail "varo.fish does not parse in fish"
  for row in "${rows[@]}"; do
    typed=${row%%|*} want=${row#*|}
    got=$(fish --no-config -c 'source $argv[1]; complete -C "varo $argv[2]"' "$dir/varo.fish" "$typed" |
          cut -f1 | paste -sd' ')
    [ "$got" = "$want" ] || fail "fish: \"varo $typed\" offers \"$got\", not \"$want\""
  done
  got=$(fish --no-config -c 'source $argv[1]; complete -C "varo channels show $argv[2]/chan"' "$dir/varo.fish" "$scratch")
  [ "$got" = "$scratch/channels.bin" ] || fail "fish: channels show offers \"$got\", not the file"
  shells+=" fish"
fi
echo "completion: ${#rows[@]} rows and a file offered as they should be ($shells)"

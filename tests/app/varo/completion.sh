#!/usr/bin/env bash
# varo's shell completion: the bash script sourced in bash (with
# bash-completion when it is installed) offers the right words; the zsh and
# fish scripts parse, when those shells are installed.
# Usage: completion.sh COMPLETION_DIR
set -euo pipefail
dir=$1
fail() { echo "completion: $*" >&2; exit 1; }

[ -f /usr/share/bash-completion/bash_completion ] && source /usr/share/bash-completion/bash_completion
source "$dir/varo.bash"
[ "$(complete -p varo)" = "complete -F _varo varo" ] || fail "varo is not completed by _varo: $(complete -p varo)"

# Each row: the words typed (the last is the one being completed) | the words offered.
rows=(
  "varo in|info"
  "varo st|status stop"
  "varo channels |show add remove export import"
  "varo channels add f.bin |transponder program data"
  "varo channels remove f.bin |transponder program data"
  "varo pid |add release release-all"
  "varo pid add 256 -e |piping streaming mpe carousel sagem"
  "varo tune -p |H V"
  "varo tune -f 11778 --ba|--band"
  "varo status --w|--watch"
  "varo status --watch 5 --e|--exit-on-loss"
  "varo status --watch 5 --u|--utc"
  "varo channels show c.bin --k|--kind"
  "varo channels show c.bin --kind |tv radio data"
  "varo status --log x.log --w|--watch"
  "varo channels export c.bin - -F |dvbv5 zap vdr"
  "varo channels import - c.bin -F |dvbv5 zap"
  "varo help fa|favorites"
  "varo filter |ip mac"
  "varo tune -f |"
  "varo net |check setup"
  "varo net setup --d|--dry-run"
  "varo net check --port 5000 -|-h --help -j --json --address --port --bitrate --interface"
  "varo lnb |list"
  "varo scan --ini|--initial"
  "varo scan --keep|--keep-partial"
  "varo tune --lnb-|--lnb-power"
  "varo al|align"
  "varo align --no|--no-tune"
  "varo align -i 0.5 --b|--band --beep"
)
for row in "${rows[@]}"; do
  typed=${row%%|*} want=${row#*|}
  read -ra COMP_WORDS <<< "$typed"
  [[ $typed == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _varo
  [ "${COMPREPLY[*]}" = "$want" ] || fail "\"$typed\" offers \"${COMPREPLY[*]}\", not \"$want\""
done

# A file where a file is asked for.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/channels.bin"
COMP_WORDS=(varo channels show "$scratch/chan") COMP_CWORD=3 COMPREPLY=()
_varo
[ "${COMPREPLY[*]}" = "$scratch/channels.bin" ] || fail "channels show offers \"${COMPREPLY[*]}\", not the file"

if command -v zsh > /dev/null; then zsh -n "$dir/_varo" || fail "_varo does not parse in zsh"; fi
if command -v fish > /dev/null; then fish -n "$dir/varo.fish" || fail "varo.fish does not parse in fish"; fi
echo "completion: ${#rows[@]} rows and a file offered as they should be"

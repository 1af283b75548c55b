# fish completion for varo(1): commands, their options and the values an
# option takes. Installed in fish's vendor_completions.d.

set -l commands info tune status align pid ip filter scan lnb play stop audio firmware reset channels favorites net help
complete -c varo -f
complete -c varo -s j -l json -d 'print one JSON document'
complete -c varo -s h -l help -d 'show help'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -l version -d 'print the version'

complete -c varo -n "not __fish_seen_subcommand_from $commands" -a info -d 'firmware and driver versions, MAC address'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a tune -d 'set LNB and transponder, run the lock test'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a status -d 'tuner reading'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a align -d 'point the dish: live signal display'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a pid -d 'data PID registration on the card'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a ip -d "set the card's IP address"
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a filter -d 'filter by IP or MAC address'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a scan -d "the card's channel search"
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a lnb -d "LNBs of libdvbv5's catalogue"
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a play -d 'select a program of a channel file'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a stop -d 'release a program selected with play'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a audio -d 'audio PID, volume, mute and mode'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a firmware -d 'firmware file version and upgrade'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a reset -d 'reset the board'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a channels -d 'the channel file'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a favorites -d 'the favorites file'
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a net -d "the host's side of the data"
complete -c varo -n "not __fish_seen_subcommand_from $commands" -a help -d 'help of varo or of a command'

complete -c varo -n "__fish_seen_subcommand_from help" -a "$commands"
complete -c varo -n "__fish_seen_subcommand_from pid; and not __fish_seen_subcommand_from add release release-all" -a "add release release-all"
complete -c varo -n "__fish_seen_subcommand_from firmware; and not __fish_seen_subcommand_from version upgrade" -a "version upgrade"
complete -c varo -n "__fish_seen_subcommand_from channels; and not __fish_seen_subcommand_from show add remove export import" -a "show add remove export import"
complete -c varo -n "__fish_seen_subcommand_from favorites; and not __fish_seen_subcommand_from show add remove" -a "show add remove"
complete -c varo -n "__fish_seen_subcommand_from filter" -a "ip mac"
complete -c varo -n "__fish_seen_subcommand_from net; and not __fish_seen_subcommand_from check setup" -a "check setup"
complete -c varo -n "__fish_seen_subcommand_from lnb; and not __fish_seen_subcommand_from list" -a "list"
complete -c varo -n "__fish_seen_subcommand_from firmware channels favorites play stop" -F

# Tuning (tune, scan, channels add transponder)
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -s c -l config -r -F -d 'Rondel.ini for all the tuning'
complete -c varo -n "__fish_seen_subcommand_from tune align scan channels" -s f -l frequency -x -d 'downlink frequency (MHz)'
complete -c varo -n "__fish_seen_subcommand_from tune align scan channels" -s s -l symbol-rate -x -d 'symbol rate (kSym/s)'
complete -c varo -n "__fish_seen_subcommand_from tune align scan channels" -s p -l polarization -x -a "H V" -d 'polarization'
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -s l -l local-oscillator -x -a "universal 9750 10600" -d 'LNB oscillator (MHz)'
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -s b -l band -x -a "low high" -d 'band'
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -l lnb-power -x -a "on off" -d 'LNB supply'
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -s t -l tone-burst -x -a "none A B" -d 'tone burst'
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -s d -l diseqc-port -x -d 'DiSEqC port'
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -l satellite -x -d 'satellite name'
complete -c varo -n "__fish_seen_subcommand_from scan" -l channels -r -F -d 'channel file to add to'
complete -c varo -n "__fish_seen_subcommand_from scan" -l initial -r -F -d 'initial tuning file: scan each transponder'
complete -c varo -n "__fish_seen_subcommand_from scan" -l keep-partial -d 'on Ctrl-C, write what is finished'
complete -c varo -n "__fish_seen_subcommand_from tune align scan" -l lnb -x -a "(varo lnb list 2>/dev/null | sed -n 's/^\([^ :]*\): .*/\1/p')" -d "LNB of libdvbv5's catalogue"

complete -c varo -n "__fish_seen_subcommand_from status" -s w -l watch -x -d 'repeat every SECONDS'
complete -c varo -n "__fish_seen_subcommand_from status" -s n -l count -x -d 'readings with --watch'
complete -c varo -n "__fish_seen_subcommand_from status" -l prometheus -r -F -d 'Prometheus textfile'
complete -c varo -n "__fish_seen_subcommand_from status" -l utc -d 'stamp watch lines in UTC'
complete -c varo -n "__fish_seen_subcommand_from status" -l log -r -F -d 'append watch lines to FILE'
complete -c varo -n "__fish_seen_subcommand_from status" -l exit-on-loss -d 'end the watch when the card goes'
complete -c varo -n "__fish_seen_subcommand_from pid channels" -s e -l encapsulation -x -a "piping streaming mpe carousel sagem" -d 'encapsulation'
complete -c varo -n "__fish_seen_subcommand_from pid" -l transport-id -x -d 'transport stream id'
complete -c varo -n "__fish_seen_subcommand_from pid" -l program-number -x -d 'MPEG program number'
complete -c varo -n "__fish_seen_subcommand_from pid channels" -l pmt-pid -x -d 'PMT PID'
complete -c varo -n "__fish_seen_subcommand_from play stop" -s a -l audio -x -d 'audio PID or #N'
complete -c varo -n "__fish_seen_subcommand_from play" -l no-tune -d 'select on the tuned transponder'
complete -c varo -n "__fish_seen_subcommand_from audio" -s p -l pid -x -d 'audio PID'
complete -c varo -n "__fish_seen_subcommand_from audio" -s v -l volume -x -d 'volume 0 to 255'
complete -c varo -n "__fish_seen_subcommand_from audio" -s m -l mute -x -a "on off" -d 'mute'
complete -c varo -n "__fish_seen_subcommand_from audio" -l mode -x -d 'audio mode'
complete -c varo -n "__fish_seen_subcommand_from channels" -s F -l format -x -a "dvbv5 zap vdr" -d 'channel format'
complete -c varo -n "__fish_seen_subcommand_from channels" -s T -l transponder -x -d 'transponder number'
complete -c varo -n "__fish_seen_subcommand_from channels" -l name -x -d 'program name'
complete -c varo -n "__fish_seen_subcommand_from channels" -l kind -x -a "tv radio data" -d 'show entries of a kind'
complete -c varo -n "__fish_seen_subcommand_from channels" -l video-pid -x -d 'video PID'
complete -c varo -n "__fish_seen_subcommand_from channels" -l audio-pid -x -d 'audio PID'
complete -c varo -n "__fish_seen_subcommand_from channels" -l pcr-pid -x -d 'PCR PID'
complete -c varo -n "__fish_seen_subcommand_from channels" -l teletext-pid -x -d 'teletext PID'
complete -c varo -n "__fish_seen_subcommand_from channels" -l service-id -x -d 'MPEG program number'
complete -c varo -n "__fish_seen_subcommand_from channels" -l pid -x -d 'data PID'
complete -c varo -n "__fish_seen_subcommand_from channels" -l transport-id -x -d 'transport stream id'
complete -c varo -n "__fish_seen_subcommand_from channels" -l scrambled -d 'the program is scrambled'
complete -c varo -n "__fish_seen_subcommand_from channels" -l radio -d 'a radio program'
complete -c varo -n "__fish_seen_subcommand_from net" -l address -x -d 'IPv4 address/prefix of the interface'
complete -c varo -n "__fish_seen_subcommand_from net" -l port -x -d 'UDP port of the data'
complete -c varo -n "__fish_seen_subcommand_from net" -l bitrate -x -d 'data rate (Mbit/s)'
complete -c varo -n "__fish_seen_subcommand_from net" -l interface -x -d 'data interface'
complete -c varo -n "__fish_seen_subcommand_from setup" -l dry-run -d 'say what would change'
complete -c varo -n "__fish_seen_subcommand_from setup" -l root -x -a "(__fish_complete_directories)" -d 'write the files under'
complete -c varo -n "__fish_seen_subcommand_from align" -l no-tune -d 'show the tuning the card holds'
complete -c varo -n "__fish_seen_subcommand_from align" -s i -l interval -x -d 'seconds between readings'
complete -c varo -n "__fish_seen_subcommand_from align" -s n -l count -x -d 'stop after this many readings'
complete -c varo -n "__fish_seen_subcommand_from align" -l beep -d 'terminal bell, faster as the signal rises'
complete -c varo -n "__fish_seen_subcommand_from align" -F

#!/usr/bin/env bash
# The muxer's output read by Wireshark's own dissectors: tshark decodes each
# stream as DVB-DATA MPE sections with good CRCs, carrying the same datagrams
# to the same MAC addresses as the capture they were made from.
# Usage: mux_tshark.sh MAKE_CAPTURE MUX
set -euo pipefail
make_capture=$1 mux=$2
command -v tshark >/dev/null || { echo "tshark is not installed"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$make_capture" "$dir/in.pcap" 10.77.0.2 00:0a:5e:21:43:65 40

# One line per datagram: MAC, destination, UDP payload.
per_datagram() {
  awk -F'\t' '{ n = split($1, m, ";"); split($2, d, ";"); split($3, p, ";");
                for (i = 1; i <= n; i++) print m[i], d[i], p[i] }'
}
tshark -r "$dir/in.pcap" -T fields -E occurrence=a -E aggregator=';' \
  -e eth.dst -e ip.dst -e udp.payload 2>/dev/null | per_datagram >"$dir/expected"
[ "$(wc -l <"$dir/expected")" -eq 40 ] || { echo "capture has $(wc -l <"$dir/expected") datagrams, not 40"; exit 1; }

check() { # name, muxer options...
  local name=$1; shift
  "$mux" --pid 0x1ABC --pcap "$dir/in.pcap" -o "$dir/$name.ts" "$@" 2>/dev/null
  tshark -o mpeg_sect.verify_crc:TRUE -r "$dir/$name.ts" -T fields -E occurrence=a -E aggregator=';' \
    -e dvb_data_mpe.dst_mac -e ip.dst -e udp.payload 2>/dev/null | per_datagram >"$dir/$name.got"
  local want=$dir/expected
  if [ -n "${MAC:-}" ]; then
    sed "s/^[^ ]* /$MAC /" "$dir/expected" >"$dir/$name.want"; want=$dir/$name.want
  fi
  if ! diff -u "$want" "$dir/$name.got" | head -20; then :; fi
  cmp -s "$want" "$dir/$name.got" || { echo "FAIL $name: tshark reads other datagrams"; exit 1; }
  # Every section's CRC good (status 1), on the PID given, LLC/SNAP as asked.
  local crcs bad pids
  crcs=$(tshark -o mpeg_sect.verify_crc:TRUE -r "$dir/$name.ts" -T fields -E occurrence=a -E aggregator=' ' \
    -e mpeg_sect.crc.status 2>/dev/null | tr ' ' '\n' | grep -c . || true)
  bad=$(tshark -o mpeg_sect.verify_crc:TRUE -r "$dir/$name.ts" -T fields -E occurrence=a -E aggregator=' ' \
    -e mpeg_sect.crc.status 2>/dev/null | tr ' ' '\n' | grep . | grep -vc '^1$' || true)
  [ "$crcs" -eq 40 ] && [ "$bad" -eq 0 ] || { echo "FAIL $name: $crcs sections, $bad without a good CRC"; exit 1; }
  pids=$(tshark -r "$dir/$name.ts" -T fields -e mp2t.pid 2>/dev/null | sort -u | tr '\n' ' ')
  [ "$(printf '%d' $pids)" = 6844 ] || { echo "FAIL $name: PIDs $pids"; exit 1; }
  echo "ok $name"
}
check packed
check aligned --aligned
check llc --llc-snap
MAC=02:11:22:33:44:55 check fixed-mac --mac 02:11:22:33:44:55
llc=$(tshark -r "$dir/llc.ts" -T fields -E occurrence=a -E aggregator=' ' -e dvb_data_mpe.llc_snap_flag 2>/dev/null \
  | tr ' ' '\n' | grep -c '^1$\|^True$\|^0x01$' || true)
[ "$llc" -eq 40 ] || { echo "FAIL llc: $llc sections flagged LLC/SNAP"; exit 1; }

# UDP input: three datagrams received on a local port become three datagrams
# to the address given, in order, flushed as each arrives.
port=$((20000 + RANDOM % 20000))
"$mux" --pid 0x100 --udp "$port" --to 239.5.6.7:6000 --count 3 -o "$dir/udp.ts" 2>"$dir/udp.err" &
muxer=$!
for _ in $(seq 600); do grep -q listening "$dir/udp.err" && break; sleep 0.05; done
grep -q listening "$dir/udp.err" || { kill $muxer; echo "FAIL udp: the muxer did not listen: $(cat "$dir/udp.err")"; exit 1; }
# Its socket queues the three in order: nothing to wait for between them.
for word in one two three; do printf '%s' "$word" >/dev/udp/127.0.0.1/$port; done
wait $muxer
got=$(tshark -o mpeg_sect.verify_crc:TRUE -r "$dir/udp.ts" -T fields -E occurrence=a -E aggregator=';' \
  -e dvb_data_mpe.dst_mac -e ip.dst -e udp.dstport -e udp.payload 2>/dev/null | tr '\n\t' '| ')
want='01:00:5e:05:06:07 239.5.6.7 6000 6f6e65|01:00:5e:05:06:07 239.5.6.7 6000 74776f|01:00:5e:05:06:07 239.5.6.7 6000 7468726565|'
[ "$got" = "$want" ] || { echo "FAIL udp: got $got"; exit 1; }
echo "ok udp"
echo "all streams read back"

#!/bin/sh
# Idle footprint of a logged-in device, whole process, side by side with an
# idle mosquitto_sub holding a session with the same TLS-PSK key on the same
# local broker:
#   resident memory (anonymous and file-backed), threads, and wake-ups per
#   second per thread (voluntary + nonvoluntary context switches of every
#   task over the window, keep-alive included).
# The log and metric uploads go to a local HTTP sink that answers 200, as a
# reachable cloud does, so that no retry of an unreachable endpoint counts.
# Usage: bench/idle_footprint.sh <build dir> [seconds, default 60]
set -eu
build=${1:?usage: $0 <build dir> [seconds]}
window=${2:-60}
device=$build/bench/idle_device
[ -x "$device" ] || { echo "no $device: build the idle_device target" >&2; exit 2; }

product=PTEST01 name=cam01 secret=enItdGVzdC1zZWNyZXQtMQ==
key=7a722d746573742d7365637265742d31 # the decoded secret, as mosquitto takes it
dir=$(mktemp -d /tmp/zr_idle_XXXXXX)
broker= dev= sub= sink=
cleanup() {
  for p in $dev $sub $broker $sink; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "$product$name:$key" >"$dir/psk"
{
  [ "$(id -u)" = 0 ] && echo "user root"
  echo "log_dest none"
  echo "allow_anonymous true"
  echo "listener $port 127.0.0.1"
  echo "psk_hint bench"
  echo "psk_file $dir/psk"
} >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" & broker=$!
i=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "broker did not start" >&2; exit 1; }; sleep 0.1
done

http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c '
import http.server, sys
class Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"{}")
    def log_message(self, *args): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
' "$http_port" & sink=$!
ZR_IOT_MQTT_HOST=127.0.0.1 ZR_IOT_MQTT_PORT=$port ZR_IOT_LOG_URL=http://127.0.0.1:$http_port/log \
  ZR_IOT_METRIC_URL=http://127.0.0.1:$http_port/metric \
  "$device" "$product" "$name" "$secret" >"$dir/device.out" 2>&1 & dev=$!
# The same keep-alive as the device (60 s) so that both ping alike.
mosquitto_sub -h 127.0.0.1 -p "$port" --psk "$key" --psk-identity "$product$name" -i idle-sub -k 60 \
  -t "idle/#" >/dev/null 2>&1 & sub=$!
i=0
until grep -q online "$dir/device.out" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "device did not log in:"; cat "$dir/device.out"; exit 1; } >&2; sleep 0.1
done
sleep 2 # let login follow-ups (reports, subscriptions) settle

# "<tid> <comm> <switches>" per task of a process.
switches() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
      "$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$t/status")"
  done
}
switches "$dev" >"$dir/dev0"; switches "$sub" >"$dir/sub0"
sleep "$window"
switches "$dev" >"$dir/dev1"; switches "$sub" >"$dir/sub1"

report() { # <label> <pid> <before> <after>
  echo "== $1 (pid $2)"
  awk '/^(VmRSS|RssAnon|RssFile|RssShmem|Threads):/ { printf "  %-9s %s %s\n", $1, $2, $3 }' /proc/"$2"/status
  awk -v w="$window" 'NR == FNR { b[$1] = $3; next }
    { d = $3 - ($1 in b ? b[$1] : 0); total += d
      printf "  thread %-7s %-16s %6.2f wake-ups/s\n", $1, $2, d / w }
    END { printf "  total                    %6.2f wake-ups/s over %d s\n", total / w, w }' "$3" "$4"
}
report "idle device (libzr_iot_sdk)" "$dev" "$dir/dev0" "$dir/dev1"
report "idle mosquitto_sub" "$sub" "$dir/sub0" "$dir/sub1"
echo "== resident memory of the device per mapping (kB, largest first)"
awk '/^[0-9a-f]+-[0-9a-f]+ / { f = $6 == "" ? "[anonymous]" : $6; sub(/.*\//, "", f); next }
  /^Rss:/ { r[f] += $2 } END { for (f in r) if (r[f] > 0) printf "  %6d %s\n", r[f], f }' \
  /proc/"$dev"/smaps | sort -rn
echo "== shared objects mapped by the device"
awk '$6 ~ /\.so/ { print $6 }' /proc/"$dev"/maps | sort -u | sed 's|.*/|  |' | tr '\n' ' '
echo

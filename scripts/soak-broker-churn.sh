#!/usr/bin/env bash
# Broker churn soak (a manual run, not a CI test).
#
# Starts the local cloud as scripts/demo.sh does (mosquitto with the
# credential plugin, tools/cloudsim), logs the demo device in with the data
# model running and a property report every second, then kills the broker
# (SIGKILL) and starts it again over and over for --duration seconds: the
# broker stays up at least 10 s after each restart, is down 2 s, and every
# fifth outage is 40 s long. After each restart it waits for the device to
# say "online" again and sends one property control through the simulator,
# which must reach the application (retried up to 3 times, each retry
# counted). At the end the broker stays up --settle seconds so late replies
# can come in, and the script prints:
#   - outages, and how many were followed by "online" (with the slowest);
#   - controls answered after a reconnect (first try / retried / never);
#   - report results: success, no response, failed, and left unanswered;
#   - open descriptors, threads and resident memory of the device process
#     at the start (after login) and at the end.
#
# Usage: scripts/soak-broker-churn.sh [--duration SECONDS] [--settle SECONDS]
#   (defaults 600 and 40). Uses an existing build: build/ (or ZR_SOAK_BUILD)
#   must hold tools/demo/zr_iot_demo and tests/peers/zr_mosquitto_auth.so.
# Exit status 0 when every outage ended online, every control was answered
# and no report was left unanswered; 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${ZR_SOAK_BUILD:-$ROOT/build}
DURATION=600
SETTLE=40
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION=${2:?}; shift 2 ;;
    --settle) SETTLE=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
DEMO=$BUILD/tools/demo/zr_iot_demo
PLUGIN=$BUILD/tests/peers/zr_mosquitto_auth.so
for f in "$DEMO" "$PLUGIN"; do [ -e "$f" ] || { echo "soak: $f is missing" >&2; exit 1; }; done

umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zr_soak.XXXXXX")
KEEP=${ZR_SOAK_KEEP:-0}
BROKER_PID= SIM_PID= DEMO_PID=
stop_pid() {
  local pid=$1 tenths=$2
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq "$tenths"); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$DEMO_PID" 150
  stop_pid "$SIM_PID" 50
  stop_pid "$BROKER_PID" 50
  if [ "$KEEP" = 1 ]; then echo "soak: logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
# Seconds (with tenths) since $1.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
wait_for_text() { # file text seconds
  local i
  for i in $(seq $(( $3 * 10 ))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
count_text() { local n; n=$(grep -cF -- "$2" "$1" 2>/dev/null) || true; echo "${n:-0}"; }

read -r PSK_PORT PLAIN_PORT DEVICE_SUFFIX KEY_HEX DEVICE_SECRET TOOL_PASSWORD < <(/usr/bin/python3 - <<'EOF'
import base64, os, socket
socks = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
key = os.urandom(16)
print(socks[0].getsockname()[1], socks[1].getsockname()[1], os.urandom(4).hex(), key.hex(),
      base64.b64encode(key).decode(), os.urandom(12).hex())
EOF
)
PRODUCT_ID=SOAKPROD01
DEVICE_NAME=soak-$DEVICE_SUFFIX
TOOL_USER=zr_soak_tool
echo "$PRODUCT_ID$DEVICE_NAME:$KEY_HEX" > "$WORK/psk"
cat > "$WORK/mosquitto.conf" <<EOF
user $(id -un)
per_listener_settings false
persistence false
log_dest file $WORK/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
connection_messages true
allow_anonymous false
plugin $PLUGIN
plugin_opt_tool_user $TOOL_USER
plugin_opt_tool_password $TOOL_PASSWORD
plugin_opt_device.$PRODUCT_ID$DEVICE_NAME $DEVICE_SECRET
listener $PSK_PORT 127.0.0.1
psk_hint zr_soak_broker
psk_file $WORK/psk
listener $PLAIN_PORT 127.0.0.1
EOF

BROKER_STARTS=0
start_broker() {
  BROKER_STARTS=$((BROKER_STARTS + 1))
  mosquitto -c "$WORK/mosquitto.conf" >>"$WORK/mosquitto.out" 2>&1 </dev/null &
  BROKER_PID=$!
  local i runs
  for i in $(seq 100); do
    runs=$(grep -c ' running' "$WORK/mosquitto.log" 2>/dev/null) || runs=${runs:-0}
    [ "${runs:-0}" -ge "$BROKER_STARTS" ] && return 0
    sleep 0.1
  done
  echo "soak: mosquitto did not start" >&2; cat "$WORK/mosquitto.out" >&2; exit 1
}
kill_broker() { kill -KILL "$BROKER_PID" 2>/dev/null || true; wait "$BROKER_PID" 2>/dev/null || true; BROKER_PID=; }

start_broker
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/ca.key" \
  -out "$WORK/ca.pem" -days 2 -subj "/CN=zr soak CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/server.key" \
  -out "$WORK/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
  "keyUsage=digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" > "$WORK/ext.cnf"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -out "$WORK/server.pem" -days 2 -extfile "$WORK/ext.cnf" 2>/dev/null
/usr/bin/python3 "$ROOT/tools/cloudsim/cloudsim.py" --cert "$WORK/server.pem" --key "$WORK/server.key" \
  --ready-file "$WORK/ready.json" >"$WORK/cloudsim.log" 2>&1 </dev/null &
SIM_PID=$!
wait_for_text "$WORK/ready.json" control_port 10 || { echo "soak: cloudsim did not start" >&2; exit 1; }
read -r HTTPS_PORT CONTROL_PORT < <(/usr/bin/python3 -c \
  'import json,sys; d=json.load(open(sys.argv[1])); print(d["https_port"], d["control_port"])' "$WORK/ready.json")

# One request to the simulator's test controls; prints "status body".
sim() { # method path [body]
  SIM_BODY=${3:-} /usr/bin/python3 - "$CONTROL_PORT" "$1" "$2" <<'EOF'
import http.client, os, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
body = os.environ["SIM_BODY"] or None
c.request(sys.argv[2], sys.argv[3], body=body, headers={"Content-Type": "application/json"})
r = c.getresponse()
print(r.status, r.read().decode(errors="replace").strip())
EOF
}
sim POST /_test/mqtt/connect \
  "{\"host\":\"127.0.0.1\",\"port\":$PLAIN_PORT,\"username\":\"$TOOL_USER\",\"password\":\"$TOOL_PASSWORD\"}" >/dev/null

export ZR_IOT_MQTT_HOST=127.0.0.1 ZR_IOT_MQTT_PORT=$PSK_PORT ZR_IOT_DYNREG_HOST=127.0.0.1:$HTTPS_PORT
export ZR_IOT_LOG_URL=https://127.0.0.1:$HTTPS_PORT/collect ZR_IOT_METRIC_URL=https://127.0.0.1:$HTTPS_PORT/metric
export ZR_IOT_CA_FILE=$WORK/ca.pem ZR_DEMO_PRODUCT_ID=$PRODUCT_ID ZR_DEMO_DEVICE_NAME=$DEVICE_NAME
ZR_DEMO_DEVICE_SECRET=$DEVICE_SECRET "$DEMO" --duration 0 --report-interval 1 --log-level 2 \
  >"$WORK/demo.out" 2>&1 </dev/null &
DEMO_PID=$!
OUT=$WORK/demo.out
wait_for_text "$OUT" "data model init: 0" 40 || { echo "soak: the device did not log in" >&2; cat "$OUT" >&2; exit 1; }

# Descriptors, threads and resident memory of the device process.
proc_figures() {
  local fds threads rss
  fds=$(ls "/proc/$DEMO_PID/fd" | wc -l)
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$DEMO_PID/status")
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$DEMO_PID/status")
  echo "$fds descriptors, $threads threads, $rss kB resident"
}

CONTROLS_FIRST=0 CONTROLS_RETRIED=0 CONTROLS_LOST=0 CONTROL_N=0
# Sends a brightness control and waits for the application to apply it.
send_control() {
  local try value token applied before
  for try in 1 2 3; do
    CONTROL_N=$((CONTROL_N + 1))
    value=$((CONTROL_N % 101))
    token=soak-control-$CONTROL_N
    applied="property control: brightness=$value (int): applied"
    before=$(count_text "$OUT" "$applied")
    sim POST /_test/thing/send "{\"product_id\":\"$PRODUCT_ID\",\"device_name\":\"$DEVICE_NAME\",\"kind\":\"control\",\"message\":{\"method\":\"control\",\"clientToken\":\"$token\",\"params\":{\"brightness\":$value}}}" \
      >>"$WORK/controls.log" 2>&1 || true
    if wait_for_count "$applied" "$before"; then
      if [ "$try" = 1 ]; then CONTROLS_FIRST=$((CONTROLS_FIRST + 1)); else CONTROLS_RETRIED=$((CONTROLS_RETRIED + 1)); fi
      return 0
    fi
    echo "  control $token not applied within 3 s (try $try)"
  done
  CONTROLS_LOST=$((CONTROLS_LOST + 1))
  return 1
}
wait_for_count() { # text count: waits 3 s until the device output holds text more than count times
  local i
  for i in $(seq 30); do
    [ "$(count_text "$OUT" "$1")" -gt "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

sleep 3
START_FIGURES=$(proc_figures)
echo "soak: device $PRODUCT_ID/$DEVICE_NAME online; start: $START_FIGURES"
send_control || true

T0=$(now)
OUTAGES=0 RECOVERED=0 SLOWEST=0 LONG_OUTAGES=0
ONLINE_BEFORE=$(count_text "$OUT" "connection event: online")
while awk -v e="$(since "$T0")" -v d="$DURATION" 'BEGIN { exit !(e < d) }'; do
  OUTAGES=$((OUTAGES + 1))
  DOWN=2
  if [ $((OUTAGES % 5)) = 0 ]; then DOWN=40; LONG_OUTAGES=$((LONG_OUTAGES + 1)); fi
  kill_broker
  sleep "$DOWN"
  RESTART=$(now)
  start_broker
  ok=0
  for _ in $(seq 1200); do
    if [ "$(count_text "$OUT" "connection event: online")" -gt "$ONLINE_BEFORE" ]; then ok=1; break; fi
    sleep 0.1
  done
  ONLINE_BEFORE=$(count_text "$OUT" "connection event: online")
  took=$(since "$RESTART")
  if [ "$ok" = 1 ]; then
    RECOVERED=$((RECOVERED + 1))
    SLOWEST=$(awk -v a="$SLOWEST" -v b="$took" 'BEGIN { print (b > a) ? b : a }')
    # The simulator's own link must be back before it can send the control.
    for _ in $(seq 100); do sim GET /_test/mqtt | grep -q '"connected": *true' && break; sleep 0.1; done
    send_control || true
  fi
  printf 'soak: %4.0fs outage %d (%ds down): %s after %ss; %s\n' "$(since "$T0")" "$OUTAGES" "$DOWN" \
    "$([ "$ok" = 1 ] && echo online || echo 'NOT online')" "$took" "$(proc_figures)"
  # The broker stays up at least 10 s from its restart.
  rest=$(awk -v t="$(since "$RESTART")" 'BEGIN { r = 10 - t; print (r > 0) ? r : 0 }')
  sleep "$rest"
done

CHURN=$(since "$T0")
echo "soak: churn over after $CHURN s; broker stays up $SETTLE s for late replies"
sleep "$SETTLE"
END_FIGURES=$(proc_figures)
REPORTS_MADE=$(grep -c '^\[demo\] property report #[0-9]*:' "$OUT" || true)
REFUSED=$(grep '^\[demo\] property report #[0-9]*:' "$OUT" | grep -vc -- '-> 0$' || true)
stop_pid "$DEMO_PID" 150
DEMO_STATUS=$(wait "$DEMO_PID" 2>/dev/null; echo $?)
DEMO_PID=
res() { grep -c "^\[demo\] property report #[0-9]* result: .* -> $1\$" "$OUT" || true; }
SUMMARY=$(grep '^\[demo\] reports:' "$OUT" | tail -1 | sed 's/^\[demo\] //')
UNANSWERED=$(echo "$SUMMARY" | sed -n 's/.* \([0-9-]*\) unanswered.*/\1/p')

echo
echo "== broker churn soak: $CHURN s of churn, $SETTLE s settle =="
echo "outages:      $OUTAGES ($LONG_OUTAGES of 40 s, the rest 2 s); followed by online: $RECOVERED; slowest back online: ${SLOWEST}s after the restart"
echo "controls:     $((CONTROLS_FIRST + CONTROLS_RETRIED + CONTROLS_LOST)) sent after login and each reconnect; applied at the first try: $CONTROLS_FIRST, after a retry: $CONTROLS_RETRIED, never: $CONTROLS_LOST"
echo "reports:      $REPORTS_MADE property reports of 3 items, $REFUSED refused by the call"
echo "item results: success $(res 'success (0)'), no response $(res 'no response (2)'), local timeout $(res 'local timeout (3)'), failure $(res 'rejected (1)'), other $(grep '^\[demo\] property report #[0-9]* result:' "$OUT" | grep -vc -- '-> \(success (0)\|no response (2)\|local timeout (3)\|rejected (1)\)$' || true)"
echo "device:       $SUMMARY (exit $DEMO_STATUS)"
echo "process:      start $START_FIGURES"
echo "              end   $END_FIGURES"
[ "$KEEP" = 1 ] || echo "(ZR_SOAK_KEEP=1 keeps the logs)"
[ "$RECOVERED" = "$OUTAGES" ] && [ "$CONTROLS_LOST" = 0 ] && [ "${UNANSWERED:-1}" = 0 ]

#!/usr/bin/env bash
# Runs the demo device against a local cloud, from a fresh clone:
#   1. installs what is missing (scripts/install-deps.sh);
#   2. builds the library, the demo and the broker's credential plugin
#      (Release, in build/demo);
#   3. starts the local cloud on free loopback ports: mosquitto with a TLS-PSK
#      listener for devices and a plain listener for the simulator, checking
#      device credentials with the plugin, and tools/cloudsim with a throw-away
#      certificate authority made by openssl;
#   4. makes up a device (random name and device secret), runs the demo for a
#      short while (it reports properties, answers a property control and an
#      action sent through the simulator, and posts an event);
#   5. shuts the local cloud down on exit, whatever happened.
#
# Usage: scripts/demo.sh [--duration SECONDS] [--register] [--no-build] [--verbose] [--java]
#   --duration  how long the demo device stays online (default 30, or
#               ZR_DEMO_DURATION)
#   --register  the device obtains its secret by dynamic registration
#   --no-build  skip steps 1 and 2 (use an existing build/demo)
#   --verbose   also show the SDK's information lines
#   --java      run the Java demo (java/demo) on the library's Java layer
# The exit status is the demo's: 0 when login and every report succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/demo

DURATION=${ZR_DEMO_DURATION:-30}
BUILD_STEP=1
JAVA_DEMO=0
REGISTER=0
LOG_LEVEL=1
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION=${2:?--duration needs a number of seconds}; shift 2 ;;
    --no-build) BUILD_STEP=0; shift ;;
    --register) REGISTER=1; shift ;;
    --verbose) LOG_LEVEL=3; shift ;;
    --java) JAVA_DEMO=1; shift ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$DURATION" in ''|*[!0-9]*) echo "demo.sh: --duration must be a number of seconds" >&2; exit 2 ;; esac

step() { printf '\n== %s ==\n' "$*"; }

if [ "$BUILD_STEP" = 1 ]; then
  step "installing what is missing"
  bash scripts/install-deps.sh
  step "building (Release, build/demo)"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target zr_iot_demo zr_mosquitto_auth -j "$(nproc)"
  if [ "$JAVA_DEMO" = 1 ]; then cmake --build "$BUILD" --target zr_iot_sdk zr_iot_java_demo -j "$(nproc)"; fi
fi
DEMO=$BUILD/tools/demo/zr_iot_demo
PLUGIN=$BUILD/tests/peers/zr_mosquitto_auth.so
DEMO_CMD=("$DEMO")
if [ "$JAVA_DEMO" = 1 ]; then
  DEMO=$BUILD/java/zr_iot_java_demo.jar
  DEMO_CMD=(java "-Dzr.lib=$BUILD/libzr_iot_sdk.so" -cp "$BUILD/java/zr_iot_sdk.jar:$DEMO" JavaDemo)
fi
for f in "$DEMO" "$PLUGIN"; do
  [ -e "$f" ] || { echo "demo.sh: $f is missing; run without --no-build" >&2; exit 1; }
done

# Everything the local cloud writes (keys included) lives in a private
# directory removed on exit, with the processes started here.
umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zr_demo.XXXXXX")
PIDS=()
# Stops the processes in reverse order of their start (the demo logs out
# before the cloud goes away), each with SIGTERM, then SIGKILL after 5 s; the
# demo gets 15 s, since it first waits up to 5 s for its last report results.
cleanup() {
  local i pid tenths
  for (( i = ${#PIDS[@]} - 1; i >= 0; i-- )); do
    pid=${PIDS[i]}
    tenths=50
    [ "$pid" = "${DEMO_PID:-}" ] && tenths=150
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq "$tenths"); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $3 seconds until file $1 contains text $2.
wait_for_text() {
  local i
  for i in $(seq $(( $3 * 10 ))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

step "starting the local cloud"
# Two free loopback ports for the broker, and the device: a random name and a
# random 16-byte key, whose Base64 form is the device secret.
read -r PSK_PORT PLAIN_PORT DEVICE_SUFFIX KEY_HEX DEVICE_SECRET < <(/usr/bin/python3 - <<'EOF'
import base64, os, socket
socks = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
key = os.urandom(16)
print(socks[0].getsockname()[1], socks[1].getsockname()[1], os.urandom(4).hex(), key.hex(),
      base64.b64encode(key).decode())
EOF
)
PRODUCT_ID=${ZR_DEMO_PRODUCT_ID:-DEMOPROD01}
DEVICE_NAME=demo-$DEVICE_SUFFIX
TOOL_USER=zr_demo_tool
TOOL_PASSWORD=$(/usr/bin/python3 -c 'import os; print(os.urandom(12).hex())')

cat > "$WORK/psk" <<EOF
$PRODUCT_ID$DEVICE_NAME:$KEY_HEX
EOF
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
psk_hint zr_demo_broker
psk_file $WORK/psk
listener $PLAIN_PORT 127.0.0.1
EOF
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.out" 2>&1 </dev/null &
PIDS+=("$!")
if ! wait_for_text "$WORK/mosquitto.log" " running" 10; then
  echo "demo.sh: mosquitto did not start:" >&2
  cat "$WORK/mosquitto.log" "$WORK/mosquitto.out" >&2 2>/dev/null || true
  exit 1
fi
echo "mosquitto: TLS-PSK listener 127.0.0.1:$PSK_PORT, plain listener 127.0.0.1:$PLAIN_PORT"

# A certificate authority and a server certificate for 127.0.0.1 (listed as a
# DNS name too, for TLS stacks that match host names against DNS entries only).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/ca.key" \
  -out "$WORK/ca.pem" -days 2 -subj "/CN=zr demo CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/server.key" \
  -out "$WORK/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
  "keyUsage=digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" > "$WORK/ext.cnf"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -out "$WORK/server.pem" -days 2 -extfile "$WORK/ext.cnf" 2>/dev/null

CLOUDSIM=$ROOT/tools/cloudsim/cloudsim.py
SIM_ARGS=(--cert "$WORK/server.pem" --key "$WORK/server.key" --ready-file "$WORK/ready.json")
/usr/bin/python3 "$CLOUDSIM" "${SIM_ARGS[@]}" >"$WORK/cloudsim.log" 2>&1 </dev/null &
PIDS+=("$!")
if ! wait_for_text "$WORK/ready.json" "control_port" 10; then
  echo "demo.sh: cloudsim did not start:" >&2
  cat "$WORK/cloudsim.log" >&2
  exit 1
fi
read -r HTTPS_PORT CONTROL_PORT < <(/usr/bin/python3 -c \
  'import json,sys; d=json.load(open(sys.argv[1])); print(d["https_port"], d["control_port"])' "$WORK/ready.json")
echo "cloudsim: HTTPS 127.0.0.1:$HTTPS_PORT, test controls http://127.0.0.1:$CONTROL_PORT"
# The stand-in RTC engine joins rooms on the simulator's room server.
ROOM_PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("room_port", ""))' \
  "$WORK/ready.json")
if [ -n "$ROOM_PORT" ]; then
  export ZR_RTC_ROOM_SERVER=127.0.0.1:$ROOM_PORT
  echo "cloudsim: RTC room server $ZR_RTC_ROOM_SERVER"
fi

# Sends one test control to the simulator; prints its answer. The body goes
# through the environment, not the command line, since it may hold secrets.
sim_control() {
  SIM_BODY=$2 /usr/bin/python3 - "$CONTROL_PORT" "$1" <<'EOF'
import http.client, os, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
c.request("POST", sys.argv[2], body=os.environ["SIM_BODY"], headers={"Content-Type": "application/json"})
r = c.getresponse()
print(r.status, r.read().decode(errors="replace").strip())
EOF
}

# The simulator's MQTT services (time, thing, ...) reach the broker on its
# plain listener with the tool login.
if grep -rqF "/_test/mqtt/connect" "$ROOT/tools/cloudsim"; then
  echo "cloudsim: MQTT link to the broker -> $(sim_control /_test/mqtt/connect \
    "{\"host\":\"127.0.0.1\",\"port\":$PLAIN_PORT,\"username\":\"$TOOL_USER\",\"password\":\"$TOOL_PASSWORD\"}")"
fi

# AI talk: the simulator plays the agent, and the demo holds a short conversation.
if [ -n "$ROOM_PORT" ] && grep -qF "/_test/aitalk/agent" "$ROOT/tools/cloudsim/svc_aitalk.py"; then
  echo "cloudsim: AI agent -> $(sim_control /_test/aitalk/agent '{"enabled":true}')"
  export ZR_DEMO_AITALK=1
fi

DEMO_ARGS=(--duration "$DURATION" --report-interval 5 --log-level "$LOG_LEVEL")
if [ "$REGISTER" = 1 ]; then
  # The registration gateway hands out the device secret the broker knows,
  # to a request signed with a random product secret.
  read -r PRODUCT_SECRET DYNREG_IV < <(/usr/bin/python3 -c \
    'import os; print(os.urandom(16).hex(), os.urandom(16).hex())')
  export ZR_IOT_DYNREG_IV=$DYNREG_IV ZR_DEMO_PRODUCT_SECRET=$PRODUCT_SECRET
  echo "cloudsim: registration gateway configured -> $(sim_control /_test/register/config \
    "{\"products\":{\"$PRODUCT_ID\":\"$PRODUCT_SECRET\"},\"iv\":\"$DYNREG_IV\",\"device_secret\":\"$DEVICE_SECRET\"}" \
    | cut -c1-3)"
  DEMO_ARGS+=(--register)
fi

step "running the demo device $PRODUCT_ID/$DEVICE_NAME for $DURATION s"
export ZR_IOT_MQTT_HOST=127.0.0.1
export ZR_IOT_MQTT_PORT=$PSK_PORT
export ZR_IOT_DYNREG_HOST=127.0.0.1:$HTTPS_PORT
export ZR_IOT_LOG_URL=https://127.0.0.1:$HTTPS_PORT/collect
export ZR_IOT_METRIC_URL=https://127.0.0.1:$HTTPS_PORT/metric
export ZR_IOT_CA_FILE=$WORK/ca.pem
export ZR_DEMO_PRODUCT_ID=$PRODUCT_ID ZR_DEMO_DEVICE_NAME=$DEVICE_NAME
# Calls and monitoring: the demo calls a messenger user at start.
export ZR_DEMO_CALL_USER=demo-model/demo-app/open-demo
if [ "$REGISTER" = 0 ]; then export ZR_DEMO_DEVICE_SECRET=$DEVICE_SECRET; fi
"${DEMO_CMD[@]}" "${DEMO_ARGS[@]}" >"$WORK/demo.out" 2>&1 </dev/null &
DEMO_PID=$!
PIDS+=("$DEMO_PID")
unset ZR_DEMO_DEVICE_SECRET ZR_DEMO_PRODUCT_SECRET
# Show the demo's output as it comes; tail ends by itself once the demo has.
tail -n +1 -f --pid="$DEMO_PID" "$WORK/demo.out" &
TAIL_PID=$!
PIDS+=("$TAIL_PID")

# Once the device is online, play the cloud's part: a property control and an
# action through the simulator's test controls (when it offers them).
if wait_for_text "$WORK/demo.out" "data model init: 0" 40 && grep -qF "/_test/thing/send" "$ROOT/tools/cloudsim/svc_thing.py" 2>/dev/null; then
  IDS="\"product_id\":\"$PRODUCT_ID\",\"device_name\":\"$DEVICE_NAME\""
  sleep 2
  echo "cloudsim: sending a property control {brightness: 80, power_switch: 0} -> $(sim_control /_test/thing/send \
    "{$IDS,\"kind\":\"control\",\"message\":{\"method\":\"control\",\"clientToken\":\"demo-control-1\",\"params\":{\"brightness\":80,\"power_switch\":0}}}")"
  sleep 2
  echo "cloudsim: invoking the action get_status -> $(sim_control /_test/thing/send \
    "{$IDS,\"kind\":\"action\",\"message\":{\"method\":\"action\",\"actionId\":\"get_status\",\"clientToken\":\"demo-action-1\",\"params\":{\"verbose\":1}}}")"
fi

# Calls and monitoring: the simulator's app watches channel 0, answers the
# device's call and calls the device; every step must show in the demo's
# output.
AV_STATUS=0
if [ "$JAVA_DEMO" = 0 ] && wait_for_text "$WORK/demo.out" "av init: 0" 40; then
  /usr/bin/python3 "$ROOT/tools/demo/demo_av_app.py" "$CONTROL_PORT" "$PRODUCT_ID" "$DEVICE_NAME" || AV_STATUS=1
  for expected in "av: monitoring started on channel 0" "av: PTZ left at speed 3 on channel 0" \
      "av: viewer switched channel 0 to HD" "av: viewer stopped watching channel 0" \
      "av: call answered by open-demo" "av: call with open-demo ended" \
      "av: incoming video call from app-user" "av: accept result: 0 success" "av: call with app-user ended"; do
    if ! wait_for_text "$WORK/demo.out" "$expected" 10; then
      echo "demo.sh: the demo never showed: $expected" >&2
      AV_STATUS=1
    fi
  done
fi

set +e
wait "$DEMO_PID"
STATUS=$?
wait "$TAIL_PID"
set -e
if [ "$STATUS" = 0 ] && [ "$AV_STATUS" != 0 ]; then STATUS=1; fi
step "demo finished with exit status $STATUS; stopping the local cloud"
exit "$STATUS"

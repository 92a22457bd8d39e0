#!/usr/bin/env bash
# Runs the demo device against a local cloud, from a fresh clone:
#   1. installs what is missing (scripts/install-deps.sh);
#   2. builds the library, the demo and the broker's credential plugin
#      (Release, in build/demo);
#   3. makes the synthetic camera once with ffmpeg (build/demo/camera);
#   4. starts the local cloud on free loopback ports (scripts/lib/local_cloud.sh):
#      mosquitto with a TLS-PSK listener for devices and a plain listener for
#      the simulator, checking device credentials with the plugin,
#      tools/cloudsim with a throw-away certificate authority made by openssl,
#      and nginx as the object store of cloud recording;
#   5. makes up a device (random name and device secret), runs the demo for a
#      short while (it reports properties, answers a property control and an
#      action sent through the simulator, posts an event, records its camera
#      to the cloud and reports a snapshot event), printing each recorded
#      segment as the cloud receives it, then checks the stored recording
#      with ffprobe and ffmpeg;
#   6. shuts the local cloud down on exit, whatever happened.
#
# Usage: scripts/demo.sh [--duration SECONDS] [--register] [--no-build] [--verbose] [--java]
#                        [--store-status CODE]
#   --duration  how long the demo device stays online (default 30, or
#               ZR_DEMO_DURATION)
#   --register  the device obtains its secret by dynamic registration
#   --no-build  skip steps 1 and 2 (use an existing build/demo)
#   --verbose   also show the SDK's information lines
#   --java      run the Java demo (java/demo) on the library's Java layer
#               (no recording)
#   --store-status  the object store refuses every upload with this HTTP
#               status (to see the demo fail when nothing is stored)
# ZR_DEMO_KEEP=1 keeps the local cloud's directory (logs, stored objects).
# The exit status is the demo's: 0 when login and every report succeeded and,
# for the C demo, at least one recorded segment was stored and the stored
# recording decodes cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/demo
source "$ROOT/scripts/lib/local_cloud.sh"

DURATION=${ZR_DEMO_DURATION:-30}
BUILD_STEP=1
JAVA_DEMO=0
REGISTER=0
LOG_LEVEL=1
STORE_STATUS=
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION=${2:?--duration needs a number of seconds}; shift 2 ;;
    --no-build) BUILD_STEP=0; shift ;;
    --register) REGISTER=1; shift ;;
    --verbose) LOG_LEVEL=3; shift ;;
    --java) JAVA_DEMO=1; shift ;;
    --store-status) STORE_STATUS=${2:?--store-status needs an HTTP status}; shift 2 ;;
    -h|--help) sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$DURATION" in ''|*[!0-9]*) echo "demo.sh: --duration must be a number of seconds" >&2; exit 2 ;; esac
case "$STORE_STATUS" in ''|[1-5][0-9][0-9]) ;; *) echo "demo.sh: --store-status must be an HTTP status" >&2; exit 2 ;; esac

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

# The synthetic camera, made once (scripts/lib/local_cloud.sh).
CAMERA=$BUILD/camera
if [ "$JAVA_DEMO" = 0 ] && [ ! -s "$CAMERA/snapshot.jpg" ]; then
  step "making the synthetic camera (ffmpeg, $CAMERA)"
  lc_make_camera "$CAMERA"
fi

# Everything the local cloud writes (keys included) lives in a private
# directory removed on exit, with the processes started here.
umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zr_demo.XXXXXX")
PIDS=()
# Stops the processes started here in reverse order of their start (the demo
# logs out before the cloud goes away), each with SIGTERM, then SIGKILL after
# 5 s; the demo gets 15 s, since it first waits up to 5 s for its last report
# results. Then the local cloud.
cleanup() {
  local i pid
  for (( i = ${#PIDS[@]} - 1; i >= 0; i-- )); do
    pid=${PIDS[i]}
    lc_stop_pid "$pid" "$([ "$pid" = "${DEMO_PID:-}" ] && echo 150 || echo 50)"
  done
  lc_stop_cloud
  if [ "${ZR_DEMO_KEEP:-0}" = 1 ]; then echo "demo.sh: logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
wait_for_text() { lc_wait_for_text "$@"; }
sim_control() { lc_sim POST "$1" "$2"; }

step "starting the local cloud"
lc_setup "$PLUGIN" "${ZR_DEMO_PRODUCT_ID:-DEMOPROD01}" demo
lc_start_broker
echo "mosquitto: TLS-PSK listener 127.0.0.1:$PSK_PORT, plain listener 127.0.0.1:$PLAIN_PORT"
lc_start_cloudsim
echo "cloudsim: HTTPS 127.0.0.1:$HTTPS_PORT, test controls http://127.0.0.1:$CONTROL_PORT"
echo "cloudsim: MQTT link to the broker -> $LC_LINK"
# The stand-in RTC engine joins rooms on the simulator's room server.
if [ -n "$ROOM_PORT" ]; then
  export ZR_RTC_ROOM_SERVER=127.0.0.1:$ROOM_PORT
  echo "cloudsim: RTC room server $ZR_RTC_ROOM_SERVER"
fi

# Cloud recording: nginx is the object store behind the simulator's signature
# check; the simulator's plan for channel 0 is full-time, so the demo records
# its synthetic camera for the whole session.
RECORD=0
if [ "$JAVA_DEMO" = 0 ]; then
  lc_start_object_store
  echo "object store: nginx on 127.0.0.1:$STORE_PORT (uploads through the simulator's relay)"
  if [ -n "$STORE_STATUS" ]; then
    echo "object store: every upload refused with $STORE_STATUS -> $(lc_sim POST /_test/storage/fault \
      "{\"mode\":\"status\",\"status\":$STORE_STATUS}")"
  fi
  export ZR_DEMO_CAMERA_DIR=$CAMERA
  RECORD=1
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
lc_device_env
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
# Each recorded segment as the cloud receives its report, with what the
# object store holds for it.
if [ "$RECORD" = 1 ]; then
  /usr/bin/python3 "$ROOT/tools/demo/record_check.py" watch "$CONTROL_PORT" "$STORE_OBJECTS" &
  PIDS+=("$!")
fi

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
# The demo has stopped its recording: every segment is uploaded and reported.
if [ "$RECORD" = 1 ]; then
  sleep 1 # the watcher's last poll
  step "the stored recording"
  /usr/bin/python3 "$ROOT/tools/demo/record_check.py" summary "$CONTROL_PORT" "$STORE_OBJECTS" || { [ "$STATUS" != 0 ] || STATUS=1; }
fi
step "demo finished with exit status $STATUS; stopping the local cloud"
exit "$STATUS"

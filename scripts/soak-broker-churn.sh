#!/usr/bin/env bash
# Broker churn soak (a manual run, not a CI test).
#
# Starts the local cloud as scripts/demo.sh does (scripts/lib/local_cloud.sh:
# mosquitto with the credential plugin, tools/cloudsim), logs the demo device
# in with the data model running and a property report every second, then
# kills the broker (SIGKILL) and starts it again over and over for --duration
# seconds: the broker stays up at least 10 s after each restart, is down
# 2 s, and every fifth outage is 40 s long. After each restart it waits for the device to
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
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
DEMO=$BUILD/tools/demo/zr_iot_demo
PLUGIN=$BUILD/tests/peers/zr_mosquitto_auth.so
for f in "$DEMO" "$PLUGIN"; do [ -e "$f" ] || { echo "soak: $f is missing" >&2; exit 1; }; done

umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zr_soak.XXXXXX")
KEEP=${ZR_SOAK_KEEP:-0}
source "$ROOT/scripts/lib/local_cloud.sh"
DEMO_PID=
cleanup() {
  lc_stop_pid "$DEMO_PID" 150
  lc_stop_cloud
  if [ "$KEEP" = 1 ]; then echo "soak: logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
# Seconds (with tenths) since $1.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
wait_for_text() { lc_wait_for_text "$@"; }
count_text() { local n; n=$(grep -cF -- "$2" "$1" 2>/dev/null) || true; echo "${n:-0}"; }
sim() { lc_sim "$@"; }
stop_pid() { lc_stop_pid "$@"; }

lc_setup "$PLUGIN" SOAKPROD01 soak
lc_start_broker
lc_start_cloudsim

lc_device_env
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
  lc_kill_broker
  sleep "$DOWN"
  RESTART=$(now)
  lc_start_broker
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

#!/usr/bin/env bash
# Cloud recording soak under a faulty object store (a manual run, not a CI
# test).
#
# Starts the local cloud (scripts/lib/local_cloud.sh: mosquitto, the
# simulator, nginx as the object store), gives channels 0 .. --channels-1 a
# full-time plan, and makes the store fail by chance: each upload is refused
# with status 500 with probability --fail and its connection is reset after
# 0 to 64 KiB with probability --reset (the simulator's relay and signature
# check). The demo device then records the synthetic camera on every channel
# for --duration seconds (its SDK lines at information level go to its log)
# and stops, which uploads and reports the last segments. Then
# tools/demo/record_check.py audits the device's log against the simulator
# and the store: every segment the device opened was reported once,
# "success" (and stored with the reported size) or "failed", or cancelled by
# the final stop; the simulator received exactly those reports; the stored
# recording decodes cleanly. The device process's open descriptors, threads
# and resident memory are sampled every minute; the first sample (a minute
# in) and the last (just before the stop) are printed.
#
# Usage: scripts/soak-recording.sh [--duration SECONDS] [--channels N] [--fail P] [--reset P]
#   (defaults 1800, 2, 0.10, 0.05). Uses an existing build: build/ (or
#   ZR_SOAK_BUILD) must hold tools/demo/zr_iot_demo and
#   tests/peers/zr_mosquitto_auth.so. ZR_SOAK_KEEP=1 keeps the logs.
# Exit status 0 when the audit found nothing and at least one segment was
# stored; 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${ZR_SOAK_BUILD:-$ROOT/build}
DURATION=1800
CHANNELS=2
FAIL=0.10
RESET=0.05
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION=${2:?}; shift 2 ;;
    --channels) CHANNELS=${2:?}; shift 2 ;;
    --fail) FAIL=${2:?}; shift 2 ;;
    --reset) RESET=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$DURATION" in ''|*[!0-9]*) echo "soak: --duration must be a number of seconds" >&2; exit 2 ;; esac
case "$CHANNELS" in [1-4]) ;; *) echo "soak: --channels must be 1 to 4" >&2; exit 2 ;; esac
DEMO=$BUILD/tools/demo/zr_iot_demo
PLUGIN=$BUILD/tests/peers/zr_mosquitto_auth.so
for f in "$DEMO" "$PLUGIN"; do [ -e "$f" ] || { echo "soak: $f is missing" >&2; exit 1; }; done

umask 077
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zr_soak_rec.XXXXXX")
KEEP=${ZR_SOAK_KEEP:-0}
source "$ROOT/scripts/lib/local_cloud.sh"
DEMO_PID=
cleanup() {
  lc_stop_pid "$DEMO_PID" 600
  lc_stop_cloud
  if [ "$KEEP" = 1 ]; then echo "soak: logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

CAMERA=$BUILD/camera
[ -s "$CAMERA/snapshot.jpg" ] || lc_make_camera "$CAMERA"
lc_setup "$PLUGIN" SOAKPROD02 soakrec
lc_start_broker
lc_start_cloudsim
lc_start_object_store
PLANS=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"plans": [
  {"channelId": c, "status": 1, "type": 1, "imageStatus": 1} for c in range(int(sys.argv[1]))]}))' "$CHANNELS")
lc_sim POST /_test/storage "$PLANS" | grep -q '^200 ' || { echo "soak: plans refused" >&2; exit 1; }
lc_sim POST /_test/storage/fault \
  "{\"mode\":\"random\",\"status\":500,\"status_rate\":$FAIL,\"reset_rate\":$RESET}" | grep -q '^200 ' ||
  { echo "soak: fault mode refused" >&2; exit 1; }

lc_device_env
OUT=$WORK/demo.out
ZR_DEMO_DEVICE_SECRET=$DEVICE_SECRET ZR_DEMO_CAMERA_DIR=$CAMERA ZR_DEMO_RECORD_CHANNELS=$CHANNELS \
  "$DEMO" --duration "$DURATION" --report-interval 60 --log-level 3 >"$OUT" 2>&1 </dev/null &
DEMO_PID=$!
T0=$(date +%s)
for c in $(seq 0 $((CHANNELS - 1))); do
  lc_wait_for_text "$OUT" "record: channel $c continuous recording start: 0" 60 ||
    { echo "soak: channel $c did not start recording" >&2; grep '^\[demo\]' "$OUT" >&2; exit 1; }
done
echo "soak: device $PRODUCT_ID/$DEVICE_NAME records $CHANNELS channel(s) for $DURATION s;" \
  "the store refuses $FAIL and resets $RESET of the uploads"

# Descriptors, threads and resident memory of the device process.
proc_figures() {
  local fds threads rss
  fds=$(find "/proc/$DEMO_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$DEMO_PID/status" 2>/dev/null)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$DEMO_PID/status" 2>/dev/null)
  echo "$fds descriptors, $threads threads, $rss kB resident"
}
reports_so_far() {
  lc_sim GET /_test/storage | /usr/bin/python3 -c '
import json, sys
d = json.loads(sys.stdin.read().split(" ", 1)[1])
ok = sum(1 for m in d["messages"] if (m.get("body") or {}).get("method") == "vodCloudStorageReport"
         and m["body"]["params"].get("uploadStatus") == "success")
bad = sum(1 for m in d["messages"] if (m.get("body") or {}).get("method") == "vodCloudStorageReport") - ok
f = d.get("faults", {})
print("%d success, %d failed reports; %d uploads, %d refused, %d reset" % (
    ok, bad, f.get("connections", 0), f.get("forced", 0), f.get("resets", 0)))'
}

START_FIGURES='' END_FIGURES=''
sample() {
  END_FIGURES=$(proc_figures)
  [ -n "$START_FIGURES" ] || START_FIGURES=$END_FIGURES
  printf 'soak: %5ds  %s; %s\n' "$(( $(date +%s) - T0 ))" "$END_FIGURES" "$(reports_so_far)"
}
# Whether the device still runs (an exited child stays a zombie until
# waited for, and kill -0 still finds it).
alive() { local state; state=$(awk '{ print $3 }' "/proc/$DEMO_PID/stat" 2>/dev/null) && [ "$state" != Z ]; }
# A sample every minute, and the last one 10 s before the device stops by
# itself.
END=$((T0 + DURATION))
NEXT=$((T0 + 60))
while [ "$(date +%s)" -lt $((END - 10)) ] && alive; do
  if [ "$(date +%s)" -ge "$NEXT" ]; then
    sample
    NEXT=$((NEXT + 60))
  fi
  sleep 1
done
alive && sample

# The device stops its recordings (each waits for its last segment's upload
# and report), then logs out; its stops are bounded by the upload time-out.
set +e
for _ in $(seq 300); do alive || break; sleep 1; done
if alive; then
  echo "soak: the device did not stop within 300 s of its end" >&2
  lc_stop_pid "$DEMO_PID" 50
  DEMO_STATUS=hung
else
  wait "$DEMO_PID"
  DEMO_STATUS=$?
fi
DEMO_PID=
set -e

echo
echo "== recording soak: $DURATION s, $CHANNELS channel(s), store refusing $FAIL and resetting $RESET of uploads =="
echo "store:        $(reports_so_far)"
AUDIT=0
/usr/bin/python3 "$ROOT/tools/demo/record_check.py" audit "$CONTROL_PORT" "$STORE_OBJECTS" "$OUT" || AUDIT=1
echo "device:       $(grep '^\[demo\] record: event' "$OUT" | sed 's/^\[demo\] //' | head -1); exit $DEMO_STATUS"
echo "process:      start $START_FIGURES"
echo "              end   $END_FIGURES"
[ "$KEEP" = 1 ] || echo "(ZR_SOAK_KEEP=1 keeps the logs)"
[ "$AUDIT" = 0 ] && [ "$DEMO_STATUS" != hung ]

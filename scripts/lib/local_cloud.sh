# shellcheck shell=bash
# shellcheck disable=SC2034  # the variables set here are the callers'
# The local cloud of scripts/demo.sh and the soak scripts, sourced by them
# (bash, set -euo pipefail friendly): mosquitto with a TLS-PSK listener for
# the device and a plain listener for the simulator, device credentials
# checked by the test plugin; tools/cloudsim with a throw-away certificate
# authority made by openssl; and, when asked, nginx as the object store of
# cloud recording behind the simulator's signature check.
#
# Before sourcing, set ROOT (the source tree) and WORK (a private directory
# for configuration, keys and logs; its owner removes it). Then:
#   lc_setup PLUGIN PRODUCT_ID NAME_PREFIX
#       makes up a device (PRODUCT_ID, DEVICE_NAME = NAME_PREFIX-<random>,
#       KEY_HEX, DEVICE_SECRET), a tool login for the simulator (TOOL_USER,
#       TOOL_PASSWORD), two free ports (PSK_PORT, PLAIN_PORT), and writes the
#       broker's configuration and PSK file.
#   lc_start_broker     starts mosquitto (again after lc_kill_broker); BROKER_PID
#   lc_kill_broker      kills it at once (SIGKILL), as a crash would
#   lc_start_cloudsim   CA, server certificate and the simulator, linked to the
#                       broker; HTTPS_PORT, CONTROL_PORT, ROOM_PORT (may be
#                       empty), SIM_PID; the CA is $WORK/ca.pem
#   lc_start_object_store   nginx on a free port, registered with the
#                       simulator (uploads pass through its fault relay);
#                       STORE_PID, STORE_PORT, STORE_OBJECTS (the stored
#                       objects, at their request path)
#   lc_sim METHOD PATH [BODY]   one test control; prints "status body"
#   lc_device_env       exports the SDK's endpoint variables for the device
#   lc_stop_pid PID TENTHS  SIGTERM, SIGKILL after TENTHS tenths of a second
#   lc_stop_cloud       stops the store, the simulator and the broker
#   lc_wait_for_text FILE TEXT SECONDS
#   lc_make_camera DIR  the demo's synthetic camera (tools/demo/demo_record.h)

# mosquitto and nginx live in /usr/sbin, which is not on a Debian user's PATH.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin:/sbin ;; esac

lc_stop_pid() {
  local pid=$1 tenths=$2
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq "$tenths"); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

lc_wait_for_text() {
  for _ in $(seq $(( $3 * 10 ))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Free loopback ports, found by binding port 0 (count given).
lc_free_ports() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

BROKER_PID='' SIM_PID='' STORE_PID=''
LC_BROKER_STARTS=0

lc_setup() {
  local plugin=$1
  PRODUCT_ID=$2
  read -r PSK_PORT PLAIN_PORT < <(lc_free_ports 2)
  # A random 16-byte device key, whose Base64 form is the device secret.
  read -r DEVICE_SUFFIX KEY_HEX DEVICE_SECRET TOOL_PASSWORD < <(/usr/bin/python3 -c '
import base64, os
key = os.urandom(16)
print(os.urandom(4).hex(), key.hex(), base64.b64encode(key).decode(), os.urandom(12).hex())')
  DEVICE_NAME=$3-$DEVICE_SUFFIX
  TOOL_USER=zr_local_tool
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
plugin $plugin
plugin_opt_tool_user $TOOL_USER
plugin_opt_tool_password $TOOL_PASSWORD
plugin_opt_device.$PRODUCT_ID$DEVICE_NAME $DEVICE_SECRET
listener $PSK_PORT 127.0.0.1
psk_hint zr_local_broker
psk_file $WORK/psk
listener $PLAIN_PORT 127.0.0.1
EOF
}

# Waits for this start's " running" line (the log keeps earlier starts').
lc_start_broker() {
  LC_BROKER_STARTS=$((LC_BROKER_STARTS + 1))
  mosquitto -c "$WORK/mosquitto.conf" >>"$WORK/mosquitto.out" 2>&1 </dev/null &
  BROKER_PID=$!
  local runs
  for _ in $(seq 100); do
    runs=$(grep -c ' running' "$WORK/mosquitto.log" 2>/dev/null) || runs=0
    [ "${runs:-0}" -ge "$LC_BROKER_STARTS" ] && return 0
    sleep 0.1
  done
  echo "local cloud: mosquitto did not start:" >&2
  cat "$WORK/mosquitto.log" "$WORK/mosquitto.out" >&2 2>/dev/null || true
  return 1
}

lc_kill_broker() {
  kill -KILL "$BROKER_PID" 2>/dev/null || true
  wait "$BROKER_PID" 2>/dev/null || true
  BROKER_PID=
}

lc_sim() {
  SIM_BODY=${3:-} /usr/bin/python3 - "$CONTROL_PORT" "$1" "$2" <<'EOF'
import http.client, os, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
body = os.environ["SIM_BODY"] or None
c.request(sys.argv[2], sys.argv[3], body=body, headers={"Content-Type": "application/json"})
r = c.getresponse()
print(r.status, r.read().decode(errors="replace").strip())
EOF
}

lc_start_cloudsim() {
  # A certificate authority and a server certificate for 127.0.0.1 (listed as
  # a DNS name too, for TLS stacks that match host names against DNS entries
  # only).
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/ca.key" \
    -out "$WORK/ca.pem" -days 2 -subj "/CN=zr local CA" -addext "basicConstraints=critical,CA:TRUE" \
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
  if ! lc_wait_for_text "$WORK/ready.json" control_port 10; then
    echo "local cloud: cloudsim did not start:" >&2
    cat "$WORK/cloudsim.log" >&2
    return 1
  fi
  read -r HTTPS_PORT CONTROL_PORT ROOM_PORT < <(/usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["https_port"], d["control_port"], d.get("room_port", ""))' "$WORK/ready.json")
  # The simulator's MQTT services reach the broker on its plain listener with
  # the tool login.
  LC_LINK=$(lc_sim POST /_test/mqtt/connect \
    "{\"host\":\"127.0.0.1\",\"port\":$PLAIN_PORT,\"username\":\"$TOOL_USER\",\"password\":\"$TOOL_PASSWORD\"}")
}

# nginx from the tests' object store configuration, with the simulator's
# server certificate; objects land under $WORK/store/objects.
lc_start_object_store() {
  local dir=$WORK/store
  mkdir -p "$dir/objects" "$dir/tmp"
  cp "$WORK/server.pem" "$WORK/server.key" "$dir/"
  STORE_OBJECTS=$dir/objects
  # Two attempts: a port found free can be taken before nginx binds it.
  for _ in 1 2; do
    STORE_PORT=$(lc_free_ports 1)
    sed -e "s|@DIR@|$dir|g" -e "s|@HTTPS_PORT@|$STORE_PORT|g" -e "s|@VERIFY_PORT@|$CONTROL_PORT|g" \
      "$ROOT/tests/runtime/http_peers/vault_nginx.conf.in" > "$dir/nginx.conf"
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/nginx.out" 2>&1 </dev/null &
    STORE_PID=$!
    if lc_wait_for_port "$STORE_PORT" 50 && kill -0 "$STORE_PID" 2>/dev/null; then
      lc_sim POST /_test/storage/vault "{\"upstream\":\"127.0.0.1:$STORE_PORT\"}" | grep -q '^200 ' && return 0
      echo "local cloud: cloudsim refused the object store" >&2
      return 1
    fi
    lc_stop_pid "$STORE_PID" 20
    STORE_PID=
  done
  echo "local cloud: nginx did not start:" >&2
  cat "$dir/error.log" "$dir/nginx.out" >&2 2>/dev/null || true
  return 1
}

# Waits up to $2 tenths of a second until 127.0.0.1:$1 accepts connections.
lc_wait_for_port() {
  for _ in $(seq "$2"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

lc_device_env() {
  export ZR_IOT_MQTT_HOST=127.0.0.1 ZR_IOT_MQTT_PORT=$PSK_PORT ZR_IOT_DYNREG_HOST=127.0.0.1:$HTTPS_PORT
  export ZR_IOT_LOG_URL=https://127.0.0.1:$HTTPS_PORT/collect ZR_IOT_METRIC_URL=https://127.0.0.1:$HTTPS_PORT/metric
  export ZR_IOT_CA_FILE=$WORK/ca.pem ZR_DEMO_PRODUCT_ID=$PRODUCT_ID ZR_DEMO_DEVICE_NAME=$DEVICE_NAME
}

lc_stop_cloud() {
  lc_stop_pid "$STORE_PID" 50
  lc_stop_pid "$SIM_PID" 50
  lc_stop_pid "$BROKER_PID" 50
  STORE_PID='' SIM_PID='' BROKER_PID=''
}

# The synthetic camera, from ffmpeg's test sources: 10 s of H.264 (640x360,
# 15 frames/s, a key frame every 2 s with its parameter sets, an access unit
# delimiter before every frame), the same 10 s of a 440 Hz tone as 16 kHz
# mono PCM, and a JPEG snapshot. Made aside, then moved into place whole.
lc_make_camera() {
  local dir=$1
  rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=15 -t 10 -pix_fmt yuv420p -c:v libx264 \
    -preset veryfast -bf 0 -x264-params keyint=30:min-keyint=30:scenecut=0:aud=1:repeat-headers=1 \
    -f h264 "$dir.tmp/video.h264"
  ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 10 -ac 1 -f s16le \
    "$dir.tmp/audio.pcm"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360 -frames:v 1 "$dir.tmp/snapshot.jpg"
  rm -rf "$dir" && mv "$dir.tmp" "$dir"
}

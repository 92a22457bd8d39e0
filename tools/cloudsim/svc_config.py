"""Server configuration service: answers devices' configuration requests over
MQTT and can push configurations nobody asked for.

Request, QoS 1 on "$opt/operation/<product id>/<device name>":
  {"type":"request_server_config","clientToken":"...","timestamp":<s>,
   "seq":<n>[,"version":<n>]}
Reply and pushes, on "$opt/operation/result/<product id>/<device name>":
  {"type":"publish_server_config","clientToken":"...","timestamp":<s>,
   "seq":<n>,"version":<n>,"param":{...}}
The reply echoes the request's clientToken and seq and carries the
configuration currently set for the device.

Test controls:
  POST /_test/config        {"version": n, "param": {...}} the configuration
                            replies carry from now on
  POST /_test/config/push   {"product_id": "...", "device_name": "...",
                             "version": n, "param": {...}} or {"raw": "..."}
                            publishes one unrequested message at once
  GET  /_test/config        {"requests": [request objects as received], ...}
  POST /_test/config/reset  no configuration (requests get no reply), no requests
"""

import json
import threading
import time

from mqtt_link import LINK

_REQUEST = "$opt/operation/+/+"


def _reply_topic(product_id, device_name):
    return "$opt/operation/result/%s/%s" % (product_id, device_name)


class ConfigService:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.version = None
        self.param = None
        self.requests = []

    def register(self, public, control):
        control.add("POST", "/_test/config", self.configure)
        control.add("POST", "/_test/config/push", self.push)
        control.add("GET", "/_test/config", self.get_state)
        control.add("POST", "/_test/config/reset", self.do_reset)
        LINK.subscribe(_REQUEST, self.on_request)

    def on_request(self, topic, payload):
        parts = topic.split("/")
        if len(parts) != 4:
            return
        try:
            body = json.loads(payload.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return
        if not isinstance(body, dict) or body.get("type") != "request_server_config":
            return
        with self.lock:
            self.requests.append(body)
            version, param = self.version, self.param
        if version is None:
            return
        reply = {"type": "publish_server_config", "clientToken": body.get("clientToken", ""),
                 "timestamp": int(time.time()), "seq": body.get("seq", 0), "version": version, "param": param}
        LINK.publish(_reply_topic(parts[2], parts[3]), json.dumps(reply, separators=(",", ":")), qos=1)

    def configure(self, request):
        try:
            body = request.json()
            version, param = int(body["version"]), body["param"]
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {"error": "expected {\"version\": n, \"param\": {...}}"}
        with self.lock:
            self.version, self.param = version, param
        return 200, {}

    def push(self, request):
        try:
            body = request.json()
            topic = _reply_topic(body["product_id"], body["device_name"])
            if "raw" in body:
                text = body["raw"]
            else:
                text = json.dumps({"type": "publish_server_config", "timestamp": int(time.time()), "seq": 0,
                                   "version": int(body["version"]), "param": body["param"]},
                                  separators=(",", ":"))
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {"error": "expected product_id, device_name and version/param or raw"}
        if not LINK.publish(topic, text, qos=1):
            return 503, {"error": "mqtt link down"}
        return 200, {}

    def get_state(self, request):
        with self.lock:
            return 200, {"requests": self.requests, "version": self.version, "param": self.param}

    def do_reset(self, request):
        with self.lock:
            self.reset()
        return 200, {}

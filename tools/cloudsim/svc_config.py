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

import time

import device_message
from controlled import ControlledService
from mqtt_link import LINK

_REQUEST = "$opt/operation/+/+"


def _reply_topic(product_id, device_name):
    return "$opt/operation/result/%s/%s" % (product_id, device_name)


class ConfigService(ControlledService):
    name = "config"

    def reset(self):
        self.version = None
        self.param = None
        self.requests = []

    def state(self):
        return {"requests": self.requests, "version": self.version, "param": self.param}

    def register(self, public, control):
        super().register(public, control)
        control.add("POST", "/_test/config", self.configure)
        control.add("POST", "/_test/config/push", self.push)
        LINK.subscribe(_REQUEST, self.on_request)

    def on_request(self, topic, payload):
        parts = topic.split("/")
        if len(parts) != 4:
            return
        _, body = device_message.decode(topic, payload)
        if not isinstance(body, dict) or body.get("type") != "request_server_config":
            return
        with self.lock:
            self.requests.append(body)
            version, param = self.version, self.param
        if version is None:
            return
        reply = {"type": "publish_server_config", "clientToken": body.get("clientToken", ""),
                 "timestamp": int(time.time()), "seq": body.get("seq", 0), "version": version, "param": param}
        device_message.publish(_reply_topic(parts[2], parts[3]), reply)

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
                message = body["raw"]
            else:
                message = {"type": "publish_server_config", "timestamp": int(time.time()), "seq": 0,
                           "version": int(body["version"]), "param": body["param"]}
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {"error": "expected product_id, device_name and version/param or raw"}
        return device_message.publish(topic, message)

"""AI talk service: the cloud side of conversation signaling over MQTT.

Device messages on "$parlora/up/service/<p>/<d>" are recorded. A
"start_conversation" is answered on "$parlora/down/service/<p>/<d>" with a
"start_conversation_reply" carrying the request's "clientToken" and the
configured "params" (the conversation and its room credentials, or a
refusal code); with no configured params there is no answer.

Test controls:
  POST /_test/aitalk         {"reply": {...} | null}  the reply's "params"
  POST /_test/aitalk/send    {"product_id", "device_name", "message": {...} |
                              "raw text"} publishes on the device's down topic
                             (a "user_call" push, a late reply, junk)
  GET  /_test/aitalk         {"messages": [{"topic", "body"|"raw"}...]}
  POST /_test/aitalk/reset   no reply, nothing recorded
"""

import json
import threading

from mqtt_link import LINK

_UP = "$parlora/up/service/+/+"


def _compact(value):
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))


class AitalkService:
    def __init__(self):
        self.lock = threading.Lock()
        self.reply = None
        self.messages = []

    def register(self, public, control):
        control.add("POST", "/_test/aitalk", self.configure)
        control.add("GET", "/_test/aitalk", self.get_state)
        control.add("POST", "/_test/aitalk/send", self.send)
        control.add("POST", "/_test/aitalk/reset", self.do_reset)
        LINK.subscribe(_UP, self.on_message)

    def on_message(self, topic, payload):
        parts = topic.split("/")
        if len(parts) != 5:
            return
        try:
            body = json.loads(payload.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            body = None
        with self.lock:
            self.messages.append({"topic": topic, "body": body} if body is not None
                                 else {"topic": topic, "raw": payload.decode("latin-1")})
            reply = self.reply
        if reply is None or not isinstance(body, dict) or body.get("method") != "start_conversation":
            return
        answer = {"method": "start_conversation_reply", "clientToken": body.get("clientToken", ""), "params": reply}
        LINK.publish("$parlora/down/service/%s/%s" % (parts[3], parts[4]), _compact(answer), qos=1)

    # ---- test controls ----

    def configure(self, request):
        try:
            body = request.json()
            reply = body["reply"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"reply\": {...} | null}"}
        with self.lock:
            self.reply = reply
        return 200, {"ok": True}

    def send(self, request):
        try:
            body = request.json()
            topic = "$parlora/down/service/%s/%s" % (body["product_id"], body["device_name"])
            message = body["message"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"product_id\", \"device_name\", \"message\"}"}
        if not LINK.publish(topic, _compact(message), qos=1):
            return 503, {"error": "broker link down"}
        return 200, {"topic": topic}

    def get_state(self, request):
        with self.lock:
            return 200, {"messages": list(self.messages)}

    def do_reset(self, request):
        with self.lock:
            self.reply = None
            self.messages = []
        return 200, {"ok": True}

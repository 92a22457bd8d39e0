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

import threading

import device_message
from mqtt_link import LINK

_UP = "$parlora/up/service/+/+"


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
        record, body = device_message.decode(topic, payload)
        with self.lock:
            self.messages.append(record)
            reply = self.reply
        if reply is None or not isinstance(body, dict) or body.get("method") != "start_conversation":
            return
        answer = {"method": "start_conversation_reply", "clientToken": body.get("clientToken", ""), "params": reply}
        device_message.publish("$parlora/down/service/%s/%s" % (parts[3], parts[4]), answer)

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
        return device_message.publish(topic, message)

    def get_state(self, request):
        with self.lock:
            return 200, {"messages": list(self.messages)}

    def do_reset(self, request):
        with self.lock:
            self.reply = None
            self.messages = []
        return 200, {"ok": True}

"""Thing service: the cloud side of the device data model over MQTT.

Device messages (product id and device name as the last two topic levels):
  "$thing/up/property/<p>/<d>"  "report" -> "report_reply" on
                                "$thing/down/property/<p>/<d>"; "control_reply"
                                is recorded
  "$thing/up/event/<p>/<d>"     "event_post" -> "event_reply" on
                                "$thing/down/event/<p>/<d>"
  "$thing/up/action/<p>/<d>"    "action_reply" is recorded
Replies carry the request's "clientToken", a settable "code" (or none at all)
and "status".

Test controls:
  POST /_test/thing         {"report_code": n|null, "event_code": n|null,
                             "silent": bool}   (members optional; null sends
                             the reply without "code"; silent sends none)
  POST /_test/thing/send    {"product_id", "device_name", "kind":
                             "control"|"event"|"action", "message": {...} | "raw text"}
                            publishes the message on the device's down topic;
                            "message_base64" instead of "message" publishes
                            those bytes as they are (for bytes that are not
                            UTF-8)
  GET  /_test/thing         {"messages": [{"topic", "body"|"raw"}...]}:
                            every device message received, in order
  POST /_test/thing/reset   default settings, nothing recorded
"""

import base64
import binascii

import device_message


class ThingService(device_message.DeviceService):
    name = "thing"
    up = ("$thing/up/+/+/+",)

    def reset(self):
        super().reset()
        self.report_code = 0
        self.event_code = 0
        self.silent = False

    def register(self, public, control):
        super().register(public, control)
        control.add("POST", "/_test/thing", self.configure)
        control.add("POST", "/_test/thing/send", self.send)

    def answer(self, kind, product_id, device_name, body):
        with self.lock:
            report_code, event_code, silent = self.report_code, self.event_code, self.silent
        if silent:
            return
        method = body.get("method")
        if kind == "property" and method == "report":
            self._reply("property", product_id, device_name, "report_reply", body, report_code)
        elif kind == "event" and method == "event_post":
            self._reply("event", product_id, device_name, "event_reply", body, event_code)

    def _reply(self, kind, product_id, device_name, method, request, code):
        reply = {"method": method, "clientToken": request.get("clientToken", "")}
        if code is not None:
            reply["code"] = code
        reply["status"] = "ok" if code == 0 else "rejected"
        device_message.publish("$thing/down/%s/%s/%s" % (kind, product_id, device_name), reply)

    # ---- test controls ----

    def configure(self, request):
        try:
            body = request.json()
        except ValueError:
            return 400, {"error": "expected JSON"}
        if not isinstance(body, dict):
            return 400, {"error": "expected an object"}
        with self.lock:
            if "report_code" in body:
                self.report_code = body["report_code"]
            if "event_code" in body:
                self.event_code = body["event_code"]
            if "silent" in body:
                self.silent = bool(body["silent"])
        return 200, {"ok": True}

    def send(self, request):
        try:
            body = request.json()
            kind = body["kind"]
            topic = "$thing/down/%s/%s/%s" % (
                {"control": "property", "event": "event", "action": "action"}[kind],
                body["product_id"],
                body["device_name"],
            )
            if "message_base64" in body:
                message = base64.b64decode(body["message_base64"], validate=True)
            else:
                message = body["message"]
        except (ValueError, KeyError, TypeError, AttributeError, binascii.Error):
            return 400, {"error": "expected {\"kind\", \"product_id\", \"device_name\", \"message\"}"}
        return device_message.publish(topic, message)

"""Time service: answers devices' time requests over MQTT.

Request, on "$sys/operation/<product id>/<device name>":
  {"type":"get","resource":["time"]}
Reply, on "$sys/operation/result/<product id>/<device name>":
  {"type":"get","time": <s>,"ntptime1": <ms received>,"ntptime2": <ms sent>}
Server times are the simulator's wall clock plus a settable offset, so tests
can run a server clock that is deliberately wrong by hours.

Test controls:
  POST /_test/time        {"offset_ms": n, "delay_ms": n, "mode": "full"|"time_only"|"silent",
                           "raw": text|null}
                          (members optional; delay_ms holds the reply back; raw, until
                          cleared with null, is sent verbatim as every reply, for
                          values JSON encoders refuse to write such as 1e309)
  GET  /_test/time        {"requests": n, "replies": n, "last_reply": {...}, ...settings}
  POST /_test/time/reset  default settings, counters to 0
"""

import json
import threading
import time

import device_message
from controlled import ControlledService
from mqtt_link import LINK

_REQUEST = "$sys/operation/+/+"


class TimeService(ControlledService):
    name = "time"

    def reset(self):
        self.offset_ms = 0
        self.delay_ms = 0
        self.mode = "full"
        self.raw = None
        self.requests = 0
        self.replies = 0
        self.last_reply = None

    def state(self):
        return {"requests": self.requests, "replies": self.replies, "last_reply": self.last_reply,
                "offset_ms": self.offset_ms, "delay_ms": self.delay_ms, "mode": self.mode, "raw": self.raw}

    def register(self, public, control):
        super().register(public, control)
        control.add("POST", "/_test/time", self.configure)
        LINK.subscribe(_REQUEST, self.on_request)

    def now_ms(self):
        return int(time.time() * 1000) + self.offset_ms

    def on_request(self, topic, payload):
        parts = topic.split("/")
        if len(parts) != 4:
            return
        _, body = device_message.decode(topic, payload)
        if not isinstance(body, dict) or body.get("type") != "get" or "time" not in (body.get("resource") or []):
            return
        with self.lock:
            self.requests += 1
            received, delay, mode, raw = self.now_ms(), self.delay_ms, self.mode, self.raw
        if mode == "silent":
            return
        reply_topic = "$sys/operation/result/%s/%s" % (parts[2], parts[3])
        # A delayed reply is sent from its own thread so that other requests
        # keep being answered.
        threading.Thread(target=self._reply, args=(reply_topic, received, delay, mode, raw), daemon=True).start()

    def _reply(self, topic, received, delay_ms, mode, raw):
        if delay_ms > 0:
            time.sleep(delay_ms / 1000.0)
        with self.lock:
            sent = self.now_ms()
        if mode == "time_only":
            reply = {"type": "get", "time": sent // 1000}
        else:
            reply = {"type": "get", "time": sent // 1000, "ntptime1": received, "ntptime2": sent}
        text = raw if raw is not None else json.dumps(reply, separators=(",", ":"))
        if LINK.publish(topic, text):
            with self.lock:
                self.replies += 1
                self.last_reply = reply

    def configure(self, request):
        try:
            body = request.json()
            with self.lock:
                self.offset_ms = int(body.get("offset_ms", self.offset_ms))
                self.delay_ms = int(body.get("delay_ms", self.delay_ms))
                mode = body.get("mode", self.mode)
                if mode not in ("full", "time_only", "silent"):
                    raise ValueError(mode)
                self.mode = mode
                if "raw" in body:
                    raw = body["raw"]
                    if raw is not None and not isinstance(raw, str):
                        raise ValueError("raw")
                    self.raw = raw
        except (ValueError, TypeError, AttributeError) as e:
            return 400, {"error": "bad settings: %s" % e}
        return self.get_state(request)

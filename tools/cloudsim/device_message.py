"""Helpers of the services that record what devices send over MQTT and
publish test messages to them."""

import json

from controlled import ControlledService
from mqtt_link import LINK


def decode(topic, payload):
    """(record, body): the record kept for a device message ({"topic",
    "body"} for JSON, else {"topic", "raw"}) and its parsed body or None."""
    try:
        body = json.loads(payload.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return {"topic": topic, "raw": payload.decode("latin-1")}, None
    return {"topic": topic, "body": body}, body


def compact(value):
    """A message as sent: text and bytes as they are, anything else as compact
    JSON."""
    return value if isinstance(value, (str, bytes)) else json.dumps(value, separators=(",", ":"))


def publish(topic, message):
    """Publishes message with QoS 1; (status, answer) for a test control."""
    if not LINK.publish(topic, compact(message), qos=1):
        return 503, {"error": "broker link down"}
    return 200, {"topic": topic}


class DeviceService(ControlledService):
    """A service that records every message devices send on its up topics
    ("<prefix>/up/<kind>/<product id>/<device name>"), in order, and answers
    some of them; its state is {"messages": [{"topic", "body"|"raw"}...]}.

    A subclass sets `up` (its topic filters) and defines answer(kind,
    product_id, device_name, body), called on the broker link's thread with
    each message whose body is a JSON object.
    """

    up = ()

    def reset(self):
        self.messages = []

    def state(self):
        return {"messages": list(self.messages)}

    def register(self, public, control):
        super().register(public, control)
        for topic_filter in self.up:
            LINK.subscribe(topic_filter, self.on_message)

    def on_message(self, topic, payload):
        parts = topic.split("/")
        if len(parts) != 5:
            return
        record, body = decode(topic, payload)
        with self.lock:
            self.messages.append(record)
        if isinstance(body, dict):
            self.answer(parts[2], parts[3], parts[4], body)

"""Helpers of the services that record what devices send over MQTT and
publish test messages to them."""

import json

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

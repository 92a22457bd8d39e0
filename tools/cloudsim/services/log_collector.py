"""Log collection service: receives the SDK's batched log uploads.

POST /collect with a JSON body
  {"topic": "sdk-<16 hex>", "host": "127.0.0.1",
   "data": [{"timestamp": <ms>, "message": "...",
             "fields": {"fileName": "file:line", "funcName": "...",
                        "level": "A|I|W|E|UNKNOWN", "eventType": n,
                        "errorCode": n, "costTime": n, "extraFlag": n,
                        "productId": "...", "deviceId": "...",
                        "sdkVersion": "..."}}, ...]}
answers 200 and keeps the batch. A body that is not of this shape answers 400.

Test controls (services/collector.py) under /_test/logs; what arrived is
under "batches", and "tls_failures" counts failed TLS handshakes.
"""

import re

from services.collector import Collector

_TOPIC = re.compile(r"^sdk-[0-9a-f]{16}$")
_FIELDS = {
    "fileName": str, "funcName": str, "level": str, "eventType": int, "errorCode": int,
    "costTime": int, "extraFlag": int, "productId": str, "deviceId": str, "sdkVersion": str,
}


def _problem(body):
    """Why the upload body is malformed, or None when it is well-formed."""
    if not isinstance(body, dict):
        return "body is not an object"
    if not isinstance(body.get("topic"), str) or not _TOPIC.match(body["topic"]):
        return "bad topic"
    if not isinstance(body.get("host"), str):
        return "bad host"
    data = body.get("data")
    if not isinstance(data, list) or not data:
        return "data is not a non-empty array"
    for item in data:
        if not isinstance(item, dict) or not isinstance(item.get("timestamp"), int) \
                or not isinstance(item.get("message"), str) or not isinstance(item.get("fields"), dict):
            return "bad item"
        for name, kind in _FIELDS.items():
            if not isinstance(item["fields"].get(name), kind):
                return "bad field " + name
    return None


class LogCollector(Collector):
    path, name, kept = "/collect", "logs", "batches"

    def reset(self):
        super().reset()
        if self.router:
            self.router.tls_failures = 0

    def state(self):
        return dict(super().state(), tls_failures=self.router.tls_failures if self.router else 0)

    def decode(self, request):
        try:
            body = request.json()
        except ValueError as e:
            return None, ("not JSON: %s" % e, request.body.decode("utf-8", "replace"))
        problem = _problem(body)
        return (None, (problem, body)) if problem else (body, None)

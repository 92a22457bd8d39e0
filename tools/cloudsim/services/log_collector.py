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

Test controls:
  GET  /_test/logs        {"batches": [...], "failed": n, "rejected": [...],
                           "tls_failures": n}
  POST /_test/logs/fail   {"status": 500} answers that status from now on
                          (without keeping the batch); 0 or 200 switches back
  POST /_test/logs/reset  forgets everything and stops failing
"""

import re
import threading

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


class LogCollector:
    def __init__(self):
        self.lock = threading.Lock()
        self.router = None
        self.reset()

    def reset(self):
        self.batches = []
        self.rejected = []
        self.failed = 0
        self.fail_status = 0

    def register(self, public, control):
        self.router = public
        public.add("POST", "/collect", self.collect)
        control.add("GET", "/_test/logs", self.get_logs)
        control.add("POST", "/_test/logs/fail", self.set_fail)
        control.add("POST", "/_test/logs/reset", self.do_reset)

    def collect(self, request):
        with self.lock:
            if self.fail_status:
                self.failed += 1
                return self.fail_status, {"error": "collector failing on request"}
        try:
            body = request.json()
        except ValueError as e:
            problem, body = "not JSON: %s" % e, request.body.decode("utf-8", "replace")
        else:
            problem = _problem(body)
        with self.lock:
            if problem:
                self.rejected.append({"problem": problem, "body": body})
                return 400, {"error": problem}
            self.batches.append(body)
        return 200, {"code": 0}

    def get_logs(self, request):
        with self.lock:
            return 200, {"batches": self.batches, "failed": self.failed, "rejected": self.rejected,
                         "tls_failures": self.router.tls_failures if self.router else 0}

    def set_fail(self, request):
        try:
            status = int(request.json().get("status", 0))
        except (ValueError, AttributeError):
            return 400, {"error": "expected {\"status\": n}"}
        with self.lock:
            self.fail_status = 0 if status in (0, 200) else status
        return 200, {"fail_status": self.fail_status}

    def do_reset(self, request):
        with self.lock:
            self.reset()
            if self.router:
                self.router.tls_failures = 0
        return 200, {}

"""What the upload collectors share: an HTTPS POST route that keeps each
well-formed upload, and test controls under /_test/<name> to read back what
arrived, to fail on request and to forget everything.

  GET  /_test/<name>        {<kept>: [...], "failed": n, "rejected": [...]}
  POST /_test/<name>/fail   {"status": 500} answers that status from now on
                            (without keeping the upload); 0 or 200 switches back
  POST /_test/<name>/reset  forgets everything and stops failing

A subclass sets `path`, `name` and `kept`, and defines decode(request),
returning (upload, None) or (None, (problem, body to show)).
"""

from controlled import ControlledService


class Collector(ControlledService):
    path = kept = None
    failing_text = "collector failing on request"

    def __init__(self):
        self.router = None
        super().__init__()

    def reset(self):
        self.uploads = []
        self.rejected = []
        self.failed = 0
        self.fail_status = 0

    def state(self):
        return {self.kept: self.uploads, "failed": self.failed, "rejected": self.rejected}

    def register(self, public, control):
        super().register(public, control)
        self.router = public
        public.add("POST", self.path, self.collect)
        control.add("POST", "/_test/%s/fail" % self.name, self.set_fail)

    def collect(self, request):
        with self.lock:
            if self.fail_status:
                self.failed += 1
                return self.fail_status, {"error": self.failing_text}
        upload, rejected = self.decode(request)
        with self.lock:
            if rejected:
                problem, body = rejected
                self.rejected.append({"problem": problem, "body": body})
                return 400, {"error": problem}
            self.uploads.append(upload)
        return 200, {"code": 0}

    def set_fail(self, request):
        try:
            status = int(request.json().get("status", 0))
        except (ValueError, AttributeError):
            return 400, {"error": "expected {\"status\": n}"}
        with self.lock:
            self.fail_status = 0 if status in (0, 200) else status
        return 200, {"fail_status": self.fail_status}

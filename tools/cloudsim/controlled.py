"""Base of the services whose settings and records a test reads back and
clears, under /_test/<name>:

  GET  /_test/<name>        state()
  POST /_test/<name>/reset  back to the defaults, nothing recorded

A subclass sets `name`, defines reset() (which also sets the defaults at
construction) and state(), both called under `lock`, and adds its other
routes by extending register().
"""

import threading


class ControlledService:
    name = None

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def register(self, public, control):
        control.add("GET", "/_test/" + self.name, self.get_state)
        control.add("POST", "/_test/%s/reset" % self.name, self.do_reset)

    def get_state(self, request):
        with self.lock:
            return 200, self.state()

    def do_reset(self, request):
        with self.lock:
            self.reset()
        return 200, {}

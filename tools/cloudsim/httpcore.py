"""HTTP(S) plumbing of the cloud simulator: a route table and a threaded
HTTP/1.1 server that hands each request to the route's handler.

A handler takes a Request and returns (status, body) or (status, body,
headers); body is bytes, str, or any JSON-serialisable value (sent as JSON).
"""

import json
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Request:
    def __init__(self, method, target, headers, body):
        parts = urlsplit(target)
        self.method = method
        self.path = parts.path
        self.query = {k: v[-1] for k, v in parse_qs(parts.query).items()}
        self.headers = headers
        self.body = body

    def json(self):
        """The body as JSON; raises ValueError when it is not."""
        return json.loads(self.body.decode("utf-8"))


class Router:
    def __init__(self):
        self.routes = {}
        self.tls_failures = 0
        self.lock = threading.Lock()

    def add(self, method, path, handler):
        self.routes[(method, path)] = handler

    def include(self, other):
        for key, handler in other.routes.items():
            self.routes.setdefault(key, handler)

    def dispatch(self, request):
        handler = self.routes.get((request.method, request.path))
        if handler is None:
            return 404, {"error": "no such route", "path": request.path}
        return handler(request)


def _encode(body):
    if isinstance(body, bytes):
        return body, "application/octet-stream"
    if isinstance(body, str):
        return body.encode("utf-8"), "text/plain; charset=utf-8"
    return json.dumps(body).encode("utf-8"), "application/json"


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloudsim"

    def setup(self):
        self.request.settimeout(30)
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                with self.server.router.lock:
                    self.server.router.tls_failures += 1
                raise
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        request = Request(self.command, self.path, self.headers, self._read_body())
        result = self.server.router.dispatch(request)
        status, body = result[0], result[1]
        extra = result[2] if len(result) > 2 else {}
        data, content_type = _encode(body)
        self.send_response(status)
        self.send_header("Content-Type", extra.pop("Content-Type", content_type))
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def start_server(router, port=0, cert=None, key=None, verbose=False):
    """Starts a server on 127.0.0.1 in a background thread and returns it."""
    server = _Server(("127.0.0.1", port), _Handler)
    server.router = router
    server.verbose = verbose
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        # The handshake runs in the request's thread (see _Handler.setup), so
        # a stalled client cannot block the accepting thread.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

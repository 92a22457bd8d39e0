"""Cloud storage service: plans, upload credentials and reports of cloud
recording over MQTT, and the object store's signature check.

Device requests, QoS 1 on "$camstream/up/service/<p>/<d>"; replies and pushes
on "$camstream/down/service/<p>/<d>", replies echoing "clientToken":
  "getVodCloudStorageStatus"  -> "params": {"data": [plan per channel]}
  "createVodUpload"           -> "params": {"data": [{"channelId": c,
                                 "credentials": [one per requested bucket]}]}
  "vodEventReport", "vodCloudStorageReport"  -> recorded, answered with "code"
Each credential is issued fresh: "secretId", "secretKey", "token",
"secretType" (0 media, 1 event pictures, 2 pictures), "mediaStoragePath" or
"imageStoragePath", "storageDomain" (the object store), "expiredTime"
(seconds), "sessionKey" and "thumbnailExpireTag".

Object store: nginx (WebDAV PUT) asks GET/POST /vault/verify (on the plain
control port) before every upload, with the original request's headers plus
X-Original-URI and X-Original-Method. The check recomputes the request
signature of the "Authorization" header from what it sees:
  key time   "<start>;<end>" (q-key-time), seconds
  sign key   hex HMAC-SHA1(secret key, key time)
  headers    q-header-list names (lower case), "name=" + percent-encoded value,
             joined with "&" in list order
  http text  "put\\n<path>\\n\\n<headers>\\n"
  to sign    "sha1\\n<key time>\\nhex SHA-1(http text)\\n"
  signature  hex HMAC-SHA1(sign key, to sign)
and answers 200, or 403 when the key id is unknown, the signature, token or
key time does not match, the key time has passed, or the path lies outside
the bucket's storage path.

Fault controls sit between the device and nginx: a TCP relay that can cut
the connection (reset) after some bytes or read slowly; statuses are forced
through the check. The "random" mode does both by chance, per upload (every
upload has its own connection).

Test controls:
  POST /_test/storage        any of
        "plans": [{"channelId", "status", "type", "imageStatus"}...]
        "codes": {"<method>": n|null}   reply code (null: no "code" member)
        "silent": ["<method>"...]       methods left unanswered
        "delay_ms": {"<method>": n}     answer after a delay
        "expire_s": n                   credential lifetime (default 3600)
        "thumbnail_expire_tag": any     the credentials' "thumbnailExpireTag"
        "session_key": text             (default: fresh per credential)
        "omit": ["<member>"...]         credential members left out
  POST /_test/storage/vault  {"upstream": "127.0.0.1:<nginx https port>",
                              "direct": false}
                             starts the relay; "storageDomain" becomes the
                             relay (or nginx itself when direct)
  POST /_test/storage/fault  {"mode": "none"|"status"|"reset"|"slow",
                              "status": n, "after_bytes": n, "bytes_per_s": n}
                             or {"mode": "random", "status": n,
                              "status_rate": p, "reset_rate": p,
                              "reset_max_bytes": n}: each check answers
                              the status with probability status_rate, each
                              connection is reset with probability
                              reset_rate after 0 to reset_max_bytes (default
                              65536) bytes from the device
  POST /_test/storage/push   {"product_id", "device_name", "params": {...}}
                             or {"product_id", "device_name", "message": {...}|"raw"}
  POST /_test/storage/credential  {"type": 0|1|2, "product_id", "device_name",
                             "channel_id"} issues one credential (for tools)
  GET  /_test/storage        {"messages": [...], "verified": [...],
                              "faults": {"connections", "resets", "forced"}}
  POST /_test/storage/reset  defaults, nothing recorded (the relay stays)
"""

import hashlib
import hmac
import os
import random
import secrets
import socket
import struct
import threading
import time
from urllib.parse import quote

import device_message
from mqtt_link import LINK

_UP = "$camstream/up/service/+/+"
_SAFE = "-._~"


def _down_topic(product_id, device_name):
    return "$camstream/down/service/%s/%s" % (product_id, device_name)


def _hmac_sha1_hex(key, text):
    return hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha1).hexdigest()


def expected_signature(secret_key, key_time, path, headers):
    """The request signature for path and the signed (name, value) pairs."""
    sign_key = _hmac_sha1_hex(secret_key, key_time)
    header_text = "&".join("%s=%s" % (n, quote(v, safe=_SAFE)) for n, v in headers)
    http_text = "put\n%s\n\n%s\n" % (path, header_text)
    to_sign = "sha1\n%s\n%s\n" % (key_time, hashlib.sha1(http_text.encode("utf-8")).hexdigest())
    return _hmac_sha1_hex(sign_key, to_sign)


class _Relay:
    """TCP relay from a loopback port to nginx, with the fault modes."""

    def __init__(self, upstream, faults, counts):
        host, port = upstream.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.faults = faults
        self.counts = counts  # count(name): connections and resets applied
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            server = socket.create_connection(self.upstream, timeout=10)
        except OSError:
            client.close()
            return
        # The time-out bounds the connect only: nginx stays silent for as
        # long as a chunked upload lasts, which a read time-out would cut.
        server.settimeout(None)
        mode = dict(self.faults())
        self.counts("connections")
        if mode.get("mode") == "random":
            reset = random.random() < float(mode.get("reset_rate", 0))
            mode = {"mode": "reset", "after_bytes": random.randint(0, int(mode.get("reset_max_bytes", 65536)))} \
                if reset else {"mode": "none"}
        threading.Thread(target=self._pipe, args=(server, client, None), daemon=True).start()
        self._pipe(client, server, mode)

    @staticmethod
    def _reset(*socks):
        for s in socks:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass

    def _pipe(self, src, dst, mode):
        """Copies src to dst; the device-to-nginx direction applies the fault."""
        total = 0
        try:
            while True:
                data = src.recv(4096 if mode and mode.get("mode") == "slow" else 65536)
                if not data:
                    break
                if mode and mode.get("mode") == "reset":
                    limit = int(mode.get("after_bytes", 0))
                    if total + len(data) > limit:
                        dst.sendall(data[: max(0, limit - total)])
                        self._reset(src, dst)
                        self.counts("resets")
                        return
                dst.sendall(data)
                total += len(data)
                if mode and mode.get("mode") == "slow":
                    time.sleep(len(data) / float(mode.get("bytes_per_s", 65536)))
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class StorageService:
    def __init__(self):
        self.lock = threading.Lock()
        self.relay = None
        self.upstream = ""
        self.direct = False
        self.reset()

    def reset(self):
        self.plans = [{"channelId": 0, "status": 1, "type": 1, "imageStatus": 1}]
        self.codes = {}
        self.silent = set()
        self.delay_ms = {}
        self.expire_s = 3600
        self.thumbnail_expire_tag = {"key": "expire", "value": "7 days"}
        self.session_key = None
        self.omit = set()
        self.fault = {"mode": "none"}
        self.messages = []
        self.verified = []
        self.fault_counts = {"connections": 0, "resets": 0, "forced": 0}
        self.credentials = {}  # secretId -> {"key", "token", "path", "expire"}

    def register(self, public, control):
        control.add("POST", "/_test/storage", self.configure)
        control.add("GET", "/_test/storage", self.get_state)
        control.add("POST", "/_test/storage/reset", self.do_reset)
        control.add("POST", "/_test/storage/vault", self.set_vault)
        control.add("POST", "/_test/storage/fault", self.set_fault)
        control.add("POST", "/_test/storage/push", self.push)
        control.add("POST", "/_test/storage/credential", self.issue)
        control.add("GET", "/vault/verify", self.verify)
        control.add("POST", "/vault/verify", self.verify)
        LINK.subscribe(_UP, self.on_message)

    # ---- MQTT side ----

    def on_message(self, topic, payload):
        parts = topic.split("/")
        if len(parts) != 5:
            return
        product_id, device_name = parts[3], parts[4]
        record, body = device_message.decode(topic, payload)
        with self.lock:
            self.messages.append(record)
        if not isinstance(body, dict):
            return
        method = body.get("method")
        with self.lock:
            if method in self.silent:
                return
            code = self.codes.get(method, 0)
            delay = self.delay_ms.get(method, 0)
        reply = {"method": method + "_reply" if isinstance(method, str) else "reply",
                 "clientToken": body.get("clientToken", "")}
        if code is not None:
            reply["code"] = code
        if method == "getVodCloudStorageStatus":
            with self.lock:
                reply["params"] = {"data": list(self.plans)}
        elif method == "createVodUpload":
            params = body.get("params") or {}
            channel = (params.get("channelIds") or [0])[0]
            option = int(params.get("uploadOption", 0))
            creds = [self._credential(t, product_id, device_name, channel) for t, bit in ((0, 1), (1, 2), (2, 4))
                     if option & bit]
            reply["params"] = {"data": [{"channelId": channel, "credentials": creds}]}
        topic = _down_topic(product_id, device_name)
        if delay:
            threading.Timer(delay / 1000.0, device_message.publish, args=(topic, reply)).start()
        else:
            device_message.publish(topic, reply)

    def _credential(self, secret_type, product_id, device_name, channel):
        """Issues one fresh credential; remembered for the signature check."""
        secret_id = "AKID" + secrets.token_hex(12)
        key = secrets.token_urlsafe(24)
        token = secrets.token_urlsafe(96)
        session = secrets.token_hex(16)
        folder = "/%s/%s/ch%s/" % (product_id, device_name, channel)
        with self.lock:
            expire = int(time.time()) + int(self.expire_s)
            session = self.session_key if self.session_key is not None else session
            tag = self.thumbnail_expire_tag
            omit = set(self.omit)
            domain = self._domain()
            if secret_type == 0:
                path = "/media" + folder + "%s.m3u8" % session
                prefix = "/media" + folder
            else:
                path = prefix = ("/events" if secret_type == 1 else "/pictures") + folder
            self.credentials[secret_id] = {"key": key, "token": token, "prefix": prefix, "expire": expire}
        cred = {
            "secretType": secret_type,
            "secretId": secret_id,
            "secretKey": key,
            "token": token,
            "storageDomain": domain,
            "expiredTime": expire,
            "sessionKey": session,
            "thumbnailExpireTag": tag,
            ("mediaStoragePath" if secret_type == 0 else "imageStoragePath"): path,
        }
        for member in omit:
            cred.pop(member, None)
        return cred

    def _domain(self):
        if self.direct or not self.relay:
            return self.upstream
        return "127.0.0.1:%d" % self.relay.port

    # ---- object store check ----

    def verify(self, request):
        with self.lock:
            fault = dict(self.fault)
        status, reason = self._check(request)
        if status == 200 and (fault.get("mode") == "status" or (
                fault.get("mode") == "random" and random.random() < float(fault.get("status_rate", 0)))):
            status, reason = int(fault.get("status", 500)), "forced"
            self._count("forced")
        names = [n for n in self._fields(request).get("q-header-list", "").split(";") if n]
        with self.lock:
            self.verified.append({"uri": request.headers.get("X-Original-URI", ""), "status": status,
                                  "reason": reason, "signed": names})
        return status, {"reason": reason}

    @staticmethod
    def _fields(request):
        fields = {}
        for part in request.headers.get("Authorization", "").split("&"):
            name, _, value = part.partition("=")
            fields[name] = value
        return fields

    def _check(self, request):
        if request.headers.get("X-Original-Method", "PUT") != "PUT":
            return 403, "method"
        fields = self._fields(request)
        if fields.get("q-sign-algorithm") != "sha1":
            return 403, "algorithm"
        with self.lock:
            cred = self.credentials.get(fields.get("q-ak", ""))
        if not cred:
            return 403, "unknown key id"
        key_time = fields.get("q-key-time", "")
        if fields.get("q-sign-time") != key_time:
            return 403, "sign time"
        try:
            start, end = (int(x) for x in key_time.split(";"))
        except ValueError:
            return 403, "key time"
        now = time.time()
        if not (start - 300 <= now <= end):
            return 403, "key time expired"
        if now > cred["expire"]:
            return 403, "credential expired"
        uri = request.headers.get("X-Original-URI", "")
        path = uri.split("?", 1)[0]
        if not path.startswith(cred["prefix"]) or ".." in path:
            return 403, "path outside bucket"
        names = [n for n in fields.get("q-header-list", "").split(";") if n]
        if "x-vault-security-token" not in names or "content-type" not in names:
            return 403, "header list"
        headers = [(n, request.headers.get(n, "")) for n in names]
        if request.headers.get("x-vault-security-token", "") != cred["token"]:
            return 403, "token"
        want = expected_signature(cred["key"], key_time, path, headers)
        if not hmac.compare_digest(want, fields.get("q-signature", "")):
            return 403, "signature"
        return 200, "ok"

    # ---- test controls ----

    def configure(self, request):
        try:
            body = request.json()
        except ValueError:
            return 400, {"error": "expected JSON"}
        if not isinstance(body, dict):
            return 400, {"error": "expected an object"}
        with self.lock:
            if "plans" in body:
                self.plans = list(body["plans"])
            if "codes" in body:
                self.codes.update(body["codes"])
            if "silent" in body:
                self.silent = set(body["silent"])
            if "delay_ms" in body:
                self.delay_ms.update(body["delay_ms"])
            if "expire_s" in body:
                self.expire_s = int(body["expire_s"])
            if "thumbnail_expire_tag" in body:
                self.thumbnail_expire_tag = body["thumbnail_expire_tag"]
            if "session_key" in body:
                self.session_key = body["session_key"]
            if "omit" in body:
                self.omit = set(body["omit"])
        return 200, {"ok": True}

    def set_vault(self, request):
        try:
            body = request.json()
            upstream = body["upstream"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"upstream\": \"host:port\"}"}
        with self.lock:
            if self.relay is None or self.upstream != upstream:
                self.relay = _Relay(upstream, self._current_fault, self._count)
            self.upstream = upstream
            self.direct = bool(body.get("direct", False))
            return 200, {"domain": self._domain(), "relay_port": self.relay.port}

    def _count(self, name):
        with self.lock:
            self.fault_counts[name] += 1

    def _current_fault(self):
        with self.lock:
            return dict(self.fault)

    def set_fault(self, request):
        try:
            body = request.json()
        except ValueError:
            return 400, {"error": "expected JSON"}
        if not isinstance(body, dict) or body.get("mode") not in ("none", "status", "reset", "slow", "random"):
            return 400, {"error": "mode: none, status, reset, slow or random"}
        with self.lock:
            self.fault = body
        return 200, {"ok": True}

    def push(self, request):
        try:
            body = request.json()
            topic = _down_topic(body["product_id"], body["device_name"])
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"product_id\", \"device_name\", ...}"}
        if "message" in body:
            message = body["message"]
        else:
            message = {"method": "cloudStorageChange", "clientToken": "push-" + secrets.token_hex(4),
                       "params": body.get("params", {})}
        return device_message.publish(topic, message)

    def issue(self, request):
        try:
            body = request.json()
            cred = self._credential(int(body.get("type", 0)), body["product_id"], body["device_name"],
                                    body.get("channel_id", 0))
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"product_id\", \"device_name\"}"}
        return 200, cred

    def get_state(self, request):
        with self.lock:
            return 200, {"messages": list(self.messages), "verified": list(self.verified),
                         "faults": dict(self.fault_counts)}

    def do_reset(self, request):
        with self.lock:
            self.reset()
        return 200, {"ok": True}

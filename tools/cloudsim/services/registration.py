"""Dynamic registration gateway: hands a device its device secret in exchange
for a request signed with the product secret.

POST /device/register with the JSON body {"ProductId": p, "DeviceName": d}
and the headers
  X-ZR-Algorithm  "HmacSha256"
  X-ZR-Timestamp  wall-clock seconds (accepted within 300 s of ours)
  X-ZR-Nonce      decimal unsigned 64-bit value, never seen before
  X-ZR-Signature  Base64(HMAC-SHA256(product secret,
                    "POST\\n<Host>\\n/device/register\\n\\nHmacSha256\\n"
                    "<timestamp>\\n<nonce>\\n<lower-case hex SHA-256 of the body>"))
Each check is made on its own; a failed one answers 200 with
  {"Response": {"Error": {"Code": "...", "Message": "..."}, "RequestId": "..."}}.
Success answers {"Response": {"Payload": "<Base64>", "RequestId": "..."}} where
the payload is AES-128-CBC (key: first 16 bytes of the product secret, IV: the
configured one, PKCS#7 padding) of {"encryptionType": 2, "psk": "<device secret>"}.
Encryption runs through the openssl command-line tool.

Test controls:
  GET  /_test/register          {"requests": [...], "registered": {"<pid>/<name>": secret}}
  POST /_test/register/config   any of
         "products": {"<pid>": "<product secret>"}  (replaces the list)
         "iv": 32 hex digits
         "device_secret": text handed out (default: Base64 of 16 random bytes)
         "error": {"code": "...", "message": "...", "top_level": false}
         "status": n          answer this HTTP status (e.g. 404) with no payload
         "payload": text      hand out this Payload as is
         "body": text         answer 200 with exactly this body instead
         "payload_length": n  hand out n random bytes as the payload
         "encryption_type": n inner encryptionType (default 2)
         "bad_padding": true  pad with spaces instead of PKCS#7
         "hold": true         keep each request waiting (at most 20 s) until
                              POST /_test/register/release
  POST /_test/register/release  lets held requests go on (and stops holding)
  POST /_test/register/reset    back to the defaults, forgets requests
"""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import threading
import time
import uuid

from controlled import ControlledService

_PATH = "/device/register"
_WINDOW_S = 300


def _aes_cbc(key, iv, data, pad=True):
    """AES-128-CBC encryption of data with the openssl tool."""
    cmd = ["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if not pad:
        cmd.append("-nopad")
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


class Registration(ControlledService):
    name = "register"

    def __init__(self):
        self.released = threading.Event()
        super().__init__()

    def reset(self):
        self.products = {"PTEST01": "product-secret-0123456789"}
        iv = os.environ.get("ZR_IOT_DYNREG_IV") or "00" * 16
        self.iv = bytes.fromhex(iv)
        self.device_secret = None
        self.error = None
        self.status = 0
        self.payload = None
        self.body = None
        self.payload_length = None
        self.encryption_type = 2
        self.bad_padding = False
        self.released.set()
        self.nonces = set()
        self.requests = []
        self.registered = {}

    def state(self):
        return {"requests": self.requests, "registered": self.registered}

    def register(self, public, control):
        super().register(public, control)
        public.add("POST", _PATH, self.handle)
        control.add("POST", "/_test/register/config", self.set_config)
        control.add("POST", "/_test/register/release", self.do_release)

    # ---- the gateway ----

    def _reject(self, record, code, message, top_level=False):
        record["verdict"] = code
        error = {"Code": code, "Message": message}
        body = {"Error": error} if top_level else {"Response": {"Error": error, "RequestId": str(uuid.uuid4())}}
        return 200, body

    def _check(self, request, record):
        """None when the request is sound, else the (code, message) of the first failed check."""
        h = request.headers
        if h.get("X-ZR-Algorithm") != "HmacSha256":
            return "AuthFailure.InvalidAlgorithm", "unsupported algorithm"
        try:
            body = request.json()
            product_id, device_name = body["ProductId"], body["DeviceName"]
        except (ValueError, KeyError, TypeError):
            return "InvalidParameter.Body", "body is not {ProductId, DeviceName}"
        if not isinstance(product_id, str) or not isinstance(device_name, str) or not device_name:
            return "InvalidParameter.Body", "bad ProductId or DeviceName"
        record["product_id"], record["device_name"] = product_id, device_name
        secret = self.products.get(product_id)
        if secret is None:
            return "ResourceNotFound.Product", "product does not exist"
        timestamp, nonce, signature = h.get("X-ZR-Timestamp", ""), h.get("X-ZR-Nonce", ""), h.get("X-ZR-Signature", "")
        if not timestamp.isdigit() or abs(int(timestamp) - int(time.time())) > _WINDOW_S:
            return "AuthFailure.TimestampExpired", "timestamp outside the window"
        if not nonce.isdigit() or int(nonce) >= 1 << 64:
            return "AuthFailure.InvalidNonce", "nonce is not an unsigned 64-bit number"
        if nonce in self.nonces:
            return "AuthFailure.NonceReused", "nonce already used"
        body_hash = hashlib.sha256(request.body).hexdigest()
        source = "\n".join(["POST", h.get("Host", ""), _PATH, "", "HmacSha256", timestamp, nonce, body_hash])
        expected = base64.b64encode(hmac.new(secret.encode(), source.encode(), hashlib.sha256).digest()).decode()
        if not hmac.compare_digest(expected, signature):
            return "AuthFailure.SignatureFailure", "signature mismatch"
        self.nonces.add(nonce)
        return None

    def handle(self, request):
        self.released.wait(20)
        with self.lock:
            record = {"headers": {k: v for k, v in request.headers.items()},
                      "body": request.body.decode("utf-8", "replace"), "verdict": None}
            self.requests.append(record)
            problem = self._check(request, record)
            if problem:
                return self._reject(record, *problem)
            if self.status:
                record["verdict"] = "status %d" % self.status
                return self.status, {"error": "configured status"}
            if self.body is not None:
                record["verdict"] = "configured body"
                return 200, self.body.encode("utf-8"), {"Content-Type": "application/json"}
            if self.error:
                return self._reject(record, self.error.get("code", "InternalError"),
                                    self.error.get("message", "configured error"),
                                    bool(self.error.get("top_level")))
            record["verdict"] = "ok"
            key = self.products[record["product_id"]].encode()[:16]
            if self.payload is not None:
                payload = self.payload
            elif self.payload_length is not None:
                payload = base64.b64encode(os.urandom(self.payload_length)).decode()
            else:
                secret = self.device_secret or base64.b64encode(os.urandom(16)).decode()
                plain = json.dumps({"encryptionType": self.encryption_type, "psk": secret}).encode()
                if self.bad_padding:
                    # Pad with spaces: the last byte (0x20) is no valid padding length.
                    plain += b" " * (16 - len(plain) % 16)
                    cipher = _aes_cbc(key, self.iv, plain, pad=False)
                else:
                    cipher = _aes_cbc(key, self.iv, plain)
                payload = base64.b64encode(cipher).decode()
                self.registered[record["product_id"] + "/" + record["device_name"]] = secret
            return 200, {"Response": {"Payload": payload, "RequestId": str(uuid.uuid4())}}

    # ---- test controls ----

    def set_config(self, request):
        try:
            cfg = request.json()
            with self.lock:
                if "products" in cfg:
                    self.products = dict(cfg["products"])
                if cfg.get("hold"):
                    self.released.clear()
                if "iv" in cfg:
                    iv = bytes.fromhex(cfg["iv"])
                    if len(iv) != 16:
                        raise ValueError("iv must be 16 bytes")
                    self.iv = iv
                for name in ("device_secret", "error", "status", "payload", "body", "payload_length",
                             "encryption_type", "bad_padding"):
                    if name in cfg:
                        setattr(self, name, cfg[name])
        except (ValueError, TypeError, AttributeError) as e:
            return 400, {"error": str(e)}
        return 200, {}

    def do_release(self, request):
        self.released.set()
        return 200, {}

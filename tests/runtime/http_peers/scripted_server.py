#!/usr/bin/python3
"""Scripted HTTP/1.1 peer for the HTTP client tests.

Serves the replies a well-behaved server such as nginx will not produce:
oversized header lines, repeated Set-Cookie headers, bodies until close,
broken chunk framing, early closes and peers that stall. The request path
selects the behaviour. Listens on 127.0.0.1 on a free port (or --port) and
prints "PORT <n>" on standard output once it accepts connections. With
--cert/--key it speaks TLS.

Paths:
  /, /echo[...]     200, body = the raw request bytes received (head and body,
                    chunked framing included)
  /no-read          peeks at the request line, then neither reads nor answers (plain only)
  /refuse/<code>/<n> reads the request head and n bytes after it, answers that
                    status with the body "refused" and then reads nothing more,
                    keeping the connection open (plain only)
  /long-header/<n>  200 with one header line of exactly n bytes
  /cookies          200 with two Set-Cookie headers
  /until-close      200 with a body delimited by closing the connection (over TLS
                    the connection is cut without close-notify)
  /until-close-notify the same, with a TLS close-notify before the close
  /bad-chunk        chunked body with a broken chunk delimiter
  /early-close      announces 100 bytes, sends 10, closes
  /stall            reads the request and sends nothing until the client closes
  /stall-body       sends the head and 5 of 10 body bytes, then stalls
  /bytes/<n>        200 with n bytes (a repeating pattern), Content-Length
  /chunked-bytes/<n> the same n bytes in chunked encoding (1000-byte chunks)
  /connections      200, body = number of connections accepted before this one
  /status/<code>    that status with an empty body
  /interim-flood    interim "100 Continue" answers without end, until the client closes
"""
import argparse
import socket
import ssl
import sys
import threading
import time

connections = 0
lock = threading.Lock()


def pattern(n):
    unit = bytes(range(256))
    return (unit * (n // 256 + 1))[:n]


def chunked_complete(raw):
    """True once raw holds a whole chunked body (last chunk and blank line)."""
    at = 0
    while True:
        end = raw.find(b"\r\n", at)
        if end < 0:
            return False
        size = int(raw[at:end].split(b";")[0], 16)
        at = end + 2
        if size == 0:
            return raw.find(b"\r\n\r\n", at - 2) >= 0
        at += size + 2
        if at > len(raw):
            return False


def read_request(conn):
    """Returns (head bytes, raw body bytes) or None when the peer closed early."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            return None
        data += part
    head, rest = data.split(b"\r\n\r\n", 1)
    head += b"\r\n\r\n"
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    body = rest
    if "content-length" in fields:
        want = int(fields["content-length"])
        while len(body) < want:
            part = conn.recv(65536)
            if not part:
                return None
            body += part
    elif "chunked" in fields.get("transfer-encoding", "").lower():
        while not chunked_complete(body):
            part = conn.recv(65536)
            if not part:
                return None
            body += part
    return head, body


def peek_path(conn):
    """The request path, read without consuming the request."""
    data = b""
    while b"\r\n" not in data:
        data = conn.recv(65536, socket.MSG_PEEK)
        if not data:
            return ""
        if b"\r\n" not in data:
            time.sleep(0.01)
    return data.split(b" ", 2)[1].decode("latin-1")


def refuse(conn, code, after):
    """Answers before the request body is complete, as a server refusing an
    upload does, and then stops reading while the connection stays open."""
    data = b""
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < after:
        part = conn.recv(65536)
        if not part:
            return
        data += part
    conn.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 7\r\n\r\nrefused" % code)
    time.sleep(120)  # the test kills the server long before


def respond(conn, path, request, count):
    if path == "/" or path.startswith("/echo"):
        payload = request[0] + request[1]
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(payload) + payload)
    elif path.startswith("/long-header/"):
        n = int(path.rsplit("/", 1)[1])
        line = b"X-Long: " + b"a" * (n - len(b"X-Long: "))
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + line + b"\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/cookies":
        conn.sendall(b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nContent-Type: text/plain\r\n"
                     b"Set-Cookie: b=2\r\nContent-Length: 2\r\n\r\nok")
    elif path in ("/until-close", "/until-close-notify"):
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        for i in range(100):
            conn.sendall(b"line %03d\n" % i)
        if path == "/until-close-notify" and isinstance(conn, ssl.SSLSocket):
            conn.unwrap()
    elif path == "/bad-chunk":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n")
    elif path == "/early-close":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
    elif path == "/stall":
        while conn.recv(4096):
            pass
    elif path == "/stall-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234")
        while conn.recv(4096):
            pass
    elif path.startswith("/bytes/"):
        body = pattern(int(path.rsplit("/", 1)[1]))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif path.startswith("/chunked-bytes/"):
        body = pattern(int(path.rsplit("/", 1)[1]))
        out = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
        for at in range(0, len(body), 1000):
            part = body[at:at + 1000]
            out.append(b"%x\r\n" % len(part) + part + b"\r\n")
        out.append(b"0\r\n\r\n")
        conn.sendall(b"".join(out))
    elif path == "/connections":
        text = str(count).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
    elif path == "/interim-flood":
        while True:
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            time.sleep(0.001)
    elif path.startswith("/status/"):
        code = int(path.rsplit("/", 1)[1])
        conn.sendall(b"HTTP/1.1 %d Scripted\r\nContent-Length: 0\r\n\r\n" % code)
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def serve(conn, context):
    global connections
    with lock:
        count = connections
        connections += 1
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        if not context:
            path = peek_path(conn)
            if path == "/no-read":
                time.sleep(120)  # the test kills the server long before
                return
            if path.startswith("/refuse/"):
                code, after = path.split("/")[2:4]
                refuse(conn, int(code), int(after))
                return
        request = read_request(conn)
        if request is None:
            return
        path = request[0].split(b" ", 2)[1].decode("latin-1")
        respond(conn, path, request, count)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(128)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

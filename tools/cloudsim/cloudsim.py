#!/usr/bin/python3
"""Local stand-in for the vendor cloud, for tests and the demo.

This is not the vendor's cloud: it is a small simulator that speaks the
device's wire formats (MQTT topics and JSON messages, the HTTPS services) on
loopback, written independently of the SDK's code. Each cloud service lives in its own
module under services/ and registers its routes here; the simulator serves
them on an HTTPS port (with the certificate and key given on the command line)
and serves the test controls ("/_test/...") both there and on a plain-HTTP
control port bound to 127.0.0.1.

Usage:
  cloudsim.py --cert server.pem --key server.key [--https-port 0]
              [--control-port 0] [--ready-file path] [--verbose]
              [--room-port 0] [--room-key APP_ID:KEY ...] [--room-quality-interval 2]

Port 0 picks a free port. Once every listener is up, the chosen ports are
written as JSON ({"https_port": n, "control_port": n, "room_port": n}) to the ready file (via
a rename, so readers never see half a file) and printed on standard output.
SIGTERM or SIGINT stops the simulator.
"""

import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from httpcore import Router, start_server  # noqa: E402
from services import all_services  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description="local stand-in for the vendor cloud")
    parser.add_argument("--cert", required=True, help="PEM server certificate (chain)")
    parser.add_argument("--key", required=True, help="PEM private key of the certificate")
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--ready-file", default="")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--room-port", type=int, default=0, help="TCP port of the RTC room server")
    parser.add_argument("--room-key", action="append", metavar="APP_ID:KEY",
                        help="signature key of an RTC application (repeatable; default: one random key)")
    parser.add_argument("--room-quality-interval", type=float, default=2.0,
                        help="seconds between network-quality notices to room members")
    args = parser.parse_args(argv)

    services = [cls() for cls in all_services()]
    public, control = Router(), Router()
    for service in services:
        service.register(public, control)
    # Test controls are reachable on both ports.
    public.include(control)

    https = start_server(public, port=args.https_port, cert=args.cert, key=args.key, verbose=args.verbose)
    plain = start_server(control, port=args.control_port, verbose=args.verbose)
    ports = {"https_port": https.server_address[1], "control_port": plain.server_address[1]}

    # Services with their own connections (e.g. to the MQTT broker) start
    # here and stop at shutdown.
    for service in services:
        if hasattr(service, "start"):
            service.start(args)
        if hasattr(service, "ports"):
            ports.update(service.ports())

    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ports, f)
        os.replace(tmp, args.ready_file)
    print(json.dumps(ports), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1.0):
        pass
    for service in services:
        if hasattr(service, "stop"):
            service.stop()
    for server in (https, plain):
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

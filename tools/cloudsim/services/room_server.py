"""Room server: real-time rooms for the stand-in RTC engine (rtc_standin/) and
for the simulator's own services (app users, the AI agent) that take part in
rooms as members.

Members present an application id, a user id, a user signature and a room.
The signature is the lowercase hex HMAC-SHA256, keyed with the application's
key, of "<app id>:<user id>:<room>"; sign() makes one. A room is named by the
string room id, or by the decimal numeric room id when the string is empty.
The server relays custom commands between members, tells members who enters
and leaves and who publishes audio or video, sends each member a
network-quality notice every few seconds, and keeps a journal of the engine
calls members report (camera, microphone, volumes, ...), since there is no
device behind them here.

Wire protocol (TCP): each frame is one JSON object on one line, UTF-8,
terminated by "\\n", at most 64 KiB. Binary data travels as base64 in "data".

  member -> server
    {"op": "join", "app_id": n, "user_id": s, "user_sig": s, "room": s,
     "role": n, "private_map_key": s}                 must be the first frame
    {"op": "leave"}                                  then the server closes
    {"op": "cmd", "cmd_id": n, "seq": n, "reliable": b, "ordered": b,
     "data": b64}                                    relayed to the others
    {"op": "media", "audio": b, "video": b}          what the member publishes
    {"op": "journal", "line": s}                     an engine call, journaled
  server -> member
    {"op": "joined", "members": [{"user_id", "audio", "video"}...]}
    {"op": "refused", "code": n, "message": s}        then the server closes
    {"op": "member_enter", "user_id": s}
    {"op": "member_leave", "user_id": s, "reason": n} 0 left, 1 dropped, 2 kicked
    {"op": "media", "user_id": s, "audio": b, "video": b}
    {"op": "cmd", "from": s, "cmd_id": n, "seq": n, "reliable": b,
     "ordered": b, "data": b64}
    {"op": "quality", "local": q, "remote": [{"user_id", "quality"}...]}
    {"op": "error", "code": n, "message": s}
    {"op": "exit", "reason": n, "message": s}         1 kicked, 2 room closed;
                                                     then the server closes

Refusal codes: -3305 bad signature or unknown application, -3306 malformed
join.

For other services of the simulator (ROOMS below is the one server):
  ROOMS.credentials(user_id, room)   {"app_id", "user_id", "room", "user_sig"}
                                     for a device or app entering room
  ROOMS.sign(app_id, user_id, room)  the user signature alone
  member = ROOMS.join(room, user_id, on_frame=fn, audio=False, video=False)
                                     the service itself enters as a member;
                                     fn(member, frame) gets the server frames
                                     above (on the sender's thread, under the
                                     server's lock: it must not block)
  member.send_command(cmd_id, bytes_or_text), member.set_media(audio, video),
  member.leave()

Test controls (bodies and answers are JSON; "room" names a room):
  POST /_test/room/sign          {"app_id"?, "user_id", "room"} -> {"app_id", "user_sig"}
  POST /_test/room/member/add    {"room", "user_id", "audio"?, "video"?}
                                 a simulated remote member; the commands it
                                 receives are recorded
  POST /_test/room/member/remove {"room", "user_id", "reason"?}
  POST /_test/room/send          {"room", "from", "cmd_id", "seq"?, "text" | "data"(b64),
                                  "to"?} a command from a member (to all others,
                                 or only "to")
  POST /_test/room/error         {"room", "user_id", "code", "message"}
  POST /_test/room/quality       {"room", "user_id", "quality"}
  POST /_test/room/kick          {"room", "user_id"}
  POST /_test/room/close         {"room"}
  POST /_test/room/drop          {"room", "user_id"} closes the member's
                                 connection without a word
  GET  /_test/room               {"rooms": {room: {"members": [...]}},
                                  "received": [...], "refused": [...]}
  GET  /_test/room/journal       {"journal": [{"room", "user_id", "line", "time_ms"}...]}
  POST /_test/room/reset         closes every room, forgets every record
"""

import base64
import binascii
import hashlib
import hmac
import json
import secrets
import socket
import socketserver
import struct
import threading
import time

DEFAULT_APP_ID = 1400000001
MAX_FRAME = 64 * 1024
MAX_RECORDS = 10000
ERR_SIGNATURE = -3305
ERR_MALFORMED = -3306
# Reasons in member_leave.
LEAVE_NORMAL, LEAVE_DROPPED, LEAVE_KICKED = 0, 1, 2
# Reasons in exit.
EXIT_KICKED, EXIT_ROOM_CLOSED = 1, 2


def room_name(str_room_id, room_id=0):
    """The room as members and the server name it."""
    return str_room_id if str_room_id else str(int(room_id))


class Member:
    """One member of a room: a connection of the stand-in engine, or an
    in-process member (a simulated app user or agent) whose frames go to
    on_frame(member, frame) on the sender's thread."""

    def __init__(self, server, room, user_id, conn=None, on_frame=None):
        self.server, self.room, self.user_id = server, room, user_id
        self.conn, self.on_frame = conn, on_frame
        self.audio = self.video = False
        self.quality = 1
        self.seq = {}  # cmd id -> last sequence sent by this member

    def info(self):
        return {"user_id": self.user_id, "audio": self.audio, "video": self.video}

    def deliver(self, frame):
        if self.conn is not None:
            self.conn.send_frame(frame)
        elif self.on_frame is not None:
            self.on_frame(self, frame)

    # ---- for in-process members ----

    def send_command(self, cmd_id, data, seq=None, reliable=True, ordered=False, to=None):
        """Sends bytes (or text) to the other members of the room."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.server.relay(self, cmd_id, data, seq, reliable, ordered, to)

    def set_media(self, audio, video):
        self.server.set_media(self, audio, video)

    def leave(self, reason=LEAVE_NORMAL):
        self.server.remove_member(self, reason)


class _Connection(socketserver.StreamRequestHandler):
    """One stand-in engine connection: join, then frames until either side closes."""

    def setup(self):
        # Reads wait as long as the member stays; a send that cannot go out
        # within 5 s gives up (the member is then dropped), so that one stuck
        # member cannot hold the room.
        self.request.settimeout(None)
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 5, 0))
        super().setup()
        self.send_lock = threading.Lock()
        self.member = None

    def send_frame(self, frame):
        data = (json.dumps(frame, separators=(",", ":")) + "\n").encode("utf-8")
        with self.send_lock:
            try:
                self.request.sendall(data)
            except OSError:
                self.close_now()

    def close_now(self):
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def handle(self):
        rooms = self.server.rooms
        rooms.connections.add(self)
        try:
            while True:
                line = self.rfile.readline(MAX_FRAME + 1)
                if not line or not line.endswith(b"\n"):
                    return
                try:
                    frame = json.loads(line.decode("utf-8"))
                    op = frame["op"]
                except (ValueError, KeyError, TypeError):
                    return
                if self.member is None:
                    if op != "join" or not self._join(frame):
                        return
                elif op == "leave":
                    rooms.remove_member(self.member, LEAVE_NORMAL)
                    return
                else:
                    rooms.handle_frame(self.member, op, frame)
        except OSError:
            pass
        finally:
            rooms.connections.discard(self)
            if self.member is not None:
                rooms.remove_member(self.member, LEAVE_DROPPED)

    def _join(self, frame):
        rooms = self.server.rooms
        try:
            app_id, user_id = int(frame["app_id"]), str(frame["user_id"])
            sig, room = str(frame["user_sig"]), str(frame["room"])
        except (KeyError, TypeError, ValueError):
            self.send_frame({"op": "refused", "code": ERR_MALFORMED, "message": "malformed join"})
            return False
        if not user_id or not room:
            self.send_frame({"op": "refused", "code": ERR_MALFORMED, "message": "empty user id or room"})
            return False
        if not rooms.check(app_id, user_id, room, sig):
            rooms.note_refused(app_id, user_id, room)
            self.send_frame({"op": "refused", "code": ERR_SIGNATURE, "message": "user signature does not match"})
            return False
        self.member = rooms.add_member(room, user_id, conn=self)
        return True


class _TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class RoomServer:
    def __init__(self):
        self.lock = threading.RLock()
        self.keys = {}  # app id -> key bytes
        self.rooms = {}  # room -> {user id: Member}
        self.journal, self.received, self.refused = [], [], []
        self.connections = set()
        self.tcp = None
        self.stopping = threading.Event()
        self.quality_interval = 2.0

    # ---- service interface ----

    def register(self, public, control):
        for path, handler in (("/_test/room/sign", self.t_sign), ("/_test/room/member/add", self.t_add),
                              ("/_test/room/member/remove", self.t_remove), ("/_test/room/send", self.t_send),
                              ("/_test/room/error", self.t_error), ("/_test/room/quality", self.t_quality),
                              ("/_test/room/kick", self.t_kick), ("/_test/room/close", self.t_close),
                              ("/_test/room/drop", self.t_drop), ("/_test/room/reset", self.t_reset)):
            control.add("POST", path, handler)
        control.add("GET", "/_test/room", self.t_state)
        control.add("GET", "/_test/room/journal", self.t_journal)

    def start(self, args):
        for entry in getattr(args, "room_key", None) or []:
            app_id, _, key = entry.partition(":")
            self.keys[int(app_id)] = key.encode("utf-8")
        if not self.keys:
            # No key given: one fresh random key for the default application,
            # known only to this process (credentials come from sign()).
            self.keys[DEFAULT_APP_ID] = secrets.token_hex(32).encode("ascii")
        self.quality_interval = getattr(args, "room_quality_interval", 2.0) or 2.0
        self.tcp = _TcpServer(("127.0.0.1", getattr(args, "room_port", 0) or 0), _Connection)
        self.tcp.rooms = self
        threading.Thread(target=self.tcp.serve_forever, daemon=True).start()
        threading.Thread(target=self._quality_ticker, daemon=True).start()

    def ports(self):
        return {"room_port": self.tcp.server_address[1]} if self.tcp else {}

    def stop(self):
        self.stopping.set()
        if self.tcp:
            self.tcp.shutdown()
            self.tcp.server_close()
            for conn in list(self.connections):
                conn.close_now()

    # ---- credentials ----

    def sign(self, app_id, user_id, room):
        """The user signature for (app id, user id, room); None for an unknown app."""
        key = self.keys.get(int(app_id))
        if key is None:
            return None
        text = "%d:%s:%s" % (int(app_id), user_id, room)
        return hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()

    def credentials(self, user_id, room, app_id=DEFAULT_APP_ID):
        """What a device or app needs to enter room as user_id."""
        return {"app_id": app_id, "user_id": user_id, "room": room, "user_sig": self.sign(app_id, user_id, room)}

    def check(self, app_id, user_id, room, sig):
        expected = self.sign(app_id, user_id, room)
        return expected is not None and hmac.compare_digest(expected, sig)

    # ---- membership ----

    def join(self, room, user_id, on_frame=None, audio=False, video=False):
        """An in-process member enters room (no signature: it is the cloud
        itself). on_frame(member, frame) receives the server's frames."""
        member = self.add_member(room, user_id, on_frame=on_frame)
        if audio or video:
            self.set_media(member, audio, video)
        return member

    def add_member(self, room, user_id, conn=None, on_frame=None):
        member = Member(self, room, user_id, conn, on_frame)
        with self.lock:
            members = self.rooms.setdefault(room, {})
            old = members.get(user_id)
            if old is not None:
                # The newer entry wins, as when a device re-enters after a restart.
                self._kick_locked(old, "another member entered with the same user id")
            others = list(members.values())
            members[user_id] = member
            member.deliver({"op": "joined", "members": [m.info() for m in others]})
            for other in others:
                other.deliver({"op": "member_enter", "user_id": user_id})
        return member

    def remove_member(self, member, reason):
        with self.lock:
            members = self.rooms.get(member.room, {})
            if members.get(member.user_id) is not member:
                return
            del members[member.user_id]
            if not members:
                del self.rooms[member.room]
            for other in members.values():
                other.deliver({"op": "member_leave", "user_id": member.user_id, "reason": reason})

    def _kick_locked(self, member, message):
        self.remove_member(member, LEAVE_KICKED)
        member.deliver({"op": "exit", "reason": EXIT_KICKED, "message": message})
        if member.conn is not None:
            member.conn.member = None
            member.conn.close_now()

    def find(self, room, user_id):
        with self.lock:
            return self.rooms.get(room, {}).get(user_id)

    # ---- frames ----

    def handle_frame(self, member, op, frame):
        if op == "cmd":
            try:
                data = base64.b64decode(frame.get("data", ""), validate=True)
                self.relay(member, int(frame["cmd_id"]), data, int(frame["seq"]), bool(frame.get("reliable")),
                           bool(frame.get("ordered")), None)
            except (KeyError, TypeError, ValueError, binascii.Error):
                pass
        elif op == "media":
            self.set_media(member, bool(frame.get("audio")), bool(frame.get("video")))
        elif op == "journal":
            with self.lock:
                self._record(self.journal, {"room": member.room, "user_id": member.user_id,
                                            "line": str(frame.get("line", "")), "time_ms": int(time.time() * 1000)})

    def relay(self, sender, cmd_id, data, seq, reliable, ordered, to):
        with self.lock:
            if seq is None:
                seq = sender.seq.get(cmd_id, 0) + 1
            sender.seq[cmd_id] = seq
            frame = {"op": "cmd", "from": sender.user_id, "cmd_id": cmd_id, "seq": seq, "reliable": reliable,
                     "ordered": ordered, "data": base64.b64encode(data).decode("ascii")}
            for member in list(self.rooms.get(sender.room, {}).values()):
                if member is sender or (to is not None and member.user_id != to):
                    continue
                if member.conn is None and member.on_frame is None:
                    self._record(self.received, {"room": sender.room, "to": member.user_id, "from": sender.user_id,
                                                 "cmd_id": cmd_id, "seq": seq, "data": frame["data"],
                                                 "text": data.decode("utf-8", "replace")})
                member.deliver(frame)

    def set_media(self, member, audio, video):
        with self.lock:
            if (member.audio, member.video) == (audio, video):
                return
            member.audio, member.video = audio, video
            for other in self.rooms.get(member.room, {}).values():
                if other is not member:
                    other.deliver({"op": "media", "user_id": member.user_id, "audio": audio, "video": video})

    def note_refused(self, app_id, user_id, room):
        with self.lock:
            self._record(self.refused, {"app_id": app_id, "user_id": user_id, "room": room})

    @staticmethod
    def _record(records, entry):
        records.append(entry)
        del records[:-MAX_RECORDS]

    def _quality_ticker(self):
        while not self.stopping.wait(self.quality_interval):
            with self.lock:
                for members in self.rooms.values():
                    for member in members.values():
                        if member.conn is None:
                            continue
                        remote = [{"user_id": m.user_id, "quality": m.quality}
                                  for m in members.values() if m is not member]
                        member.deliver({"op": "quality", "local": member.quality, "remote": remote})

    # ---- test controls ----

    def _member_from(self, request, key="user_id"):
        try:
            body = request.json()
            return body, self.find(str(body.get("room", "")), str(body.get(key, "")))
        except (ValueError, AttributeError):
            return {}, None

    def t_sign(self, request):
        try:
            body = request.json()
            app_id = int(body.get("app_id", DEFAULT_APP_ID))
            sig = self.sign(app_id, str(body["user_id"]), str(body["room"]))
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {"error": "expected {\"user_id\", \"room\"}"}
        if sig is None:
            return 404, {"error": "unknown application"}
        return 200, {"app_id": app_id, "user_sig": sig}

    def t_add(self, request):
        try:
            body = request.json()
            room, user_id = str(body["room"]), str(body["user_id"])
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {"error": "expected {\"room\", \"user_id\"}"}
        self.join(room, user_id, audio=bool(body.get("audio")), video=bool(body.get("video")))
        return 200, {}

    def t_remove(self, request):
        body, member = self._member_from(request)
        if member is None:
            return 404, {"error": "no such member"}
        self.remove_member(member, int(body.get("reason", LEAVE_NORMAL)))
        return 200, {}

    def t_send(self, request):
        body, member = self._member_from(request, "from")
        if member is None:
            return 404, {"error": "no such member"}
        try:
            if "data" in body:
                data = base64.b64decode(body["data"], validate=True)
            else:
                data = str(body.get("text", "")).encode("utf-8")
            seq = int(body["seq"]) if "seq" in body else None
            member.send_command(int(body["cmd_id"]), data, seq=seq, reliable=bool(body.get("reliable", True)),
                                ordered=bool(body.get("ordered", False)), to=body.get("to"))
        except (KeyError, TypeError, ValueError, binascii.Error):
            return 400, {"error": "expected {\"cmd_id\", \"text\" or \"data\"}"}
        return 200, {}

    def t_error(self, request):
        body, member = self._member_from(request)
        if member is None:
            return 404, {"error": "no such member"}
        member.deliver({"op": "error", "code": int(body.get("code", -1)), "message": str(body.get("message", ""))})
        return 200, {}

    def t_quality(self, request):
        body, member = self._member_from(request)
        if member is None:
            return 404, {"error": "no such member"}
        with self.lock:
            member.quality = int(body.get("quality", 0))
        return 200, {}

    def t_kick(self, request):
        body, member = self._member_from(request)
        if member is None:
            return 404, {"error": "no such member"}
        with self.lock:
            self._kick_locked(member, "kicked out of the room")
        return 200, {}

    def t_close(self, request):
        try:
            room = str(request.json()["room"])
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {"error": "expected {\"room\"}"}
        with self.lock:
            members = list(self.rooms.pop(room, {}).values())
        for member in members:
            member.deliver({"op": "exit", "reason": EXIT_ROOM_CLOSED, "message": "room closed"})
            if member.conn is not None:
                member.conn.member = None
                member.conn.close_now()
        return 200, {"closed": len(members)}

    def t_drop(self, request):
        body, member = self._member_from(request)
        if member is None or member.conn is None:
            return 404, {"error": "no such connected member"}
        member.conn.close_now()
        return 200, {}

    def t_state(self, request):
        with self.lock:
            rooms = {name: {"members": [m.info() for m in members.values()]} for name, members in self.rooms.items()}
            return 200, {"rooms": rooms, "received": list(self.received), "refused": list(self.refused)}

    def t_journal(self, request):
        with self.lock:
            return 200, {"journal": list(self.journal)}

    def t_reset(self, request):
        with self.lock:
            rooms = list(self.rooms)
        for room in rooms:
            self.t_close(_Body({"room": room}))
        with self.lock:
            self.journal, self.received, self.refused = [], [], []
        return 200, {}


class _Body:
    def __init__(self, body):
        self.body = body

    def json(self):
        return self.body


# The one room server of the simulator process; other services join rooms
# and issue credentials through it.
ROOMS = RoomServer()


def room_server_service():
    return ROOMS

"""AI talk service: the cloud side of conversation signaling over MQTT.

Device messages on "$parlora/up/service/<p>/<d>" are recorded. A
"start_conversation" is answered on "$parlora/down/service/<p>/<d>" with a
"start_conversation_reply" carrying the request's "clientToken" and the
configured "params" (the conversation and its room credentials, or a
refusal code); with no configured params there is no answer.

The service can also play the AI agent (POST /_test/aitalk/agent). It then
answers a "start_conversation" itself with room credentials the room server
accepts, enters that room as the robot user, and talks in the agent's room
messages (custom command 2, JSON): once the device is in the room the agent
reports state 2 (listening); a chat text (type 20000) is answered with the
metrics "asr_latency", "llm_first_sentence_generate_cost" and
"tts_first_frame_latency", state 3 (thinking), a bot text that contains the
chat text, then state 4 (speaking); an interrupt (type 20001) moves it back
to state 2; "stop_conversation" makes it leave the room. A configured
"reply" still wins over the agent.

Test controls:
  POST /_test/aitalk         {"reply": {...} | null}  the reply's "params"
  POST /_test/aitalk/agent   {"enabled": b, "robot_user_id"?: s,
                              "bad_signature"?: b (credentials the room
                              server refuses), "silent"?: b (enters the
                              room but neither speaks nor reacts)}
  POST /_test/aitalk/agent/say {"room"?: s, "messages": [m...]} the agent
                             sends, in order, into the room (default: the
                             latest conversation); m is one of
                             {"text": s, "end"?: b}          a bot text
                             {"asr": s, "end"?: b}           a recognised text
                             {"state": n}
                             {"metric": s, "value": x}
                             {"call": {"user_id", "user_name"}}
                             {"error": code, "message": s}
                             {"raw": {...} | "text"}         any message
  POST /_test/aitalk/agent/kick {"room"?: s}  puts the device out of the room
  GET  /_test/aitalk/agent   {"conversations": [{"room", "session_id",
                              "device_user_id", "robot_user_id", "left"}],
                              "room_messages": [what the agent received]}
  POST /_test/aitalk/send    {"product_id", "device_name", "message": {...} |
                              "raw text"} publishes on the device's down topic
                             (a "user_call" push, a late reply, junk)
  GET  /_test/aitalk         {"messages": [{"topic", "body"|"raw"}...]}
  POST /_test/aitalk/reset   no reply, nothing recorded
"""

import base64
import itertools
import json

import device_message
from services.room_server import ROOMS

CMD_AITALK = 2
STATE_LISTENING, STATE_THINKING, STATE_SPEAKING = 2, 3, 4


class AitalkService(device_message.DeviceService):
    name = "aitalk"
    up = ("$parlora/up/service/+/+",)

    def __init__(self):
        self.ids = itertools.count(1)  # not reset: rooms stay unique across tests
        super().__init__()

    def reset(self):
        super().reset()
        self.reply = None
        self.agent = None  # agent settings while the service plays the agent
        self.conversations = []  # Conversation, latest last
        self.room_messages = []

    def register(self, public, control):
        super().register(public, control)
        control.add("POST", "/_test/aitalk", self.configure)
        control.add("POST", "/_test/aitalk/send", self.send)
        control.add("POST", "/_test/aitalk/agent", self.configure_agent)
        control.add("GET", "/_test/aitalk/agent", self.agent_state)
        control.add("POST", "/_test/aitalk/agent/say", self.agent_say)
        control.add("POST", "/_test/aitalk/agent/kick", self.agent_kick)

    def answer(self, kind, product_id, device_name, body):
        method = body.get("method")
        if method == "stop_conversation":
            self.end_conversation((body.get("params") or {}).get("session_id"))
            return
        if method != "start_conversation":
            return
        with self.lock:
            reply, agent = self.reply, self.agent
        if reply is None and agent is not None:
            reply = self.begin_conversation(product_id, device_name, agent)
        if reply is None:
            return
        message = {"method": "start_conversation_reply", "clientToken": body.get("clientToken", ""), "params": reply}
        device_message.publish("$parlora/down/service/%s/%s" % (product_id, device_name), message)

    # ---- test controls ----

    def configure(self, request):
        try:
            body = request.json()
            reply = body["reply"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"reply\": {...} | null}"}
        with self.lock:
            self.reply = reply
        return 200, {"ok": True}

    def send(self, request):
        try:
            body = request.json()
            topic = "$parlora/down/service/%s/%s" % (body["product_id"], body["device_name"])
            message = body["message"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"product_id\", \"device_name\", \"message\"}"}
        return device_message.publish(topic, message)

    def do_reset(self, request):
        with self.lock:
            conversations = self.conversations
            self.reset()
        for conv in conversations:
            conv.leave()
        return 200, {}

    # ---- the AI agent ----

    def begin_conversation(self, product_id, device_name, agent):
        """A new conversation: its room, the robot in it, and the reply params."""
        n = next(self.ids)
        room = "aitalk-%d" % n
        device_user = "%s_%s" % (product_id, device_name)
        robot = agent.get("robot_user_id") or "robot-%d" % n
        creds = ROOMS.credentials(device_user, room)
        sig = creds["user_sig"]
        if agent.get("bad_signature"):
            sig = ("0" if sig[0] != "0" else "1") + sig[1:]
        conv = Conversation(self, room, "session-%d" % n, device_user, robot, bool(agent.get("silent")))
        with self.lock:
            self.conversations.append(conv)
        conv.join()
        return {"code": 0, "trace_id": "trace-%d" % n, "session_id": conv.session_id, "task_id": "task-%d" % n,
                "region": "local", "room_id": room, "sdk_app_id": creds["app_id"], "user_id": device_user,
                "user_sig": sig, "robot_user_id": robot, "private_map_key": ""}

    def end_conversation(self, session_id):
        with self.lock:
            found = [c for c in self.conversations if c.session_id == session_id]
        for conv in found:
            conv.leave()

    def note_room_message(self, conv, text):
        with self.lock:
            self.room_messages.append({"room": conv.room, "text": text})

    def _conversation(self, body):
        with self.lock:
            room = body.get("room") if isinstance(body, dict) else None
            for conv in reversed(self.conversations):
                if room is None or conv.room == room:
                    return conv
        return None

    def configure_agent(self, request):
        try:
            body = request.json()
            enabled = bool(body["enabled"])
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"enabled\": b, ...}"}
        with self.lock:
            self.agent = dict(body) if enabled else None
        return 200, {"ok": True}

    def agent_state(self, request):
        with self.lock:
            return 200, {"conversations": [c.info() for c in self.conversations],
                         "room_messages": list(self.room_messages)}

    def agent_say(self, request):
        try:
            body = request.json()
            messages = list(body["messages"])
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"messages\": [...]}"}
        conv = self._conversation(body)
        if conv is None or conv.member is None:
            return 404, {"error": "no conversation in a room"}
        for m in messages:
            if not isinstance(m, dict) or not conv.say(m):
                return 400, {"error": "unknown message %r" % (m,)}
        return 200, {"room": conv.room}

    def agent_kick(self, request):
        try:
            body = request.json()
        except ValueError:
            body = {}
        conv = self._conversation(body)
        if conv is None:
            return 404, {"error": "no conversation"}
        member = ROOMS.find(conv.room, conv.device_user)
        if member is None:
            return 404, {"error": "the device is not in the room"}
        with ROOMS.lock:
            ROOMS._kick_locked(member, "kicked out of the room")
        return 200, {"room": conv.room}


class Conversation:
    """The agent's side of one conversation: the robot member of its room."""

    def __init__(self, service, room, session_id, device_user, robot, silent):
        self.service, self.room, self.session_id = service, room, session_id
        self.device_user, self.robot, self.silent = device_user, robot, silent
        self.member = None
        self.left = False
        self.rounds = itertools.count(1)

    def info(self):
        return {"room": self.room, "session_id": self.session_id, "device_user_id": self.device_user,
                "robot_user_id": self.robot, "left": self.left}

    def join(self):
        self.member = ROOMS.join(self.room, self.robot, on_frame=self.on_frame, audio=True)

    def leave(self):
        if self.member is not None and not self.left:
            self.left = True
            self.member.leave()

    def send(self, message):
        if self.member is not None and not self.left:
            self.member.send_command(CMD_AITALK, json.dumps(message, separators=(",", ":")))

    def say(self, m):
        """Sends one scripted message; False when m is not one of the forms."""
        round_id = "round-%d" % next(self.rounds)
        if "text" in m or "asr" in m:
            sender = self.robot if "text" in m else self.device_user
            self.send({"type": 10000, "sender": sender,
                       "payload": {"text": str(m.get("text", m.get("asr"))), "end": bool(m.get("end", True)),
                                   "roundid": round_id, "start_time": "0", "end_time": "0"}})
        elif "state" in m:
            self.send({"type": 10001, "payload": {"roundid": round_id, "timestamp": 0, "state": int(m["state"])}})
        elif "metric" in m:
            self.send({"type": 10020, "payload": {"metric": str(m["metric"]), "value": m.get("value", 0),
                                                  "tag": {"roundid": round_id}}})
        elif "call" in m:
            call = m["call"] or {}
            self.send({"type": 10002, "payload": {"type": "user-call", "user_id": call.get("user_id", ""),
                                                  "user_name": call.get("user_name", "")}})
        elif "error" in m:
            self.send({"type": 10030, "payload": {"tag": {"code": int(m["error"]), "message": str(m.get("message", "")),
                                                          "roundid": round_id}}})
        elif "raw" in m:
            raw = m["raw"]
            if self.member is not None and not self.left:
                self.member.send_command(CMD_AITALK, raw if isinstance(raw, str) else json.dumps(raw))
        else:
            return False
        return True

    def on_frame(self, member, frame):
        """Server frames for the robot (under the room server's lock: no waiting)."""
        op = frame.get("op")
        if self.silent:
            return
        if op == "member_enter" and frame.get("user_id") == self.device_user:
            self.say({"state": STATE_LISTENING})
        elif op == "cmd" and frame.get("cmd_id") == CMD_AITALK and frame.get("from") == self.device_user:
            try:
                text = base64.b64decode(frame.get("data", "")).decode("utf-8")
                message = json.loads(text)
            except (ValueError, UnicodeDecodeError):
                return
            self.service.note_room_message(self, text)
            kind = message.get("type") if isinstance(message, dict) else None
            payload = message.get("payload") if isinstance(message, dict) else None
            if kind == 20000 and isinstance(payload, dict):
                said = str(payload.get("message", ""))
                for name, value in (("asr_latency", 120), ("llm_first_sentence_generate_cost", 340),
                                    ("tts_first_frame_latency", 80)):
                    self.say({"metric": name, "value": value})
                self.say({"state": STATE_THINKING})
                self.say({"text": "You said: " + said})
                self.say({"state": STATE_SPEAKING})
            elif kind == 20001:
                self.say({"state": STATE_LISTENING})

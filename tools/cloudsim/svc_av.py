"""Calls and monitoring service: the app side of call and monitoring
signaling over MQTT.

Device messages on "$zeva/up/service/<p>/<d>" (calls, answers, hangups,
reply acknowledgements) and "$voxring/up/service/<p>/<d>" (contact pages)
are recorded. A "get_authorized_voip_user_list" is answered with the
configured contact list, one page from its "offset" and "limit".

Messages to the device are composed by the test and sent as they are,
except that a "room_info" element naming a "room" gets the device's room
credentials from the room server: {"channelId": n, "room": "r", "userId":
"dev"} becomes {"channelId", "sdkAppId", "strRoomId", "userId", "userSig"}.
The app user's own presence in a room is steered through the room server's
member controls.

Test controls:
  POST /_test/av/send      {"product_id", "device_name", "topic": "zeva" |
                            "voxring", "message": {...} | "raw text"}
                           publishes on the device's down topic
  POST /_test/av/contacts  {"users": [{"OpenId", ...}], "code"?: n,
                            "status"?: s, "silent"?: bool}
  GET  /_test/av           {"messages": [{"topic", "body"|"raw"}...]}
  POST /_test/av/reset     no contacts, nothing recorded
"""

import copy

import device_message


def _rooms():
    try:
        from services.room_server import ROOMS
        return ROOMS
    except ImportError:
        return None


def _with_credentials(message):
    """The message with every room_info element that names a room signed."""
    params = message.get("params") if isinstance(message, dict) else None
    rooms = params.get("room_info") if isinstance(params, dict) else None
    server = _rooms()
    if not isinstance(rooms, list) or server is None:
        return message
    message = copy.deepcopy(message)
    signed = []
    for room in message["params"]["room_info"]:
        if isinstance(room, dict) and "room" in room:
            creds = server.credentials(room.get("userId", ""), room["room"])
            room = {"channelId": room.get("channelId", 0), "sdkAppId": creds["app_id"], "strRoomId": room["room"],
                    "userId": creds["user_id"], "userSig": creds["user_sig"]}
        signed.append(room)
    message["params"]["room_info"] = signed
    return message


class AvService(device_message.DeviceService):
    name = "av"
    up = ("$zeva/up/service/+/+", "$voxring/up/service/+/+")

    def reset(self):
        super().reset()
        self.users = []
        self.code = 0
        self.status = "ok"
        self.silent = False

    def register(self, public, control):
        super().register(public, control)
        control.add("POST", "/_test/av/send", self.send)
        control.add("POST", "/_test/av/contacts", self.configure)

    def answer(self, kind, product_id, device_name, body):
        if body.get("method") != "get_authorized_voip_user_list":
            return
        with self.lock:
            users, code, status, silent = list(self.users), self.code, self.status, self.silent
        if silent:
            return
        page = body.get("params") if isinstance(body.get("params"), dict) else {}
        offset, limit = int(page.get("offset", 0)), int(page.get("limit", 20))
        reply = {"method": "get_authorized_voip_user_list_reply", "clientToken": body.get("clientToken", ""),
                 "code": code, "status": status,
                 "params": {"totalCount": len(users), "authorizedUserList": users[offset:offset + limit]}}
        device_message.publish("$voxring/down/service/%s/%s" % (product_id, device_name), reply)

    # ---- test controls ----

    def send(self, request):
        try:
            body = request.json()
            prefix = {"zeva": "$zeva", "voxring": "$voxring"}[body.get("topic", "zeva")]
            topic = "%s/down/service/%s/%s" % (prefix, body["product_id"], body["device_name"])
            message = body["message"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"product_id\", \"device_name\", \"topic\"?, \"message\"}"}
        return device_message.publish(topic, message if isinstance(message, str) else _with_credentials(message))

    def configure(self, request):
        try:
            body = request.json()
            users = body["users"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "expected {\"users\": [...]}"}
        with self.lock:
            self.users = list(users)
            self.code = body.get("code", 0)
            self.status = body.get("status", "ok")
            self.silent = bool(body.get("silent", False))
        return 200, {"ok": True}

#!/usr/bin/python3
"""The app side of the demo's calls and monitoring, played through the local
cloud simulator's test controls:

  1. a viewer watches channel 0: "start_pull_stream" with a room the device
     enters, the app user joins the room, sends a PTZ command and a quality
     switch, leaves, and "stop_pull_stream" ends the watching;
  2. the device's own call (placed by the demo at start) is answered: the
     app replies with a room, says "answer", and later hangs up;
  3. an app user calls the device, which answers; the app hangs up later.

Usage: demo_av_app.py CONTROL_PORT PRODUCT_ID DEVICE_NAME
Prints one "app: ..." line per step; exits 1 when a step cannot be played.
"""

import http.client
import json
import sys
import time


def control(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read().decode(errors="replace")
    if r.status != 200:
        raise RuntimeError("%s %s -> %d %s" % (method, path, r.status, data))
    return json.loads(data) if data else {}


def main(argv):
    port, product_id, device_name = int(argv[1]), argv[2], argv[3]
    device = "%s/%s" % (product_id, device_name)

    def send(message, topic="zeva"):
        control(port, "POST", "/_test/av/send",
                {"product_id": product_id, "device_name": device_name, "topic": topic, "message": message})

    def rooms(room):
        return [{"channelId": 0, "room": room, "userId": device_name}]

    def sent(method):
        state = control(port, "GET", "/_test/av")
        return [m["body"] for m in state["messages"]
                if isinstance(m.get("body"), dict) and m["body"].get("method") == method]

    def member(path, room, user):
        control(port, "POST", "/_test/room/member/" + path, {"room": room, "user_id": user, "video": True})

    # 1. Live monitoring of channel 0.
    watch = {"caller_id": "viewer", "callee_id": device, "user_id": "viewer", "av_type": "video",
             "session_id": "demo-watch-1", "channel_list": [0], "room_info": rooms("demo-watch")}
    print("app: the viewer asks to watch channel 0", flush=True)
    send({"method": "start_pull_stream", "clientToken": "w1", "params": watch})
    time.sleep(1)
    member("add", "demo-watch", "viewer")
    print("app: the viewer joined the room demo-watch", flush=True)
    time.sleep(1)
    send({"method": "ptz_command", "clientToken": "p1",
          "params": {"cmdList": [{"channel_id": 0, "cmd": "ptz_left", "speed": 3}]}})
    send({"method": "switch_video_quality", "clientToken": "q1", "params": {"channel_id": 0, "video_quality": "HD"}})
    time.sleep(1)
    member("remove", "demo-watch", "viewer")
    send({"method": "stop_pull_stream", "clientToken": "w2", "params": dict(watch, room_info=[])})
    print("app: the viewer stopped watching", flush=True)

    # 2. The device's own call is answered, then hung up.
    deadline = time.time() + 10
    while not sent("voip_call") and time.time() < deadline:
        time.sleep(0.2)
    calls = sent("voip_call")
    if not calls:
        print("app: the device placed no call", flush=True)
        return 1
    session = calls[-1]["params"]["session_id"]
    open_id = calls[-1]["params"]["open_id"]
    send({"method": "voip_call_reply", "version": "2.0", "clientToken": calls[-1]["clientToken"],
          "params": {"session_id": session, "reply_type": "answer", "caller_id": device, "callee_openid": open_id,
                     "av_type": "video", "channel_list": [0], "room_info": rooms("demo-call")}})
    member("add", "demo-call", open_id)
    send({"method": "voip_notify_signal", "version": "2.0", "params": {"session_id": session,
                                                                       "signal_type": "answer"}})
    print("app: %s answered the device's call" % open_id, flush=True)
    time.sleep(2)
    send({"method": "voip_notify_signal", "version": "2.0",
          "params": {"session_id": session, "signal_type": "hangup", "reason": "user_manual"}})
    member("remove", "demo-call", open_id)
    print("app: %s hung up" % open_id, flush=True)

    # 3. An app user calls the device, which answers; the app hangs up later.
    time.sleep(1)
    send({"method": "app_call_invite", "version": "1.0", "clientToken": "i1",
          "params": {"session_id": "demo-invite-1", "caller_id": "app-user", "caller": {"nickName": "Ann"},
                     "callee_zeva_user_id": device_name, "av_type": "video", "channel_list": [0],
                     "room_info": rooms("demo-invite")}})
    member("add", "demo-invite", "app-user")
    print("app: app-user calls the device", flush=True)
    deadline = time.time() + 10
    while not sent("app_call_reply") and time.time() < deadline:
        time.sleep(0.2)
    if not sent("app_call_reply"):
        print("app: the device did not answer", flush=True)
        return 1
    time.sleep(2)
    send({"method": "app_call_notify_signal", "version": "1.0",
          "params": {"session_id": "demo-invite-1", "signal_type": "app_hangup"}})
    member("remove", "demo-invite", "app-user")
    print("app: app-user hung up", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (RuntimeError, OSError, KeyError, ValueError) as e:
        print("app: %s" % e, flush=True)
        sys.exit(1)

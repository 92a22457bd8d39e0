"""The simulator's own MQTT client of the broker, shared by the services that
speak to devices over MQTT (time, server configuration, ...).

It reaches the broker on its plain loopback listener (Python's ssl has no
TLS-PSK) with the tool login. The link is opened through a test control,
because the broker is started by the test after the simulator:

  POST /_test/mqtt/connect  {"host": "127.0.0.1", "port": n,
                             "username": "...", "password": "..."}
                            answers once the link is connected (10 s bound)
  GET  /_test/mqtt          {"connected": bool, "connects": n}

The link reconnects by itself when the broker goes away and comes back, and
then subscribes every registered topic filter again. Services register
filters with subscribe(filter, handler) at any time; handler(topic, payload)
runs on the client's network thread.
"""

import threading

import paho.mqtt.client as mqtt


class MqttLink:
    def __init__(self):
        self.lock = threading.Lock()
        self.connected_event = threading.Event()
        self.client = None
        self.filters = {}  # topic filter -> handler
        self.connects = 0

    # ---- service interface ----

    def register(self, public, control):
        control.add("POST", "/_test/mqtt/connect", self.do_connect)
        control.add("GET", "/_test/mqtt", self.get_state)

    def stop(self):
        with self.lock:
            client, self.client = self.client, None
        if client:
            client.disconnect()
            client.loop_stop()

    # ---- for other services ----

    def subscribe(self, topic_filter, handler):
        with self.lock:
            self.filters[topic_filter] = handler
            client = self.client
        if client and self.connected_event.is_set():
            client.subscribe(topic_filter, qos=1)

    def publish(self, topic, payload, qos=0):
        """Publishes bytes or text; False when the link is down."""
        with self.lock:
            client = self.client
        if not client or not self.connected_event.is_set():
            return False
        return client.publish(topic, payload, qos=qos).rc == mqtt.MQTT_ERR_SUCCESS

    # ---- paho callbacks ----

    def _on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            return
        with self.lock:
            filters = list(self.filters)
            self.connects += 1
        for topic_filter in filters:
            client.subscribe(topic_filter, qos=1)
        self.connected_event.set()

    def _on_disconnect(self, client, userdata, rc):
        self.connected_event.clear()

    def _on_message(self, client, userdata, message):
        with self.lock:
            handlers = [h for f, h in self.filters.items() if mqtt.topic_matches_sub(f, message.topic)]
        for handler in handlers:
            handler(message.topic, message.payload)

    # ---- test controls ----

    def do_connect(self, request):
        try:
            body = request.json()
            host, port = body.get("host", "127.0.0.1"), int(body["port"])
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {"error": "expected {\"port\": n, ...}"}
        self.stop()
        self.connected_event.clear()
        client = mqtt.Client(client_id="cloudsim-%d" % port, clean_session=True)
        if body.get("username"):
            client.username_pw_set(body["username"], body.get("password"))
        client.on_connect = self._on_connect
        client.on_disconnect = self._on_disconnect
        client.on_message = self._on_message
        client.reconnect_delay_set(min_delay=1, max_delay=2)
        with self.lock:
            self.client = client
        client.connect_async(host, port, keepalive=30)
        client.loop_start()
        if not self.connected_event.wait(10):
            return 504, {"error": "broker not reached"}
        return 200, {"connected": True}

    def get_state(self, request):
        with self.lock:
            return 200, {"connected": self.connected_event.is_set(), "connects": self.connects}


# The one link of the simulator process.
LINK = MqttLink()


def mqtt_link_service():
    """The shared link as a service of the simulator (its test controls and stop)."""
    return LINK

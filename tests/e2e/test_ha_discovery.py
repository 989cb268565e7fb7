"""Home Assistant's MQTT discovery against a real mosquitto: every config is JSON with the keys
Home Assistant requires of its component, reads topics the gateway really publishes, and its
templates give the right states for the gateway's messages (evaluated with Jinja, as Home
Assistant does); the unique_ids are the same after a restart; the configs come back within a
second of the reconnection after a broker restart without persistence and of Home Assistant's
"online"; switched off, the gateway removes them."""

import json
import os
import queue
import threading
import time

import jinja2
import paho.mqtt.client as mqtt

from conftest import DEVICE_ID, report_frame, wait_until

PREFIX = "homeassistant"
STATUS = f"positioning/{DEVICE_ID}/status"
HEALTH = f"positioning/{DEVICE_ID}/health"
TAG_3 = f"positioning/{DEVICE_ID}/tags/3"

# What Home Assistant's MQTT discovery documentation requires: of each component the keys its
# config must carry (the sensor, binary_sensor and device_tracker pages: state_topic), and of
# every entity that joins the device registry a unique_id and a device with identifiers.
REQUIRED_KEYS = {
    "sensor": {"state_topic", "unique_id", "device"},
    "binary_sensor": {"state_topic", "unique_id", "device"},
    "device_tracker": {"state_topic", "unique_id", "device"},
}

GATEWAY_OBJECTS = {"broker_connections", "broker_losses", "reports", "crc_errors",
                   "requests_answered", "serial_state", "memory"}
TAG_OBJECTS = {"tag_3", "tag_3_x", "tag_3_y", "tag_3_presence"}


class Watcher:
    """A client on a topic filter: the latest payload of each topic and every arrival as
    (monotonic time, topic, payload, retained)."""

    def __init__(self, port, topic_filter):
        self.latest = {}
        self.arrivals = queue.Queue()
        self._lock = threading.Lock()
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"e2e-ha-{time.monotonic_ns()}")
        self.client.on_message = self._arrived
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic_filter, qos=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert subscribed.wait(10), "watcher did not subscribe"

    def _arrived(self, client, userdata, message):
        payload = message.payload.decode()
        with self._lock:
            if payload:
                self.latest[message.topic] = payload
            else:
                self.latest.pop(message.topic, None)
        self.arrivals.put((time.monotonic(), message.topic, payload, bool(message.retain)))

    def configs(self):
        with self._lock:
            return {t: json.loads(p) for t, p in self.latest.items() if t.endswith("/config")}

    def drain(self):
        drained = []
        while True:
            try:
                drained.append(self.arrivals.get_nowait())
            except queue.Empty:
                return drained

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def discovery_env(workdir, enabled="on"):
    return {"GATEWAY_HA_DISCOVERY": enabled,
            "GATEWAY_STATUS_TOPIC": "positioning/{id}/status",
            "GATEWAY_HA_STATE_FILE": os.path.join(workdir, "ha-discovery"),
            "GATEWAY_HEALTH_INTERVAL_S": "5",
            "GATEWAY_STREAM": "on"}


def object_of(topic):
    """<prefix>/<component>/<node id>/<object id>/config -> (component, object id)"""
    levels = topic.split("/")
    assert len(levels) == 5 and levels[0] == PREFIX and levels[4] == "config", topic
    return levels[1], levels[3]


def render(template, payload):
    """A value_template as Home Assistant renders it: value, and value_json when it is JSON."""
    return jinja2.Environment().from_string(template).render(
        value=payload, value_json=json.loads(payload)).strip()


def wait_configs(watcher, objects, timeout=10):
    ok = wait_until(lambda: {object_of(t)[1] for t in watcher.configs()} >= objects, timeout)
    assert ok, sorted(watcher.configs())
    return watcher.configs()


def test_configs_are_valid_read_real_topics_and_survive_restarts(
        workdir, broker, device, start_gateway):
    everything = Watcher(broker.port, "#")
    gateway = start_gateway(env=discovery_env(workdir))
    gateway.wait_ready()
    device.write(report_frame(3, 120, 45))
    configs = wait_configs(everything, GATEWAY_OBJECTS | TAG_OBJECTS)
    assert len(configs) == len(GATEWAY_OBJECTS | TAG_OBJECTS), sorted(configs)
    assert wait_until(lambda: HEALTH in everything.latest and TAG_3 in everything.latest, 10)

    gateway_device = next(c for t, c in configs.items() if object_of(t)[1] == "reports")["device"]
    unique_ids = set()
    for topic, config in configs.items():
        component, object_id = object_of(topic)
        assert REQUIRED_KEYS[component] <= set(config), (topic, config)
        assert config["device"]["identifiers"], topic
        unique_ids.add(config["unique_id"])
        # The topics it reads are the gateway's own, and each carries a message.
        (availability,) = config["availability"]
        assert availability["topic"] == STATUS
        assert render(availability["value_template"], everything.latest[STATUS]) == "online"
        assert config["state_topic"] in (HEALTH, TAG_3), topic
        state = everything.latest[config["state_topic"]]
        value = render(config["value_template"], state)
        if config["state_topic"] == HEALTH:
            assert config["entity_category"] == "diagnostic"
            health = json.loads(state)
            expected = {"broker_connections": health["broker"]["connections"],
                        "broker_losses": health["broker"]["losses"],
                        "reports": health["serial"]["reports"],
                        "crc_errors": health["serial"]["crc_errors"],
                        "requests_answered": health["requests"]["answered"],
                        "serial_state": health["serial"]["state"],
                        "memory": health["rss_kb"]}[object_id]
            assert value == str(expected), (object_id, value, state)
        else:
            assert config["device"]["via_device"] == gateway_device["identifiers"][0], topic
            expected = {"tag_3": "home", "tag_3_x": "120", "tag_3_y": "45",
                        "tag_3_presence": "ON"}[object_id]
            assert value == expected, (object_id, value, state)
            if component == "device_tracker":
                assert config["json_attributes_topic"] == TAG_3
                attributes = json.loads(state)
                assert attributes["x"] == 120 and attributes["y"] == 45, attributes
    assert len(unique_ids) == len(configs)
    assert render(configs[next(t for t in configs if "/tag_3_presence/" in t)]["value_template"],
                  json.dumps({"present": False, "x": 1, "y": 2})) == "OFF"
    assert render(configs[next(t for t in configs if "/device_tracker/" in t)]["value_template"],
                  json.dumps({"present": False})) == "not_home"
    assert render(configs[next(iter(configs))]["availability"][0]["value_template"],
                  '{"online":false}') == "offline"

    # A restart: the same unique_ids, the tag announced before it reports again.
    gateway.interrupt()
    broker.stop()
    broker.start()
    everything.close()
    everything = Watcher(broker.port, f"{PREFIX}/#")
    gateway = start_gateway(env=discovery_env(workdir))
    again = wait_configs(everything, GATEWAY_OBJECTS | TAG_OBJECTS)
    assert {c["unique_id"] for c in again.values()} == unique_ids

    # Switched off: every config is emptied, and stays so for a client that comes later.
    gateway.interrupt()
    gateway = start_gateway(env=discovery_env(workdir, "off"))
    gateway.wait_ready()
    assert wait_until(lambda: not everything.configs(), 10), sorted(everything.configs())
    gateway.wait_out("Home Assistant 发现已关闭")
    everything.close()
    later = Watcher(broker.port, f"{PREFIX}/#")
    time.sleep(0.3)  # retained messages would arrive right after the subscription
    assert later.configs() == {}
    later.close()


def configs_back_after(watcher, topics, since):
    """Arrival time of the last of `topics` published live after `since`, or None."""
    seen = {}
    deadline = time.monotonic() + 10
    while len(seen) < len(topics) and time.monotonic() < deadline:
        try:
            at, topic, payload, retained = watcher.arrivals.get(timeout=0.2)
        except queue.Empty:
            continue
        if topic in topics and payload and at >= since:
            assert not retained, f"{topic} came from the broker's store, not from the gateway"
            seen[topic] = at
    assert len(seen) == len(topics), sorted(set(topics) - set(seen))
    return max(seen.values())


def test_configs_are_back_within_a_second_of_a_reconnection_and_of_online(
        workdir, broker, device, start_gateway):
    watcher = Watcher(broker.port, f"{PREFIX}/#")
    gateway = start_gateway(env=discovery_env(workdir))
    gateway.wait_ready()
    device.write(report_frame(3, 10, 20))
    topics = set(wait_configs(watcher, GATEWAY_OBJECTS | TAG_OBJECTS))
    watcher.close()

    # A broker restart without persistence: the retained configs are gone with it. The status
    # message is the first thing the gateway publishes on the new connection. The watchers
    # must be in before the gateway is back; where it was quicker, the broker restarts again.
    for _ in range(3):
        broker.stop()
        broker.start()
        watcher = Watcher(broker.port, f"{PREFIX}/#")
        status = Watcher(broker.port, STATUS)
        assert wait_until(lambda: not status.arrivals.empty(), 15), "the gateway did not come back"
        arrivals = status.drain()
        status.close()
        if not arrivals[0][3]:
            break
        watcher.close()
    else:
        raise AssertionError("the gateway was back before the watchers at every restart")
    reconnected = arrivals[0][0]
    back = configs_back_after(watcher, topics, reconnected - 1)
    after_reconnection = back - reconnected

    # Home Assistant restarts: it says online on its birth topic.
    watcher.drain()
    said = time.monotonic()
    watcher.client.publish(f"{PREFIX}/status", "online", qos=1).wait_for_publish(5)
    after_online = configs_back_after(watcher, topics, said) - said
    print(f"\n{len(topics)} configs back: {after_reconnection * 1000:.0f} ms after the "
          f"reconnection, {after_online * 1000:.0f} ms after online")
    assert after_reconnection < 1.0 and after_online < 1.0
    watcher.close()
    gateway.interrupt()


def test_discovery_needs_the_status_topic_and_check_says_so(workdir, broker, device,
                                                           start_gateway):
    env = discovery_env(workdir)
    env["GATEWAY_STATUS_TOPIC"] = ""
    gateway = start_gateway(env=env, serial_path="--check", extra_args=(device.path,))
    assert gateway.exit_code(timeout=10) == 78, (gateway.out(), gateway.err())
    assert any("GATEWAY_HA_DISCOVERY" in line and "GATEWAY_STATUS_TOPIC" in line
               for line in gateway.err()), gateway.err()

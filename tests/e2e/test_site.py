"""The site against the real gateway and a private mosquitto: the simulator's scripted track
gives exactly its crossings as enter and leave events, numbered, with the zone's retained state
and the stream in metres; events of a broker outage come after the reconnection in order, with
their own ts and "replayed":true; --check names every problem of a bad site file and the
residual of each point of a good one; a bad file stops the start-up; an orderly stop takes
every tag out of its zones."""

import json
import os
import queue
import re
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import DEVICE_ID, Simulator, report_frame
from mqtt_proxy import MqttProxy

BASE = f"positioning/{DEVICE_ID}/"
SITE = {
    "frame": {"points": [{"raw": [0, 0], "m": [0.0, 0.0]}, {"raw": [1000, 0], "m": [10.0, 0.0]},
                         {"raw": [0, 1000], "m": [0.0, 10.0]}]},
    "plan": {"image": "plan.png", "corners_m": [[0.0, 0.0], [25.0, 25.0]]},
    "zones": [{"id": "dock", "name": "Loading dock", "polygon_m": [[1, 1], [6, 1], [6, 4], [1, 4]]},
              {"id": "bay-2", "circle_m": {"center": [12, 12], "radius": 2.5}}],
    "hysteresis": {"margin_m": 0.3, "dwell_ms": 200},
}
INSIDE = (300, 200)   # (3 m, 2 m): in the dock
OUTSIDE = (900, 200)  # (9 m, 2 m): 3 m beyond its edge


def write_site(workdir, site=SITE):
    path = os.path.join(workdir, "site.json")
    with open(path, "w") as f:
        json.dump(site, f)
    return path


def site_env(workdir, site=SITE):
    return {"GATEWAY_SITE_FILE": write_site(workdir, site), "GATEWAY_STREAM": "on",
            "GATEWAY_STREAM_INTERVAL_MS": "50", "GATEWAY_TAG_ABSENT_S": "2"}


class Watcher:
    """Every message under positioning/<id>/: (topic, payload, retained), in arrival order."""

    def __init__(self, port):
        self.messages = queue.Queue()
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"e2e-site-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_message = lambda c, u, m: self.messages.put(
            (m.topic, m.payload.decode(), bool(m.retain)))
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(BASE + "#", qos=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert subscribed.wait(10), "the watcher did not subscribe"

    def until(self, predicate, timeout=15):
        """The messages up to and including the first one the predicate takes."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                message = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"not arrived; saw {seen[-5:]!r}") from None
            seen.append(message)
            if predicate(message):
                return seen

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def watcher(broker):
    w = Watcher(broker.port)
    yield w
    w.close()


def events_of(messages, zone="dock"):
    return [json.loads(m[1]) for m in messages if m[0] == f"{BASE}zones/{zone}/events"]


def leave_count(count):
    """A predicate that takes the count-th leave event of the dock."""
    seen = []

    def take(message):
        if message[0] == f"{BASE}zones/dock/events" and json.loads(message[1])["event"] == "leave":
            seen.append(message)
        return len(seen) == count

    return take


def test_a_scripted_track_gives_exactly_its_crossings(workdir, broker, start_gateway, watcher):
    sim = Simulator(workdir, "--tags", "3", "--rate", "50", "--track",
                    f"cross:{INSIDE[0]}:{INSIDE[1]}:{OUTSIDE[0]}:{OUTSIDE[1]}:3:0.8")
    try:
        gateway = start_gateway(serial_path=sim.link, env=site_env(workdir))
        gateway.wait_ready()
        messages = watcher.until(leave_count(3), timeout=20)
    finally:
        sim.close()
    events = events_of(messages)
    assert [(e["event"], e["reason"], e["tag"]) for e in events] == \
        [("enter", "dwell", 3), ("leave", "dwell", 3)] * 3, events
    seqs = [e["seq"] for e in events]
    assert seqs == list(range(seqs[0], seqs[0] + 6)), seqs
    assert all(0 < e["inside_ms"] < 5000 for e in events if e["event"] == "leave"), events
    assert all("replayed" not in e for e in events)

    states = [json.loads(m[1]) for m in messages if m[0] == f"{BASE}zones/dock"]
    assert {"id": "dock", "tags": [3]} in [{k: s[k] for k in ("id", "tags")} for s in states]
    assert states[-1]["tags"] == []
    site = [json.loads(m[1]) for m in messages if m[0] == f"{BASE}site"]
    assert site and site[0]["zones"][1] == {"id": "bay-2", "name": "bay-2",
                                            "circle_m": {"center": [12, 12], "radius": 2.5}}
    assert site[0]["plan"] == SITE["plan"] and site[0]["hysteresis"] == SITE["hysteresis"]
    matrix = site[0]["frame"]["matrix"]
    assert [round(v, 9) for v in matrix[0] + matrix[1]] == [0.01, 0, 0, 0, 0.01, 0]
    stream = [json.loads(m[1]) for m in messages if m[0] == f"{BASE}tags/3"]
    inside = [s for s in stream if s["x"] == INSIDE[0]]
    assert inside and all((s["xm"], s["ym"]) == (3.0, 2.0) for s in inside)
    assert any(s["zones"] == ["dock"] for s in inside)
    assert any(s["zones"] == [] and (s["xm"], s["ym"]) == (9.0, 2.0) for s in stream)

    # A late subscriber finds the zone's state and the site retained.
    late = Watcher(broker.port)
    try:
        retained = late.until(lambda m: m[0] == f"{BASE}zones/bay-2" and m[2])
        assert any(m[0] == f"{BASE}site" and m[2] for m in retained)
        assert json.loads(retained[-1][1])["tags"] == []
    finally:
        late.close()


def keep_reporting(device, point, seconds, tag=3):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        device.write(report_frame(tag, *point))
        time.sleep(0.04)


def test_events_of_an_outage_come_after_it_in_order_replayed(workdir, broker, start_gateway,
                                                             device, watcher):
    proxy = MqttProxy(broker.port, refuse_5=False)
    try:
        gateway = start_gateway(broker_port=proxy.port, env=site_env(workdir))
        gateway.wait_ready()
        keep_reporting(device, INSIDE, 0.5)
        first = events_of(watcher.until(lambda m: m[0].endswith("/dock/events")))
        assert first[0]["event"] == "enter"

        proxy.close_all = True
        proxy.drop_connections()
        gateway.wait_err("MQTT连接已丢失")
        went = time.time_ns() // 1_000_000
        # Each side well past the dwell: a loaded machine may hand the frames over in bursts.
        keep_reporting(device, OUTSIDE, 1.2)
        keep_reporting(device, INSIDE, 1.2)
        keep_reporting(device, OUTSIDE, 1.2)
        healed = time.time_ns() // 1_000_000
        proxy.close_all = False

        replayed = events_of(watcher.until(
            lambda m: m[0].endswith("/dock/events") and json.loads(m[1])["seq"] ==
            first[0]["seq"] + 3, timeout=30))
    finally:
        proxy.close()
    assert [(e["event"], e["seq"], e.get("replayed")) for e in replayed] == [
        ("leave", first[0]["seq"] + 1, True), ("enter", first[0]["seq"] + 2, True),
        ("leave", first[0]["seq"] + 3, True)], replayed
    assert all(went <= e["ts"] <= healed for e in replayed), (went, replayed, healed)
    gateway.wait_out("已补发代理断开期间的 3 个区域事件")


def test_check_names_every_problem_and_each_residual(workdir, start_gateway, device):
    bad = {"frame": {"points": [{"raw": [0, 0], "m": [0, 0]}, {"raw": [1, 1], "m": [1, 1]},
                                {"raw": [2, 2], "m": [2, 2]}]},
           "zones": [{"id": "a/b", "circle_m": {"center": [0, 0], "radius": 1}}], "colour": 1}
    gateway = start_gateway(serial_path="--check", extra_args=(device.path,),
                            env={"GATEWAY_SITE_FILE": write_site(workdir, bad)})
    assert gateway.exit_code(timeout=10) == 78
    problems = [line for line in gateway.err() if "场地文件" in line]
    assert len(problems) == 3, gateway.err()
    assert any("colour 不是场地文件的键" in p for p in problems)
    assert any("frame.points" in p for p in problems)
    assert any("zones[0].id" in p for p in problems)

    good = dict(SITE)
    good["frame"] = {"points": SITE["frame"]["points"] + [{"raw": [1000, 1000], "m": [10.4, 10.0]}]}
    gateway = start_gateway(serial_path="--check", extra_args=(device.path,),
                            env={"GATEWAY_SITE_FILE": write_site(workdir, good)})
    assert gateway.exit_code(timeout=10) == 0, gateway.err()
    residuals = [line for line in gateway.out() if line.startswith("坐标系点 ")]
    assert len(residuals) == 4 and all("残差 0.100 米" in line for line in residuals), gateway.out()


def test_a_bad_site_file_stops_the_start_up(workdir, start_gateway):
    gateway = start_gateway(env={"GATEWAY_SITE_FILE": write_site(workdir, {"frame": {}})})
    assert gateway.exit_code(timeout=10) == 78
    assert any("场地文件" in line and "metres_per_unit" in line for line in gateway.err())


def test_an_orderly_stop_takes_every_tag_out_of_its_zones(workdir, start_gateway, device,
                                                           watcher):
    gateway = start_gateway(env=site_env(workdir))
    gateway.wait_ready()
    keep_reporting(device, INSIDE, 0.5)
    watcher.until(lambda m: m[0] == f"{BASE}zones/dock/events")
    assert gateway.interrupt() == 2
    messages = watcher.until(lambda m: m[0] == f"{BASE}zones/dock/events")
    stop = json.loads(messages[-1][1])
    assert (stop["event"], stop["reason"], stop["tag"]) == ("leave", "stop", 3), stop
    states = [json.loads(m[1]) for m in messages if m[0] == f"{BASE}zones/dock"]
    assert states and states[-1]["tags"] == [], messages


def test_the_filter_works_in_metres_with_a_site(workdir, start_gateway, device, watcher):
    # The site's frame: 100 raw units a metre. The default gate is 3 m/s: a tag walking 0.2 m
    # a report (20 raw units) passes, whatever that is in raw units a second; 10 m at once
    # does not.
    gateway = start_gateway(env=dict(site_env(workdir), GATEWAY_FILTER="on"))
    gateway.wait_ready()
    topic = f"{BASE}tags/5"
    for k in range(12):
        device.write(report_frame(5, 100 + 20 * k, 200))
        text = watcher.until(
            lambda m, x=100 + 20 * k: m[0] == topic and json.loads(m[1])["x"] == x)[-1][1]
    walked = json.loads(text)
    assert re.search(r'"xmf":-?\d+\.\d{3},"y":200,"yf":[^,]+,"ymf":-?\d+\.\d{3},"xm":', text), text
    assert abs(walked["xf"] - walked["x"]) < 5 and abs(walked["xmf"] - walked["xm"]) < 0.05, text
    assert walked["ymf"] == walked["ym"] == 2.0 and walked["yf"] == 200.0, text

    device.write(report_frame(5, 1400, 200))
    jumped = json.loads(
        watcher.until(lambda m: m[0] == topic and json.loads(m[1])["x"] == 1400)[-1][1])
    assert jumped["xm"] == 14.0 and jumped["xmf"] < 4.0 and jumped["xf"] < 400, jumped

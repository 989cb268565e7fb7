"""The map page in a real browser (Debian's Chromium, headless) against a real mosquitto that
serves it on a WebSockets listener: the table and the dots follow the position stream, silent
tags turn absent, a lost broker is said and the page comes back with it, what arrives is shown
as text and checked, and the page asks nothing of any other host. The screenshots are kept in
MAP_ARTIFACT_DIR."""

import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import quote, urlsplit

import paho.mqtt.client as mqtt
import pytest

from conftest import (DEVICE_ID, GATEWAY_BIN, GATEWAY_EMULATOR, Broker, Gateway, Simulator,
                      report_frame, wait_until)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_chromium import Browser, close_to, hex_colour, unavailable  # noqa: E402

PAGE_DIR = os.environ.get("GATEWAY_MAP_PAGE_DIR", "")
ARTIFACTS = os.environ.get("MAP_ARTIFACT_DIR") or tempfile.mkdtemp(prefix="map-artifacts-")
os.makedirs(ARTIFACTS, exist_ok=True)
AREA = 500
TAGS = (1, 2, 3)
ABSENT_S = 3
STATUS_TOPIC = f"site-3/gateways/{DEVICE_ID}/status"
GREY = hex_colour("#9aa1ab")


def gateway_has(setting):
    """Whether this gateway has the setting (its --help lists it)."""
    if not GATEWAY_BIN:
        return False
    result = subprocess.run(GATEWAY_EMULATOR + [GATEWAY_BIN, "--help"], capture_output=True,
                            text=True, timeout=60)
    return setting in result.stdout


@pytest.fixture(scope="module")
def browser():
    reason = unavailable()
    if reason:
        print(f"skipped: no headless Chromium: {reason}")
        pytest.skip(f"no headless Chromium: {reason}")
    try:
        b = Browser()
    except Exception as e:  # the driver cannot start it here (a chroot without what it needs)
        print(f"skipped: Chromium does not start under its driver here: {e}")
        pytest.skip(f"Chromium does not start under its driver here: {e}")
    yield b
    b.quit()


@pytest.fixture
def page_broker(workdir):
    if not os.path.exists(os.path.join(PAGE_DIR, "mqtt.min.js")):
        print("skipped: the map page is not built (GATEWAY_MAP_PAGE_DIR; it needs npm)")
        pytest.skip("the map page is not built (GATEWAY_MAP_PAGE_DIR; it needs npm)")
    b = Broker(workdir, websockets_dir=PAGE_DIR)
    b.start()
    yield b
    b.stop()


def stream_payload(tag, x, y, seq, ts, present=True):
    return json.dumps({"id": tag, "present": present, "seq": seq, "ts": ts, "x": x, "y": y},
                      separators=(",", ":"), sort_keys=True)


class Publisher:
    """A plain MQTT client that publishes retained messages and waits for each to leave."""

    def __init__(self, port):
        self.client = mqtt.Client(client_id=f"map-test-pub-{os.getpid()}-{time.monotonic_ns()}")
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def retain(self, topic, payload):
        self.client.publish(topic, payload, qos=1, retain=True).wait_for_publish(5)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class StreamWatch:
    """Every stream message of the device, per tag, as a subscriber sees them."""

    def __init__(self, port):
        self._lock = threading.Lock()
        self.messages = {}
        self.client = mqtt.Client(client_id=f"map-test-watch-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(f"positioning/{DEVICE_ID}/tags/+")
        self.client.on_message = self._message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def _message(self, client, userdata, message):
        if message.payload:
            value = json.loads(message.payload)
            with self._lock:
                self.messages.setdefault(value["id"], []).append(value)

    def recent(self, tag, count=3):
        with self._lock:
            return list(self.messages.get(tag, []))[-count:]

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class StreamingGateway:
    """The gateway with its position stream on, the simulator moving three tags inside the
    area. pause() freezes the simulator (SIGSTOP), so the tags stop reporting."""

    def __init__(self, workdir, broker):
        self.sim = Simulator(workdir, "--tags", ",".join(map(str, TAGS)), "--rate", "30",
                             "--max-coord", str(AREA))
        env = {"GATEWAY_STREAM": "on", "GATEWAY_TAG_ABSENT_S": str(ABSENT_S),
               "GATEWAY_STATUS_TOPIC": STATUS_TOPIC}
        self.health = gateway_has("GATEWAY_HEALTH_INTERVAL_S")
        if self.health:
            env["GATEWAY_HEALTH_INTERVAL_S"] = "5"
        self.gateway = Gateway(workdir, broker.port, self.sim.link, env=env)
        self.gateway.wait_ready()

    def pause(self):
        self.sim.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.sim.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.resume()
        self.gateway.stop()
        self.sim.close()
        # Shown with a failure: what the gateway and the simulator said last.
        print("gateway:", *self.gateway.out()[-15:], *self.gateway.err()[-10:], sep="\n  ")
        print("simulator:", *self.sim.lines[-10:], sep="\n  ")


class PublishedTags:
    """Stands in for a gateway without the position stream: three tags moving on circles,
    published as the gateway publishes them (retained, ten a second each, the status topic too),
    absent ABSENT_S after pause(), and everything again after a reconnection."""

    def __init__(self, port):
        self._paused = threading.Event()
        self._stop = threading.Event()
        self._last = {}
        self._seq = 0
        self.client = mqtt.Client(client_id=f"map-test-tags-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_connect = lambda c, u, f, rc: self._republish()
        self.client.reconnect_delay_set(0.2, 1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _republish(self):
        self.client.publish(STATUS_TOPIC, '{"online":true,"serial":"streaming"}', retain=True)
        for tag, payload in list(self._last.items()):
            self.client.publish(f"positioning/{DEVICE_ID}/tags/{tag}", payload, retain=True)

    def _publish(self, tag, payload):
        self._last[tag] = payload
        self.client.publish(f"positioning/{DEVICE_ID}/tags/{tag}", payload, retain=True)

    def _run(self):
        start = time.monotonic()
        paused_at = None
        while not self._stop.wait(0.1):
            if self._paused.is_set():
                paused_at = paused_at or time.monotonic()
                if time.monotonic() - paused_at >= ABSENT_S:
                    for tag, payload in list(self._last.items()):
                        value = json.loads(payload)
                        if value["present"]:
                            self._publish(tag, stream_payload(tag, value["x"], value["y"],
                                                              value["seq"], value["ts"], False))
                continue
            paused_at = None
            t = time.monotonic() - start
            self._seq += 1
            for tag in TAGS:
                angle = t / (3 + tag) + tag
                x = round(250 + (60 + 40 * tag) * math.cos(angle))
                y = round(250 + (60 + 40 * tag) * math.sin(angle))
                self._publish(tag, stream_payload(tag, x, y, self._seq, int(time.time() * 1000)))

    def pause(self):
        self._paused.set()

    def resume(self):
        self._paused.clear()

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def moving_tags(workdir, page_broker):
    if gateway_has("GATEWAY_STREAM"):
        source = StreamingGateway(workdir, page_broker)
    else:
        print("the gateway has no position stream yet: the test publishes three moving tags "
              "in its place")
        source = PublishedTags(page_broker.port)
    yield source
    source.close()


# ---- reading the page ----

def open_page(browser, broker, device=DEVICE_ID, status=STATUS_TOPIC):
    address = f"http://127.0.0.1:{broker.websockets_port}/#device={quote(device, safe='')}"
    if status:
        address += f"&status={quote(status, safe='')}"
    browser.open("about:blank")
    browser.open(address)


def table(browser):
    """{tag: {"x", "y", "age", "state"}} as the page's table shows them."""
    rows = browser.script(
        "return [...document.querySelectorAll('#tags tbody tr')].map(r => "
        "[...r.cells].map(c => c.textContent));")
    return {int(tag): {"x": int(x), "y": int(y), "age": age, "state": state}
            for tag, x, y, age, state in rows}


def positions(browser):
    return {tag: (row["x"], row["y"]) for tag, row in table(browser).items()}


def settled_positions(browser, timeout=5):
    """The table once it has stopped changing for half a second."""
    deadline = time.monotonic() + timeout
    before = positions(browser)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = positions(browser)
        if now == before:
            return now
        before = now
    raise AssertionError(f"the table kept changing: {before}")


def check_dots(browser, expected, name):
    """Each tag's dot, in a screenshot of the map, has the tag's colour at the point its x and y
    give within the area (computed here from the area's place on the page), and the dot element
    is centred there. expected: {tag: (x, y, rgb or None for the tag's own colour)}. Returns the
    colours found."""
    dots = {tag: browser.script(
        "const c = document.querySelector(`#dots g[data-tag='${arguments[0]}'] circle`);"
        "const r = c.getBoundingClientRect();"
        "return {x: r.left + r.width / 2, y: r.top + r.height / 2, fill: c.getAttribute('fill')};",
        tag) for tag in expected}
    browser.screenshot(os.path.join(ARTIFACTS, f"{name}-page.png"))
    picture, box = browser.element_picture("map-box", os.path.join(ARTIFACTS, f"{name}-map.png"))
    area = browser.script("const r = document.getElementById('area').getBoundingClientRect();"
                          "return {x: r.left, y: r.top, width: r.width, height: r.height};")
    found = {}
    for tag, (x, y, colour) in expected.items():
        px = area["x"] + min(max(x, 0), AREA) / AREA * area["width"]
        py = area["y"] + (AREA - min(max(y, 0), AREA)) / AREA * area["height"]
        dot = dots[tag]
        assert abs(dot["x"] - px) < 1.5 and abs(dot["y"] - py) < 1.5, (tag, dot, px, py)
        want = colour or hex_colour(dot["fill"])
        seen = picture.pixel(px - box["x"], py - box["y"])
        assert close_to(seen, want), f"tag {tag} at ({px:.0f}, {py:.0f}): {seen}, not {want}"
        found[tag] = seen
    return found


def apart(points, tag, distance=20):
    """Whether tag's point is clear of the others' (a dot drawn over another hides it)."""
    x, y = points[tag]
    return all(math.hypot(x - ox, y - oy) > distance for t, (ox, oy) in points.items() if t != tag)


def assert_only_from(browser, broker):
    origin = f"127.0.0.1:{broker.websockets_port}"
    # Inline data, and the objects the page makes itself (blob:<its origin>/...), are no requests.
    urls = [u.removeprefix("blob:") for u in browser.requested_urls()
            if not u.startswith(("data:", "about:"))]
    assert urls, "no request seen in the network log"
    assert any(u.startswith(f"ws://{origin}/") for u in urls), urls
    strangers = [u for u in urls if urlsplit(u).netloc != origin
                 or urlsplit(u).scheme not in ("http", "ws")]
    assert not strangers, strangers


# ---- the page against moving tags ----

def test_table_and_dots_follow_the_stream(browser, page_broker, moving_tags):
    watch = StreamWatch(page_broker.port)
    try:
        open_page(browser, page_broker)
        assert wait_until(lambda: set(table(browser)) == set(TAGS), 15), \
            (table(browser), browser.text("connection"), browser.text("notice"))
        # Within one update: the table holds one of the last messages the stream carried.
        seen = {tag: set() for tag in TAGS}
        for _ in range(12):
            shown = table(browser)
            time.sleep(0.05)
            for tag in TAGS:
                row = shown[tag]
                recent = [(m["x"], m["y"]) for m in watch.recent(tag)]
                assert (row["x"], row["y"]) in recent, (tag, row, recent)
                assert row["state"] == "present" and row["age"] in ("0 s", "1 s", "2 s"), \
                    (row, watch.recent(tag, 8))
                seen[tag].add((row["x"], row["y"]))
            time.sleep(0.25)
        assert all(len(points) >= 3 for points in seen.values()), \
            (seen, {tag: [(m["seq"], m["ts"]) for m in watch.recent(tag, 40)] for tag in TAGS})
        assert browser.text("gateway-online") == "online"
        assert browser.text("gateway-serial") == "streaming"
        if getattr(moving_tags, "health", False):
            assert wait_until(lambda: "reports: " in browser.text("health"), 10), \
                browser.text("health")

        moving_tags.pause()
        try:
            still = settled_positions(browser)
            assert still == {tag: (watch.recent(tag, 1)[0]["x"], watch.recent(tag, 1)[0]["y"])
                             for tag in TAGS}
            check_dots(browser, {tag: (*still[tag], None) for tag in TAGS if apart(still, tag)},
                       "moving")
        finally:
            moving_tags.resume()
        assert_only_from(browser, page_broker)
    finally:
        watch.close()


def test_silent_tags_turn_absent_and_come_back(browser, page_broker, moving_tags):
    open_page(browser, page_broker)
    assert wait_until(lambda: set(table(browser)) == set(TAGS), 15), table(browser)
    moving_tags.pause()
    try:
        assert wait_until(lambda: all(row["state"] == "absent"
                                      for row in table(browser).values()), ABSENT_S + 5), \
            table(browser)
        last = positions(browser)
        check_dots(browser, {tag: (*last[tag], GREY) for tag in TAGS if apart(last, tag)}, "absent")
        # The age goes on counting from the last report.
        time.sleep(1.2)
        assert all(int(row["age"].split()[0]) >= ABSENT_S for row in table(browser).values())
    finally:
        moving_tags.resume()
    assert wait_until(lambda: all(row["state"] == "present"
                                  for row in table(browser).values()), 10), table(browser)


def test_a_lost_broker_is_said_and_the_page_comes_back(browser, page_broker, moving_tags):
    open_page(browser, page_broker)
    assert wait_until(lambda: browser.text("connection").startswith("Connected"), 15)
    assert wait_until(lambda: set(table(browser)) == set(TAGS), 15), table(browser)
    page_broker.stop()
    assert wait_until(lambda: "cannot be reached" in browser.text("connection"), 10), \
        browser.text("connection")
    assert browser.text("gateway-online") == "unknown (no broker)"
    browser.screenshot(os.path.join(ARTIFACTS, "unreachable-page.png"))
    before = positions(browser)
    time.sleep(1)
    assert positions(browser) == before, "the table changed without a broker"
    page_broker.start()
    assert wait_until(lambda: browser.text("connection").startswith("Connected"), 20), \
        browser.text("connection")
    assert wait_until(lambda: positions(browser) != before
                      and set(table(browser)) == set(TAGS), 20), table(browser)
    assert wait_until(lambda: browser.text("gateway-online") == "online", 10)


# ---- states published by the test: what the gateway cannot be made to send at will ----

def test_published_states_are_shown_as_sent(browser, page_broker):
    now = int(time.time() * 1000)
    publisher = Publisher(page_broker.port)
    topic = f"positioning/{DEVICE_ID}/tags/"
    try:
        publisher.retain(topic + "4", stream_payload(4, 100, 400, 7, now))
        publisher.retain(topic + "5", stream_payload(5, 250, 250, 9, now - 65_000, present=False))
        publisher.retain(topic + "6", stream_payload(6, 800, -20, 2, now))
        # None of these is a tag's position: not shown.
        for name, payload in (("7", "{not json"), ("8", stream_payload(9, 1, 1, 1, now)),
                              ("21", stream_payload(21, 1, 1, 1, now)),
                              ("10", '{"id":10,"present":"yes","ts":1,"x":1,"y":1}'),
                              ("11", '{"id":11,"present":true,"ts":1,"x":"1","y":1}')):
            publisher.retain(topic + name, payload)
        # Health with members missing and text that must stay text.
        publisher.retain(f"positioning/{DEVICE_ID}/health", json.dumps({
            "version": "<img src=x onerror=window.injected=1>", "uptime_s": 3725,
            "serial": {"state": "opening", "reports": 0, "last_report_age_ms": -1},
            "broker": {"connections": 2, "connected_s": 75}, "rss_kb": 4100}))
        publisher.retain(STATUS_TOPIC, '{"online":true,"serial":"silent"}')

        open_page(browser, page_broker)
        assert wait_until(lambda: set(table(browser)) == {4, 5, 6}, 10), table(browser)
        rows = table(browser)
        assert (rows[4]["x"], rows[4]["y"], rows[4]["state"]) == (100, 400, "present")
        assert rows[5]["state"] == "absent" and rows[5]["age"] in ("65 s", "66 s", "67 s"), rows[5]
        assert rows[6]["state"] == "present, outside the area"
        assert wait_until(lambda: "<img src=x" in browser.text("health"), 5), browser.text("health")
        health = browser.text("health")
        for shown in ("Up for62 min 5 s",
                      "state: opening, reports: 0, last report age: none yet",
                      "connections: 2, connected: 75 s", "Memory4100 kB"):
            assert shown in health, (shown, health)
        assert browser.script("return document.querySelectorAll('img').length + "
                              "(window.injected || 0)") == 0
        assert (browser.text("gateway-online"), browser.text("gateway-serial")) == \
            ("online", "silent")
        colours = check_dots(browser, {4: (100, 400, None), 5: (250, 250, GREY),
                                       6: (800, -20, None)}, "published")
        assert not close_to(colours[4], GREY)
        # An absent tag's label says how long ago it last reported.
        assert "5 (6" in browser.script(
            "return document.querySelector(\"#labels text[data-tag='5']\").textContent")

        # A tag that goes absent turns grey at once; a retained message cleared removes it.
        publisher.retain(topic + "4", stream_payload(4, 100, 400, 8, now, present=False))
        assert wait_until(lambda: table(browser)[4]["state"] == "absent", 5), table(browser)
        check_dots(browser, {4: (100, 400, GREY)}, "published-absent")
        publisher.retain(topic + "4", b"")
        assert wait_until(lambda: set(table(browser)) == {5, 6}, 5), table(browser)
        publisher.retain(STATUS_TOPIC, '{"online":false}')
        assert wait_until(lambda: browser.text("gateway-online") == "offline", 5)
        assert_only_from(browser, page_broker)
    finally:
        publisher.close()


@pytest.mark.parametrize("device, status, retained, notice", [
    ("nobody-here", "", None, 'Nothing arrives for the device identifier "nobody-here"'),
    # A gateway without its stream: its status comes, no tag does.
    (DEVICE_ID, STATUS_TOPIC, '{"online":true,"serial":"streaming"}',
     f'No tag position arrives from "{DEVICE_ID}": the gateway runs without GATEWAY_STREAM=on'),
    ("gw+1", "", None, "The device identifier holds a wildcard (+ or #)."),
    ("gw/1", "", None, "The device identifier holds a /."),
    (DEVICE_ID, "site/#", None, "The status topic holds a wildcard (+ or #)."),
])
def test_a_device_that_sends_nothing_or_cannot_be_asked_for_is_said(browser, page_broker,
                                                                    device, status, retained,
                                                                    notice):
    if retained:
        publisher = Publisher(page_broker.port)
        publisher.retain(status, retained)
        publisher.close()
    open_page(browser, page_broker, device=device, status=status)
    assert wait_until(lambda: notice in browser.text("notice"), 12), \
        (browser.text("notice"), browser.text("connection"))
    assert table(browser) == {}


def test_a_broker_with_logins_is_asked_with_the_user_given_in_the_page(browser, workdir):
    if not os.path.exists(os.path.join(PAGE_DIR, "mqtt.min.js")):
        pytest.skip("the map page is not built (GATEWAY_MAP_PAGE_DIR; it needs npm)")
    broker = Broker(workdir, accounts={"map-viewer": "page secret"}, websockets_dir=PAGE_DIR)
    broker.start()
    try:
        open_page(browser, broker)
        assert wait_until(lambda: "refused the login" in browser.text("connection"), 10), \
            browser.text("connection")
        assert browser.script("return document.getElementById('login').open")
        browser.driver.find_element("id", "user").send_keys("map-viewer")
        browser.driver.find_element("id", "password").send_keys("page secret")
        browser.driver.find_element("css selector", "#device-form button").click()
        assert wait_until(lambda: browser.text("connection").startswith("Connected"), 10), \
            browser.text("connection")
        # The password is kept nowhere: neither in the address nor in the browser's storage.
        assert "secret" not in browser.driver.current_url
        assert browser.script("return localStorage.length + sessionStorage.length") == 0
    finally:
        broker.stop()


def test_the_gateways_own_health_and_status_are_shown(browser, page_broker, workdir, device):
    """The real gateway's health message and status topic, whatever its position stream does."""
    if not gateway_has("GATEWAY_HEALTH_INTERVAL_S"):
        pytest.skip("this gateway publishes no health message")
    gateway = Gateway(workdir, page_broker.port, device.path, env={
        "GATEWAY_HEALTH_INTERVAL_S": "5", "GATEWAY_STATUS_TOPIC": STATUS_TOPIC})
    try:
        gateway.wait_ready()
        device.write(report_frame(7, 120, 80))
        open_page(browser, page_broker)
        assert wait_until(lambda: "connections: 1" in browser.text("health"), 15), \
            browser.text("health")
        health = browser.text("health")
        for shown in ("Version", "Up for", "Broker", "Serial", "state: ", "Requests", "Memory"):
            assert shown in health, (shown, health)
        assert browser.text("gateway-online") == "online"
        browser.screenshot(os.path.join(ARTIFACTS, "health-page.png"))
    finally:
        gateway.stop()

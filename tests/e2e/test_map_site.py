"""The map page for a person, in headless Chromium against a mosquitto that serves it: with a site
message the plan image lies at its corners under the tags, the zones are outlined and named with
the occupancy their state messages give, the axes are in metres and every dot sits at its metre
position; labels of nearby tags never overlap; trouble (offline, a lost or silent serial line,
an unsynchronised clock, nothing arriving) is said in colour; ages follow the gateway's clock;
on a broker that sends no retained messages the page waits and fills. The test publishes every
message itself. Screenshots go to MAP_ARTIFACT_DIR."""

import json
import os
import shutil
import struct
import time
import zlib

import paho.mqtt.client as mqtt
import pytest

from conftest import DEVICE_ID, Broker, wait_until
from test_map_page import (ARTIFACTS, PAGE_DIR, STATUS_TOPIC, browser, open_page,  # noqa: F401
                           stream_payload, table)
from headless_chromium import close_to, hex_colour  # noqa: E402 (its path comes with the above)

PREFIX = f"positioning/{DEVICE_ID}"
# The plan: 25 m by 20 m, its bottom left corner at (2 m, 1 m); four quarters of four colours.
CORNERS = [[2.0, 1.0], [27.0, 21.0]]
QUARTERS = {"top left": (200, 30, 30), "top right": (30, 160, 60),
            "bottom left": (40, 70, 200), "bottom right": (230, 190, 20)}
SITE = {"frame": {"matrix": [[0.05, 0, 2], [0, 0.04, 1]]},
        "plan": {"image": "plan.png", "corners_m": CORNERS},
        "zones": [{"id": "dock", "name": "Loading dock",
                   "polygon_m": [[4, 3], [10, 3], [10, 7], [4, 7]]},
                  {"id": "bay-2", "name": "bay-2", "circle_m": {"center": [20, 15], "radius": 2.5}}],
        "hysteresis": {"margin_m": 0.3, "dwell_ms": 1000}, "ts": 1}
BAD = hex_colour("#b42318")
WARN = hex_colour("#8a4b00")


def plan_png(width=100, height=80):
    """A PNG of four coloured quarters (RGB, no filter)."""
    rows = b""
    for y in range(height):
        rows += b"\x00"
        for x in range(width):
            key = ("top " if y < height // 2 else "bottom ") + ("left" if x < width // 2 else "right")
            rows += bytes(QUARTERS[key])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@pytest.fixture
def site_broker(workdir):
    """A broker whose WebSockets listener serves the page with a plan image beside it."""
    if not os.path.exists(os.path.join(PAGE_DIR, "mqtt.min.js")):
        print("skipped: the map page is not built (GATEWAY_MAP_PAGE_DIR; it needs npm)")
        pytest.skip("the map page is not built (GATEWAY_MAP_PAGE_DIR; it needs npm)")
    served = os.path.join(workdir, "page")
    shutil.copytree(PAGE_DIR, served)
    with open(os.path.join(served, "plan.png"), "wb") as f:
        f.write(plan_png())
    b = Broker(workdir, websockets_dir=served)
    b.start()
    yield b
    b.stop()


class Sender:
    """Publishes as the gateway would: retained or live, each message waited for."""

    def __init__(self, port):
        self.client = mqtt.Client(client_id=f"map-site-{os.getpid()}-{time.monotonic_ns()}")
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def send(self, topic, payload, retain=True):
        text = payload if isinstance(payload, str) else json.dumps(payload, separators=(",", ":"))
        self.client.publish(topic, text, qos=1, retain=retain).wait_for_publish(5)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def sender(site_broker):
    s = Sender(site_broker.port)
    yield s
    s.close()


def tag_in_metres(tag, xm, ym, ts, zones=(), present=True):
    value = json.loads(stream_payload(tag, int((xm - 2) / 0.05), int((ym - 1) / 0.04), 1, ts,
                                      present))
    value.update({"xm": xm, "ym": ym, "zones": sorted(zones)})
    return value


def rect(browser, script):
    return browser.script("const r = (" + script + ").getBoundingClientRect();"
                          "return {x: r.left, y: r.top, width: r.width, height: r.height};")


def label_boxes(browser):
    return browser.script(
        "return [...document.querySelectorAll('#labels text')].map(t => {"
        "const r = t.getBoundingClientRect();"
        "return {tag: t.dataset.tag, x: r.left, y: r.top, width: r.width, height: r.height};});")


def assert_apart(boxes):
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            meet = (a["x"] < b["x"] + b["width"] and b["x"] < a["x"] + a["width"]
                    and a["y"] < b["y"] + b["height"] and b["y"] < a["y"] + a["height"])
            assert not meet, f"labels of tags {a['tag']} and {b['tag']} overlap: {a} {b}"


def test_the_plan_zones_and_tags_are_drawn_in_metres(browser, site_broker, sender):
    now = int(time.time() * 1000)
    sender.send(f"{PREFIX}/site", SITE)
    sender.send(f"{PREFIX}/zones/dock", {"id": "dock", "tags": [3, 7], "ts": now})
    sender.send(f"{PREFIX}/zones/bay-2", {"id": "bay-2", "tags": [], "ts": now})
    placed = {3: (6.0, 5.0), 7: (8.25, 4.5), 9: (14.5, 11.0)}
    for tag, (xm, ym) in placed.items():
        sender.send(f"{PREFIX}/tags/{tag}",
                    tag_in_metres(tag, xm, ym, now, ["dock"] if tag in (3, 7) else []))
    open_page(browser, site_broker)
    assert wait_until(lambda: set(browser.script(
        "return [...document.querySelectorAll('#tags tbody tr')].map(r => +r.dataset.tag)"))
        == set(placed), 10), browser.text("notice")
    assert wait_until(lambda: browser.script(
        "return document.querySelector('#plan image') !== null && "
        "[...document.querySelectorAll('#zones text')].length === 2"), 5)
    # The plan image loaded from the page's own listener.
    assert wait_until(lambda: browser.script(
        "return performance.getEntriesByType('resource').some(e => e.name.endsWith('/plan.png'))"),
        5)
    time.sleep(0.3)  # the image's first paint
    browser.screenshot(os.path.join(ARTIFACTS, "site-page.png"))
    picture, box = browser.element_picture("map-box", os.path.join(ARTIFACTS, "site-map.png"))
    area = rect(browser, "document.getElementById('area')")
    assert abs(area["width"] / area["height"] - 25 / 20) < 0.01, area

    def pixel_at(xm, ym):
        px = area["x"] + (xm - CORNERS[0][0]) / 25 * area["width"]
        py = area["y"] + (CORNERS[1][1] - ym) / 20 * area["height"]
        return px, py, picture.pixel(px - box["x"], py - box["y"])

    # Each quarter of the image where the corners put it, just inside each corner; nothing of
    # it just outside.
    for name, (xm, ym) in {"bottom left": (2.3, 1.3), "top left": (2.3, 20.7),
                           "top right": (26.7, 20.7), "bottom right": (26.7, 1.3)}.items():
        px, py, seen = pixel_at(xm, ym)
        assert close_to(seen, QUARTERS[name], 20), (name, px, py, seen)
    for xm, ym in ((1.6, 10.0), (27.4, 10.0)):
        _, _, seen = pixel_at(xm, ym)
        assert not any(close_to(seen, c, 40) for c in QUARTERS.values()), (xm, ym, seen)

    # Every dot within 1 px of its metre position, in its own colour.
    for tag, (xm, ym) in placed.items():
        dot = browser.script(
            "const c = document.querySelector(`#dots g[data-tag='${arguments[0]}'] circle`);"
            "const r = c.getBoundingClientRect();"
            "return {x: r.left + r.width / 2, y: r.top + r.height / 2, fill: c.getAttribute('fill')};",
            tag)
        px, py, seen = pixel_at(xm, ym)
        assert abs(dot["x"] - px) <= 1 and abs(dot["y"] - py) <= 1, (tag, dot, px, py)
        assert close_to(seen, hex_colour(dot["fill"])), (tag, seen, dot["fill"])

    # The zones named with their occupancy as published; the axes in metres.
    zones = browser.script("return Object.fromEntries([...document.querySelectorAll('#zones g')]"
                           ".map(g => [g.dataset.zone, g.querySelector('text').textContent]))")
    assert zones == {"dock": "Loading dock: 2 (3, 7)", "bay-2": "bay-2: 0"}, zones
    axes = browser.script("return [...document.querySelectorAll('#axes text')].map(t => t.textContent)")
    assert "x (m)" in axes and "y (m)" in axes and "10" in axes and "20" in axes, axes
    rows = browser.script("return [...document.querySelectorAll('#tags tbody tr')].map(r => "
                          "[...r.cells].map(c => c.textContent))")
    assert ["3", "6.00", "5.00"] == rows[0][:3] and rows[0][4] == "present, in Loading dock", rows
    # No tag's label over another's, nor over a zone's name.
    zone_names = browser.script(
        "return [...document.querySelectorAll('#zones text')].map(t => {"
        "const r = t.getBoundingClientRect();"
        "return {tag: 'zone ' + t.textContent, x: r.left, y: r.top, width: r.width, height: r.height};});")
    assert_apart(label_boxes(browser) + zone_names)

    # A zone's state that changes is drawn as it comes.
    sender.send(f"{PREFIX}/zones/dock", {"id": "dock", "tags": [7], "ts": now + 1})
    assert wait_until(lambda: browser.script(
        "return document.querySelector(\"#zones g[data-zone='dock'] text\").textContent")
        == "Loading dock: 1 (7)", 5)

    # The site cleared: the page is as it is without one.
    sender.send(f"{PREFIX}/site", "")
    assert wait_until(lambda: browser.script(
        "return document.querySelector('#plan image') === null && "
        "document.getElementById('area').getAttribute('height') === '500'"), 5)


def test_a_plan_on_another_host_is_not_loaded(browser, site_broker, sender):
    site = dict(SITE, plan={"image": "http://192.0.2.1/plan.png", "corners_m": CORNERS})
    sender.send(f"{PREFIX}/site", site)
    open_page(browser, site_broker)
    assert wait_until(lambda: "not on this page's host" in browser.text("notice"), 10), \
        browser.text("notice")
    assert browser.script("return document.querySelector('#plan image') === null")
    assert browser.script("return document.querySelectorAll('#zones g').length") == 2


def test_labels_of_tags_close_together_never_overlap(browser, site_broker, sender):
    now = int(time.time() * 1000)
    cluster = {11: (250, 250), 12: (256, 252), 13: (248, 259), 14: (261, 244), 15: (252, 263),
               16: (244, 248), 17: (258, 258), 18: (250, 240), 19: (400, 20), 20: (404, 24)}
    for tag, (x, y) in cluster.items():
        sender.send(f"{PREFIX}/tags/{tag}", stream_payload(tag, x, y, 1, now, tag != 20))
    open_page(browser, site_broker)
    assert wait_until(lambda: set(table(browser)) == set(cluster), 10), table(browser)
    time.sleep(0.2)
    browser.screenshot(os.path.join(ARTIFACTS, "labels-page.png"))
    boxes = label_boxes(browser)
    assert len(boxes) == len(cluster)
    assert_apart(boxes)
    # Far labels are joined to their dots.
    assert browser.script("return document.querySelectorAll('#leaders line').length") > 0


TROUBLE = [
    # (what is published, the trouble line's words, its colour, the gateway field that shows it)
    ("offline", {STATUS_TOPIC: '{"online":false}'}, "Gateway offline", BAD,
     ("gateway-online", "offline", "bad")),
    ("serial lost", {STATUS_TOPIC: '{"online":true,"serial":"lost"}'}, "Serial line lost", BAD,
     ("gateway-serial", "lost", "bad")),
    ("serial silent", {STATUS_TOPIC: '{"online":true,"serial":"silent"}'}, "Serial line silent",
     BAD, ("gateway-serial", "silent", "bad")),
    ("serial silent, from the health", {f"{PREFIX}/health": {"version": "x", "ts": 5000,
                                                             "serial": {"state": "silent"}}},
     "Serial line silent", BAD, ("gateway-serial", "silent", "bad")),
    ("serial opening", {STATUS_TOPIC: '{"online":true,"serial":"opening"}'}, "Serial line opening",
     WARN, ("gateway-serial", "opening", "warn")),
    ("clock", {f"{PREFIX}/health": {"version": "x", "ts": 5000, "synced": False,
                                    "clock": {"synced": False, "source": "adjtimex"},
                                    "serial": {"state": "streaming"}}},
     "Gateway clock not synchronised", WARN, ("gateway-clock", "not synchronised", "warn")),
    ("clock, the health's own flag", {f"{PREFIX}/health": {"version": "x", "ts": 5000,
                                                           "synced": False,
                                                           "serial": {"state": "streaming"}}},
     "Gateway clock not synchronised", WARN, ("gateway-clock", "not synchronised", "warn")),
    ("nothing arriving", {}, "Nothing arriving from the gateway", WARN, None),
]


@pytest.mark.parametrize("published, words, colour, field",
                         [case[1:] for case in TROUBLE], ids=[case[0] for case in TROUBLE])
def test_trouble_is_said_in_colour(browser, site_broker, sender, published, words, colour, field):
    now = int(time.time() * 1000)
    for topic, payload in published.items():
        sender.send(topic, payload)
    if published:
        sender.send(f"{PREFIX}/tags/2", stream_payload(2, 100, 100, 1, 5000 if "clock" in words.lower()
                                                       else now))
    open_page(browser, site_broker)
    assert wait_until(lambda: words in browser.text("trouble"), 12), \
        (browser.text("trouble"), browser.text("notice"))
    seen = browser.script("const li = [...document.querySelectorAll('#trouble li')]"
                          ".find(l => l.textContent.includes(arguments[0]));"
                          "return getComputedStyle(li).color;", words)
    assert close_to(hex_colour(seen), colour), seen
    assert browser.script("return document.getElementById('map-box').dataset.trouble") == \
        ("bad" if colour == BAD else "warn")
    if field:
        element, text, kind = field
        assert browser.text(element) == text
        assert browser.script(f"return document.getElementById('{element}').className") == kind
    if words == "Gateway offline":
        # The table does not go on saying the tags are there.
        assert table(browser)[2]["state"] == "present when the gateway went offline", table(browser)
    if "clock" in words.lower():
        # No age from a clock that is not synchronised: the table says so instead.
        assert wait_until(lambda: table(browser).get(2, {}).get("age")
                          == "gateway clock not synchronised", 5), table(browser)
        assert "gateway clock not synchronised" in browser.text("health")
    browser.screenshot(os.path.join(ARTIFACTS, f"trouble-{words.split(':')[0].replace(' ', '-')}.png"))


def test_ages_follow_the_gateways_clock(browser, site_broker, sender):
    """A gateway whose clock is an hour behind the browser's: a tag that reported 4 s ago by the
    gateway's clock is 4 s old, not an hour."""
    behind = 3_600_000
    open_page(browser, site_broker)
    assert wait_until(lambda: browser.text("connection").startswith("Connected"), 10)
    now = int(time.time() * 1000)
    sender.send(f"{PREFIX}/health", {"version": "x", "ts": now - behind,
                                     "clock": {"synced": True, "source": "adjtimex"}}, retain=False)
    sender.send(f"{PREFIX}/tags/4", stream_payload(4, 10, 10, 1, now - behind - 4000), retain=False)
    assert wait_until(lambda: 4 in table(browser), 5), table(browser)
    assert table(browser)[4]["age"] in ("4 s", "5 s", "6 s"), table(browser)
    assert browser.text("gateway-clock") == "synchronised"


def test_a_broker_without_retained_messages_is_waited_for(browser, site_broker, sender):
    """As on a broker that gives a wildcard subscription no retained message: the page says it
    waits, then fills as the messages come."""
    open_page(browser, site_broker)
    assert wait_until(lambda: "waiting for the gateway's messages" in browser.text("connection"),
                      10), browser.text("connection")
    assert wait_until(lambda: "keeps waiting" in browser.text("notice"), 12), browser.text("notice")
    now = int(time.time() * 1000)
    for tag in (1, 2):
        sender.send(f"{PREFIX}/tags/{tag}", stream_payload(tag, 100 * tag, 50, 1, now), retain=False)
    assert wait_until(lambda: set(table(browser)) == {1, 2}, 5), table(browser)
    assert browser.text("notice") == ""
    assert "waiting" not in browser.text("connection")

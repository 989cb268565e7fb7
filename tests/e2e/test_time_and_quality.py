"""Time and presence a consumer can trust, against the real gateway and a private mosquitto:
no retained present tag left by a killed gateway on MQTT 5 (and what 3.1.1 keeps), an answer's
age in its User Properties, the clock's "synced":false marks while the kernel says the clock is
unsynchronised, and the health message at each change of the serial state and at the stop."""

import json
import queue
import time

import pytest

from conftest import (DEVICE_ID, Mqtt5Client, bind_and_sync, report_frame, sync_commands,
                      wait_until)

TAGS = f"positioning/{DEVICE_ID}/tags/"
HEALTH = f"positioning/{DEVICE_ID}/health"
# Absent after 1 s: a present message expires after 3 s and an interval, rounded up: 4 s.
STREAM = {"GATEWAY_STREAM": "on", "GATEWAY_STREAM_INTERVAL_MS": "50",
          "GATEWAY_TAG_ABSENT_S": "1"}
EXPIRY_S = 4


class Listener(Mqtt5Client):
    """A client of its own (MQTT 5) on `topic_filter`: (topic, payload, retained, properties)."""

    def __init__(self, port, topic_filter):
        super().__init__(port, [topic_filter], "time",
                         lambda m: (m.topic, m.payload.decode(), bool(m.retain), m.properties))

    def next(self, timeout=5):
        return self.messages.get(timeout=timeout)

    def until(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if predicate(message):
                return message
        raise AssertionError("no matching message arrived")

    def all_within(self, seconds):
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                got.append(self.messages.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                break
        return got


def kill_with_twenty_present_tags(start_gateway, app, device, broker, version):
    gateway = start_gateway(env=dict(STREAM, GATEWAY_MQTT_VERSION=version))
    gateway.wait_ready()
    sync_commands(gateway, app)
    watch = Listener(broker.port, TAGS + "+")
    device.write(b"".join(report_frame(tag, tag, tag) for tag in range(1, 21)))
    seen = set()
    while len(seen) < 20:
        topic, text, _, _ = watch.next()
        if json.loads(text)["present"]:
            seen.add(topic)
    watch.close()
    gateway.proc.kill()
    gateway.exit_code()
    killed_at = time.monotonic()
    return killed_at


@pytest.mark.parametrize("version,kept", [("5", 0), ("3.1.1", 20)])
def test_a_killed_gateway_leaves_no_present_tag_on_mqtt5(start_gateway, app, device, broker,
                                                         version, kept):
    killed_at = kill_with_twenty_present_tags(start_gateway, app, device, broker, version)
    time.sleep(max(0.0, killed_at + EXPIRY_S + 0.5 - time.monotonic()))
    late = Listener(broker.port, TAGS + "+")
    try:
        retained = [m for m in late.all_within(1.0) if m[2]]
    finally:
        late.close()
    present = [m for m in retained if json.loads(m[1])["present"]]
    # On 3.1.1 the retained present messages stay: the status topic's will is what says the
    # gateway is gone there.
    assert len(present) == kept, present


def test_an_answer_carries_the_reports_time_and_age_on_mqtt5(start_gateway, app, device, broker):
    gateway = start_gateway()
    gateway.wait_ready()
    bind_and_sync(gateway, app, "A", "6")
    answers = Listener(broker.port, f"positioning/{DEVICE_ID}")
    try:
        before = time.time_ns() // 1_000_000
        device.write(report_frame(6, 61, 62))
        time.sleep(0.3)
        app.request("A")
        _, text, _, properties = answers.next(timeout=10)
        assert json.loads(text)["body"]["resX"] == 61, text
        user = dict(getattr(properties, "UserProperty", []))
        assert set(user) == {"ts", "age_ms"}, user
        assert before <= int(user["ts"]) <= time.time_ns() // 1_000_000, (before, user)
        assert 250 <= int(user["age_ms"]) < 5000, user
    finally:
        answers.close()


def test_unsynchronised_clock_marks_every_message(start_gateway, app, device, broker):
    health = Listener(broker.port, HEALTH)
    tags = Listener(broker.port, TAGS + "+")
    try:
        gateway = start_gateway(env=dict(STREAM, GATEWAY_CLOCK_CHECK="kernel",
                                         GATEWAY_HEALTH_INTERVAL_S="5"))
        gateway.wait_ready()
        if not any("系统时钟未同步" in line for line in gateway.out()):
            pytest.skip("this machine's clock is synchronised: no unsynchronised state to see")
        device.write(report_frame(4, 40, 41))
        _, text, _, _ = tags.next()
        assert json.loads(text)["synced"] is False, text
        _, text, _, _ = health.next()
        body = json.loads(text)
        assert body["synced"] is False and body["clock"] == {"synced": False,
                                                              "source": "adjtimex"}, body
    finally:
        health.close()
        tags.close()


def test_health_follows_the_serial_state_and_the_stop(start_gateway, app, device, broker):
    health = Listener(broker.port, HEALTH)
    try:
        gateway = start_gateway(env={"GATEWAY_HEALTH_INTERVAL_S": "3600"})
        gateway.wait_ready()
        sync_commands(gateway, app)
        first = json.loads(health.next()[1])
        assert first["serial"]["state"] == "opening", first
        device.write(report_frame(2, 1, 1))
        streaming = json.loads(health.until(
            lambda m: json.loads(m[1])["serial"]["state"] == "streaming")[1])
        assert streaming["serial"]["reports"] == 1, streaming
        assert gateway.interrupt() == 2
        last = json.loads(health.until(
            lambda m: json.loads(m[1])["serial"]["state"] == "stopped")[1])
        assert last["serial"]["reports"] == 1, last
    finally:
        health.close()
    kept = Listener(broker.port, HEALTH)
    try:
        _, text, retained, _ = kept.next()
        assert retained and json.loads(text)["serial"]["state"] == "stopped", text
    finally:
        kept.close()


def test_each_tags_link_figures_retained_and_in_health(start_gateway, app, device, broker):
    links = Listener(broker.port, TAGS + "+/link")
    health = Listener(broker.port, HEALTH)
    try:
        gateway = start_gateway(env=dict(STREAM, GATEWAY_LINK_INTERVAL_S="1",
                                         GATEWAY_HEALTH_INTERVAL_S="5"))
        gateway.wait_ready()
        for k in range(30):  # 20 Hz for 1.5 s
            device.write(report_frame(5, k, k))
            time.sleep(0.05)
        topic, text, _, _ = links.next(timeout=5)
        body = json.loads(text)
        assert topic == f"{TAGS}5/link", topic
        assert list(body) == ["rate_hz", "gap_max_ms", "age_ms", "ts"], body
        assert 5 <= body["rate_hz"] <= 25 and 0 <= body["gap_max_ms"] < 1000, body
        summed = json.loads(health.until(lambda m: "5" in json.loads(m[1]).get("links", {}))[1])
        assert set(summed["links"]["5"]) == {"rate_hz", "gap_max_ms", "age_ms"}, summed
    finally:
        links.close()
        health.close()


def test_the_filter_publishes_xf_yf_and_rejects_a_jump(start_gateway, app, device, broker):
    tags = Listener(broker.port, TAGS + "9")
    try:
        gateway = start_gateway(env=dict(STREAM, GATEWAY_FILTER="on",
                                         GATEWAY_FILTER_MAX_SPEED="3000"))
        gateway.wait_ready()
        for x in (1000, 1010, 1020, 60000):  # the last one 59 km/s away
            device.write(report_frame(9, x, 2000))
            time.sleep(0.1)
            _, text, _, _ = tags.until(lambda m: json.loads(m[1])["x"] == x)
            body = json.loads(text)
            assert set(body) >= {"xf", "yf"} and body["y"] == 2000, body
            assert abs(body["xf"] - min(x, 1030)) <= 30 and abs(body["yf"] - 2000) < 1, body
    finally:
        tags.close()

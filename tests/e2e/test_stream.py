"""The position stream against the real gateway, a private mosquitto and frames written to the
pseudo-terminal: exact coordinates, retained state for a late subscriber, absence after a
silence, absence at the stop, the state again after a broker restart, answers unchanged while
it runs, and nothing at all while it is off."""

import json
import os
import queue
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import DEVICE_ID, App, bind_and_sync, report_frame, sync_commands

TAGS = f"positioning/{DEVICE_ID}/tags/"
STREAM_ON = {"GATEWAY_STREAM": "on", "GATEWAY_STREAM_INTERVAL_MS": "50",
             "GATEWAY_TAG_ABSENT_S": "1"}


class Follower:
    """A subscriber to every tag's stream: (topic, message, retained, arrival) in `messages`."""

    def __init__(self, port, topic_filter=TAGS + "+"):
        self.messages = queue.Queue()
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"e2e-follower-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_message = lambda c, u, m: self.messages.put(
            (m.topic, m.payload.decode(), bool(m.retain), time.monotonic()))
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic_filter)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert subscribed.wait(10), "the follower did not subscribe"

    def next(self, timeout=5):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no stream message arrived") from None

    def until(self, predicate, timeout=10):
        """The messages up to and including the first one the predicate takes."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            message = self.next(max(0.01, deadline - time.monotonic()))
            seen.append(message)
            if predicate(message):
                return seen

    def quiet(self, timeout):
        try:
            message = self.messages.get(timeout=timeout)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected stream message {message!r}")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def follower(broker):
    f = Follower(broker.port)
    yield f
    f.close()


def wall_ms():
    return time.time_ns() // 1_000_000


def payload(tag, present, seq, ts, x, y):
    return json.dumps({"id": tag, "present": present, "seq": seq, "ts": ts, "x": x, "y": y},
                      separators=(",", ":"))


def streamed(message):
    topic, text, _, _ = message
    return topic, json.loads(text)


def start_streaming(start_gateway, app, env=STREAM_ON):
    gateway = start_gateway(env=env)
    gateway.wait_ready()
    sync_commands(gateway, app)
    return gateway


def test_moving_tags_stream_their_exact_coordinates_with_time_and_count(start_gateway, app,
                                                                        device, follower):
    start_streaming(start_gateway, app)
    path = [(1, 0, 0), (2, 500, 1), (20, 65535, 65535), (1, 17, 4242), (2, 499, 0),
            (20, 3, 9)]
    seq = {}
    for tag, x, y in path:
        before = wall_ms()
        device.write(report_frame(tag, x, y))
        topic, text, retained, _ = follower.next()
        after = wall_ms()
        seq[tag] = seq.get(tag, 0) + 1
        body = json.loads(text)
        assert topic == f"{TAGS}{tag}" and not retained
        assert before <= body["ts"] <= after, (before, body, after)
        assert text == payload(tag, True, seq[tag], body["ts"], x, y)
        time.sleep(0.06)  # past the interval: each report is a message of its own


def test_a_burst_is_coalesced_into_its_latest_report(start_gateway, app, device, follower):
    start_streaming(start_gateway, app)
    device.write(b"".join(report_frame(5, k, 1000 - k) for k in range(1, 201)))
    messages = follower.until(lambda m: json.loads(m[1])["seq"] == 200)
    assert all(streamed(m)[0] == f"{TAGS}5" for m in messages)
    last = json.loads(messages[-1][1])
    assert (last["x"], last["y"], last["present"]) == (200, 800, True)
    assert len(messages) < 20, f"{len(messages)} messages for one burst"
    seqs = [json.loads(m[1])["seq"] for m in messages]
    assert seqs == sorted(set(seqs)), seqs


def test_a_late_subscriber_gets_the_retained_state_at_once(start_gateway, app, device,
                                                           follower, broker):
    start_streaming(start_gateway, app, dict(STREAM_ON, GATEWAY_TAG_ABSENT_S="60"))
    for tag, x, y in [(3, 30, 31), (4, 40, 41), (3, 32, 33)]:
        device.write(report_frame(tag, x, y))
        time.sleep(0.06)
    follower.until(lambda m: json.loads(m[1]) | {"ts": 0} == json.loads(
        payload(3, True, 2, 0, 32, 33)))

    late = Follower(broker.port)
    try:
        got = {}
        for _ in range(2):
            topic, text, retained, _ = late.next(timeout=2)
            assert retained, (topic, text)
            got[topic] = json.loads(text)
        assert {t: (b["present"], b["seq"], b["x"], b["y"]) for t, b in got.items()} == {
            f"{TAGS}3": (True, 2, 32, 33), f"{TAGS}4": (True, 1, 40, 41)}
    finally:
        late.close()


def test_a_silent_tag_turns_absent_within_the_bound_and_present_again(start_gateway, app,
                                                                      device, follower):
    start_streaming(start_gateway, app)  # absent after 1 s
    device.write(report_frame(8, 80, 81))
    _, text, _, first_at = follower.next()
    first = json.loads(text)
    # Another tag keeps the line busy: the serial line is live, only tag 8 is silent.
    for k in range(12):
        device.write(report_frame(9, k, k))
        time.sleep(0.1)
    messages = follower.until(lambda m: m[0] == f"{TAGS}8", timeout=5)
    topic, text, _, absent_at = messages[-1]
    assert text == payload(8, False, 1, first["ts"], 80, 81)
    assert 0.9 <= absent_at - first_at <= 1.6, absent_at - first_at

    device.write(report_frame(8, 82, 83))
    message = follower.until(lambda m: m[0] == f"{TAGS}8")[-1]
    body = json.loads(message[1])
    assert (body["present"], body["seq"], body["x"], body["y"]) == (True, 2, 82, 83)


def test_the_stop_marks_every_present_tag_absent(start_gateway, app, device, follower, broker):
    gateway = start_streaming(start_gateway, app, dict(STREAM_ON, GATEWAY_TAG_ABSENT_S="60"))
    for tag in (1, 2, 3):
        device.write(report_frame(tag, tag * 10, tag * 11))
    follower.until(lambda m: m[0] == f"{TAGS}3")
    assert gateway.interrupt() == 2
    absent = {}
    for _ in range(3):
        topic, body = streamed(follower.next())
        absent[topic] = body
    assert {t: (b["present"], b["seq"], b["x"], b["y"]) for t, b in absent.items()} == {
        f"{TAGS}{tag}": (False, 1, tag * 10, tag * 11) for tag in (1, 2, 3)}

    late = Follower(broker.port)  # what the broker keeps says the same
    try:
        kept = {streamed(late.next(2))[0] for _ in range(3)}
        assert kept == set(absent)
        assert all(not b["present"] for b in absent.values())
    finally:
        late.close()


def test_a_restarted_broker_gets_every_tags_state_again(start_gateway, app, device, broker):
    gateway = start_streaming(start_gateway, app, dict(STREAM_ON, GATEWAY_TAG_ABSENT_S="600"))
    device.write(report_frame(6, 60, 61))
    device.write(report_frame(7, 70, 71))
    before = Follower(broker.port)
    try:
        assert {streamed(before.next())[0] for _ in range(2)} == {f"{TAGS}6", f"{TAGS}7"}
    finally:
        before.close()
    app.close()
    broker.stop()  # without persistence: the retained messages are gone
    gateway.wait_err("连接已丢失")
    broker.start()
    after = Follower(broker.port)
    try:
        got = {}
        while len(got) < 2:
            topic, body = streamed(after.next(timeout=30))
            got[topic] = body
        assert {t: (b["present"], b["seq"], b["x"], b["y"]) for t, b in got.items()} == {
            f"{TAGS}6": (True, 1, 60, 61), f"{TAGS}7": (True, 1, 70, 71)}
    finally:
        after.close()


def test_answers_are_unchanged_while_the_stream_runs(start_gateway, app, device, follower):
    gateway = start_streaming(start_gateway, app)
    device.write(report_frame(11, 123, 456))
    bind_and_sync(gateway, app, "S1", "11")
    raw = queue.Queue()
    app.client.on_message = lambda c, u, m: raw.put((m.topic, m.payload))
    stop = threading.Event()

    def line_at_full_rate():
        k = 0
        while not stop.is_set():
            device.write(report_frame(12, k % 500, 7))
            k += 1
            time.sleep(0.0017)

    writer = threading.Thread(target=line_at_full_rate)
    writer.start()
    try:
        for _ in range(20):
            app.request("S1")
            topic, body = raw.get(timeout=5)
            assert topic == f"positioning/{DEVICE_ID}"
            assert body == (b'{"body":{"id":11,"resHeight":500,"resWidth":500,"resX":123,'
                            b'"resY":456,"resZ":0},"head":{"message_type":1}}')
    finally:
        stop.set()
        writer.join()
    assert any(streamed(m)[0] == f"{TAGS}12" for m in drain(follower))


def drain(follower):
    messages = []
    while True:
        try:
            messages.append(follower.messages.get_nowait())
        except queue.Empty:
            return messages


def test_nothing_is_streamed_while_the_setting_is_unset(start_gateway, app, device, broker):
    everything = Follower(broker.port, topic_filter=TAGS + "#")
    try:
        gateway = start_streaming(start_gateway, app, env={})
        for k in range(50):
            device.write(report_frame(k % 20 + 1, k, k))
        bind_and_sync(gateway, app, "Q", "1")  # the frames have been taken by now
        assert gateway.interrupt() == 2
        everything.quiet(1.0)
    finally:
        everything.close()

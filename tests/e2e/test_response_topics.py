"""Answers go only where they may: Response Topics on a gateway's own topics are refused (the
position topic still answers), and an answer that would not fit the broker's Maximum Packet Size
is not sent, without the gateway ever being disconnected. Against a real mosquitto with
max_packet_size 70000, as the lock-down guide configures it."""

import queue
import time

import pytest

from conftest import Broker, Mqtt5Client, bind_and_sync, position, with_correlation

BROKER_MAXIMUM = 70000
LOSS = "连接已丢失"


@pytest.fixture
def broker(workdir):
    b = Broker(workdir)
    with open(b.conf, "a") as f:
        f.write(f"max_packet_size {BROKER_MAXIMUM}\n")
    b.start()
    yield b
    b.stop()


def packet_bytes(topic, payload, correlation):
    """The bytes of a QoS 0 MQTT 5 PUBLISH with Correlation Data."""
    def varint(n):
        size = 1
        while n >= 128:
            n //= 128
            size += 1
        return size
    properties = 3 + len(correlation) if correlation else 0
    remaining = 2 + len(topic.encode()) + varint(properties) + properties + len(payload)
    return 1 + varint(remaining) + remaining


class Watcher(Mqtt5Client):
    """An MQTT 5 client that asks with Response Topics and sees every message on the broker."""

    def __init__(self, port):
        super().__init__(port, ["#"], "watch", with_correlation)

    def answers(self, until_topic, timeout=10):
        """The answers (payloads with resX) seen until one arrives on until_topic."""
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.messages.get(timeout=0.1)
            except queue.Empty:
                continue
            if b"resX" in message[1]:
                got.append(message)
                if message[0] == until_topic:
                    return got
        raise AssertionError(f"no answer on {until_topic}: {got}")


HOSTILE = [
    "ser2dev/gw-e2e", "ser2dev/gw-other", "app2dev/A", "app2dev/other", "positioning/gw-e2e",
    "positioning/gw-other", "positioning/gw-e2e/status", "positioning/gw-e2e/health",
    "positioning/gw-e2e/probe", "homeassistant/status", "site/gw-other/status", "$SYS/x",
]


def test_a_response_topic_on_a_gateways_own_topics_is_refused_and_the_position_topic_answers(
        start_gateway, broker, app):
    gateway = start_gateway(env={"GATEWAY_STATUS_TOPIC": "site/{id}/status"})
    gateway.wait_ready()
    bind_and_sync(gateway, app, "A", "5")
    position_topic = f"positioning/{gateway.topic_id()}"
    watcher = Watcher(broker.port)
    try:
        for topic in HOSTILE:
            watcher.request("A", topic.replace("gw-e2e", gateway.topic_id()), b"c")
            # Only the position topic carries the answer: nothing lands on the hostile topic.
            assert [t for t, _, _ in watcher.answers(position_topic)] == [position_topic], topic
            assert app.next_position() == position(5, 0, 0)
        watcher.request("A", "answers/ok", b"c")
        got = watcher.answers("answers/ok")
        assert sorted(t for t, _, _ in got) == sorted([position_topic, "answers/ok"]), got
    finally:
        watcher.close()
    refusals = [line for line in gateway.err() if "的响应主题" in line]
    assert len(refusals) == 1, refusals  # one line per 10 s, whatever the flood
    assert "不予使用（属于网关的主题空间" in refusals[0], refusals
    assert not any(LOSS in line for line in gateway.err()), gateway.err()


def test_an_answer_beyond_the_brokers_maximum_is_not_sent_and_the_gateway_stays_connected(
        start_gateway, broker, app):
    gateway = start_gateway()
    gateway.wait_ready()
    bind_and_sync(gateway, app, "A", "5")
    position_topic = f"positioning/{gateway.topic_id()}"
    watcher = Watcher(broker.port)
    try:
        # A long Response Topic and long Correlation Data (each at most 65535 bytes).
        topic = "answers/" + "t" * 30000
        watcher.request("A", topic, b"x")
        payload = watcher.answers(topic)[-1][1]
        at_limit = BROKER_MAXIMUM - packet_bytes(topic, payload, b"")
        while packet_bytes(topic, payload, b"x" * at_limit) > BROKER_MAXIMUM:
            at_limit -= 1
        correlation = b"x" * at_limit
        assert packet_bytes(topic, payload, correlation) == BROKER_MAXIMUM
        for _ in range(3):
            # At the limit: answered there; one byte over: the position topic alone.
            watcher.request("A", topic, correlation)
            got = watcher.answers(topic)
            assert got[-1][2] == correlation, gateway.err()
            watcher.request("A", topic, correlation + b"x")
            assert [t for t, _, _ in watcher.answers(position_topic)] == [position_topic]
        watcher.request("A", topic, b"after")
        assert watcher.answers(topic)[-1][2] == b"after"
    finally:
        watcher.close()
    too_large = [line for line in gateway.err() if "超过代理的最大报文长度" in line]
    assert len(too_large) == 1, gateway.err()
    assert f"有 {BROKER_MAXIMUM + 1} 字节，超过代理的最大报文长度 {BROKER_MAXIMUM} 字节" \
        in too_large[0], too_large
    assert not any(LOSS in line for line in gateway.err()), gateway.err()

"""MQTT 5 against a real mosquitto: the protocol the gateway speaks, the broker holding back a
message beyond the gateway's bound, the takeover named by the broker, answers on a request's
Response Topic, and the fallback to 3.1.1 with a broker that does not speak 5."""

import json
import os
import queue
import sys
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import (App, Mqtt5Client, bind_and_sync, position, sync_commands, wait_until,
                      with_correlation)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mqtt_proxy import MqttProxy  # noqa: E402

CLIENT_ID = "gw-e2e-mqtt5"
FALLBACK = "不接受 MQTT 5"
FALLBACK_AFTER_CLOSE = "收到 MQTT 5 的 CONNECT 后未作应答即关闭连接"


def broker_log(broker):
    broker.log.flush()
    with open(broker.log_path, encoding="utf-8", errors="replace") as f:
        return f.read()


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class App5(Mqtt5Client):
    """An application that speaks MQTT 5: requests with a Response Topic and Correlation Data,
    and what arrives on the topics it listens to, with the Correlation Data."""

    def __init__(self, port, topics):
        super().__init__(port, topics, "app5", with_correlation)

    def received(self, count, timeout=10):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            try:
                got.append(self.messages.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                break
        return got


def test_the_gateway_speaks_5_and_the_broker_holds_back_a_message_beyond_its_bound(
        start_gateway, broker, app):
    gateway = start_gateway(env={"GATEWAY_MQTT_CLIENT_ID": CLIENT_ID})
    gateway.wait_ready()
    assert f"as {CLIENT_ID} (p5, c1, k60)" in broker_log(broker)
    bind_and_sync(gateway, app, "A", "3")

    pid = gateway.proc.pid
    peak_before = memory_kib(pid, "VmHWM")
    app.publish("app2dev/A", b"x" * (10 * 1024 * 1024))
    app.request("A")
    assert app.next_position(timeout=20) == position(3, 0, 0)
    peak_after = memory_kib(pid, "VmHWM")
    assert peak_after - peak_before < 2048, (peak_before, peak_after)
    # The broker kept it: the gateway saw nothing to drop.
    assert not any("超过" in line for line in gateway.err()), gateway.err()
    app.no_position()


def test_a_client_taking_the_identifier_is_named_by_the_broker_and_warned_of_at_once(
        start_gateway, broker):
    # Debian's mosquitto (2.0.11) closes the older connection without a DISCONNECT; the proxy
    # adds the one that EMQX, HiveMQ and later mosquitto releases send.
    proxy = MqttProxy(broker.port, refuse_5=False, name_takeover=True)
    try:
        gateway = start_gateway(broker_port=proxy.port, env={"GATEWAY_MQTT_CLIENT_ID": CLIENT_ID})
        gateway.wait_ready()
        intruder = mqtt.Client(client_id=CLIENT_ID, protocol=mqtt.MQTTv5)
        intruder.connect("127.0.0.1", proxy.port)
        intruder.loop_start()
        try:
            gateway.wait_err("错误：连接已丢失。原因: 代理断开了连接：0x8E Session taken over",
                             timeout=10)
            gateway.wait_err("警告：MQTT 代理以 0x8E Session taken over 断开了连接：另一个客户端使用"
                             f"了同一客户端标识 \"{CLIENT_ID}\"", timeout=5)
        finally:
            intruder.disconnect()
            intruder.loop_stop()
        losses = [line for line in gateway.err() if line.startswith("错误：连接已丢失。")]
        assert len(losses) == 1, gateway.err()
        # One takeover is enough: no run of short connections was waited for.
        assert sum("另一个客户端使用了同一客户端标识" in line for line in gateway.err()) == 1
    finally:
        proxy.close()


def test_without_a_reason_code_three_short_connections_still_make_the_clash(start_gateway,
                                                                             broker):
    # mosquitto 2.0.11 gives no reason: the run of short connections tells.
    gateway = start_gateway(env={"GATEWAY_MQTT_CLIENT_ID": CLIENT_ID})
    gateway.wait_ready()
    intruder = mqtt.Client(client_id=CLIENT_ID, protocol=mqtt.MQTTv5)
    intruder.on_disconnect = lambda c, u, rc, p=None: None
    intruder.connect("127.0.0.1", broker.port)
    intruder.loop_start()  # it takes the identifier back each time the gateway does
    try:
        gateway.wait_err("很可能另一个客户端使用了同一客户端标识", timeout=30)
    finally:
        intruder.disconnect()
        intruder.loop_stop()
    assert not any("0x8E" in line for line in gateway.err()), gateway.err()


def test_a_request_with_a_response_topic_is_answered_there_too_with_its_correlation_data(
        start_gateway, broker, app):
    gateway = start_gateway()
    gateway.wait_ready()
    bind_and_sync(gateway, app, "A", "5")
    asker = App5(broker.port, ["answers/#"])
    try:
        correlation = b"\x00req-17\xff"
        asker.request("A", "answers/asker-1", correlation)
        assert app.next_position() == position(5, 0, 0)  # the position topic as before
        got = asker.received(1)
        assert len(got) == 1, got
        topic, payload, data = got[0]
        assert topic == "answers/asker-1"
        assert data == correlation
        assert json.loads(payload) == position(5, 0, 0)

        # A Response Topic the broker would refuse or that is a wildcard: the position topic
        # only, and one line.
        asker.request("A", "answers/+", b"bad")
        assert app.next_position() == position(5, 0, 0)
        assert asker.received(1, timeout=1) == []
        gateway.wait_err("错误：位置请求的响应主题 \"answers/+\" 不能用作主题（含有通配符）")
        assert sum("响应主题" in line for line in gateway.err()) == 1
    finally:
        asker.close()
    app.no_position()


# A refusal of 5 is an answer that holds at once; an unanswered close holds the second time in a
# row (the first can be a broker that was still starting). Either holds for that broker alone.
@pytest.mark.parametrize("on_5, line", [("refuses", FALLBACK), ("closes", FALLBACK_AFTER_CLOSE)])
def test_a_broker_that_does_not_take_5_is_served_through_3_1_1_at_once_and_for_good(
        start_gateway, broker, workdir, on_5, line):
    proxy = MqttProxy(broker.port, close_on_5=on_5 == "closes")
    try:
        started = time.monotonic()
        gateway = start_gateway(broker_port=proxy.port,
                                env={"GATEWAY_MQTT_CLIENT_ID": CLIENT_ID,
                                     "GATEWAY_BROKER_CONNECT_TIMEOUT_S": "10"})
        gateway.wait_ready()
        assert time.monotonic() - started < 10
        assert proxy.levels() == [5, 4]
        assert f"as {CLIENT_ID} (p2, c1, k60)" in broker_log(broker)
        levels = [5, 4]
        if on_5 == "closes":
            # Once is no evidence yet: the next connection asks 5 again, and then it holds.
            assert not any(line in text for text in gateway.err()), gateway.err()
            proxy.drop_connections()
            gateway.wait_err("错误：连接已丢失。")
            assert wait_until(lambda: len(proxy.levels()) == 4, 15), proxy.levels()
            levels = [5, 4, 5, 4]
            assert proxy.levels() == levels
            assert wait_until(lambda: any(line in text for text in gateway.err()), 5)
        fallbacks = [text for text in gateway.err() if line in text]
        assert len(fallbacks) == 1, gateway.err()
        assert fallbacks[0].startswith("警告：MQTT 代理 tcp://127.0.0.1:"), fallbacks
        assert "其他代理不受影响" in fallbacks[0], fallbacks

        # A reconnection goes straight to 3.1.1.
        lost = sum("错误：连接已丢失。" in text for text in gateway.err())
        proxy.drop_connections()
        assert wait_until(
            lambda: sum("错误：连接已丢失。" in text for text in gateway.err()) > lost, 15)
        assert wait_until(lambda: len(proxy.levels()) == len(levels) + 1, 15), proxy.levels()
        assert proxy.levels() == levels + [4]
        app = App(broker.port)
        try:
            sync_commands(gateway, app)  # the command topic is subscribed again
            bind_and_sync(gateway, app, "A", "7")
        finally:
            app.close()
        assert sum(line in text for text in gateway.err()) == 1
    finally:
        proxy.close()


def test_a_broker_that_closes_every_connection_is_asked_for_5_again_next_time(start_gateway,
                                                                              broker):
    """The 3.1.1 attempt after an unanswered close failed too: nothing is remembered."""
    proxy = MqttProxy(broker.port, close_all=True)
    try:
        gateway = start_gateway(broker_port=proxy.port,
                                env={"GATEWAY_BROKER_CONNECT_TIMEOUT_S": "10",
                                     "GATEWAY_WAIT_AT_START": "yes"})
        gateway.wait_err("错误：连接时发生异常 - ", timeout=15)
        assert wait_until(lambda: len(proxy.levels()) >= 4, 30), proxy.levels()
        assert proxy.levels()[:4] == [5, 4, 5, 4], proxy.levels()
        assert not any(FALLBACK_AFTER_CLOSE in text for text in gateway.err()), gateway.err()
        failure = next(text for text in gateway.err() if "连接时发生异常" in text)
        assert "已建立 TCP 连接，但代理没有应答 CONNECT" in failure, failure
    finally:
        proxy.close()


def test_version_3_1_1_never_tries_5(start_gateway, broker):
    proxy = MqttProxy(broker.port)
    try:
        gateway = start_gateway(broker_port=proxy.port,
                                env={"GATEWAY_MQTT_CLIENT_ID": CLIENT_ID,
                                     "GATEWAY_MQTT_VERSION": "3.1.1"})
        gateway.wait_ready()
        assert proxy.levels() == [4]
        assert not any(FALLBACK in line for line in gateway.err()), gateway.err()
        assert f"as {CLIENT_ID} (p2, c1, k60)" in broker_log(broker)
    finally:
        proxy.close()


def test_version_5_alone_does_not_fall_back(start_gateway, broker):
    proxy = MqttProxy(broker.port)
    try:
        gateway = start_gateway(broker_port=proxy.port,
                                env={"GATEWAY_MQTT_VERSION": "5",
                                     "GATEWAY_BROKER_CONNECT_TIMEOUT_S": "2"})
        gateway.wait_err("错误：连接时发生异常 - ", timeout=15)
        assert set(proxy.levels()) == {5}
        assert not any(FALLBACK in line for line in gateway.err()), gateway.err()
        refusal = next(line for line in gateway.err() if "连接时发生异常" in line)
        assert "代理拒绝了协议版本" in refusal, refusal
    finally:
        proxy.close()

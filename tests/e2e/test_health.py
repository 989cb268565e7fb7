"""The health message on positioning/<id>/health: published at each connection and at the
interval, retained, stamped with the wall clock, its counters what the test did to the gateway;
the same counters in the service status line."""

import json
import queue
import threading
import time

import paho.mqtt.client as mqtt

from conftest import DEVICE_ID, report_frame, sync_commands, wait_until

HEALTH_TOPIC = f"positioning/{DEVICE_ID}/health"


class HealthWatcher:
    """A client of its own on the health topic: (arrival wall time in ms, retained, message)."""

    def __init__(self, port):
        self.messages = queue.Queue()
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"e2e-health-{time.monotonic_ns()}")
        self.client.on_message = lambda c, u, m: self.messages.put(
            (time.time() * 1000, bool(m.retain), json.loads(m.payload)))
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(HEALTH_TOPIC)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert subscribed.wait(10), "health client did not subscribe"

    def next(self, timeout=15, where=lambda health: True):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                arrived, retained, health = self.messages.get(
                    timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if where(health):
                return arrived, retained, health
        raise AssertionError("no matching health message arrived")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def broken(frame):
    return frame[:-1] + bytes([frame[-1] ^ 0x5A])


def test_health_message_at_connection_and_interval_with_exact_counters(
        start_gateway, broker, device, app):
    watcher = HealthWatcher(broker.port)
    # No silence within the test: a change of the serial state publishes a message of its own.
    gateway = start_gateway(env={"GATEWAY_HEALTH_INTERVAL_S": "5",
                                 "GATEWAY_MAX_MESSAGE_BYTES": "256",
                                 "GATEWAY_SERIAL_SILENCE_S": "60"})
    # At the connection, before anything was done.
    arrived, _, first = watcher.next()
    assert abs(first["ts"] - arrived) < 1000, (first, arrived)
    assert first["broker"]["connections"] == 1 and first["broker"]["losses"] == 0, first
    assert first["serial"]["reports"] == 0 and first["serial"]["last_report_age_ms"] == -1, first
    assert set(first) == {"version", "ts", "uptime_s", "broker", "serial", "requests", "tags",
                          "bindings", "rss_kb", "clock", "clock_steps"}, first
    assert first["clock"] == {"synced": True, "source": "assumed"}, first

    gateway.wait_ready()
    sync_commands(gateway, app)
    good = [report_frame(1, 100, 200), report_frame(2, 300, 400), report_frame(1, 110, 210)]
    bad = broken(report_frame(5, 300, 200))
    device.write(bad * 37 + b"".join(good))
    app.bind("a/+", "3")  # refused: not a topic
    app.bind("A", "21")   # refused: no such tag
    app.publish(f"ser2dev/{DEVICE_ID}", b"x" * 300)  # dropped for its size
    app.bind("A", "2")
    app.next_position()
    answers = 1
    while answers == 1:  # until the application topic's subscription has reached the broker
        app.request("A")
        answers += wait_until(lambda: not app.positions.empty(), 0.5)
    time.sleep(0.5)
    answers += app.positions.qsize() - 1  # a request answered late
    gateway.wait_err('绑定指令的标签编号 "21"')
    syncs = sum("收到来自指令主题" in line for line in gateway.out()) - 3  # the 3 binds

    # The first message at the interval that has seen all of it (the line's bytes may still be
    # on their way when the requests are answered).
    arrived, _, health = watcher.next(
        timeout=17, where=lambda h: h["requests"]["answered"] == answers and h["uptime_s"] >= 5
        and h["serial"]["reports"] == 3 and h["serial"]["dropped_bytes"] >= 37 * len(bad))
    assert abs(health["ts"] - arrived) < 1000, (health, arrived)
    assert health["uptime_s"] >= 5, health
    assert health["broker"]["connections"] == 1 and health["broker"]["losses"] == 0, health
    assert health["broker"]["connected_s"] >= 4, health
    serial = health["serial"]
    assert serial["state"] == "streaming", health
    assert (serial["reports"], serial["crc_errors"], serial["dropped_bytes"], serial["reopens"]) \
        == (3, 37, 37 * len(bad), 0), health
    assert 0 <= serial["last_report_age_ms"] < 6000, health
    assert health["requests"] == {"answered": answers, "refused": 2 + syncs, "oversized": 1}, health
    assert health["tags"]["seen"] == 2 and health["tags"]["present"] in (0, 2), health
    assert health["bindings"] == 1 and health["rss_kb"] > 0, health

    # Retained: a client that comes later gets it at once.
    late = HealthWatcher(broker.port)
    _, retained, kept = late.next(timeout=5)
    assert retained and kept["serial"]["crc_errors"] == 37, kept
    late.close()

    # A broker that restarted (and lost its retained messages) gets one at the reconnection.
    broker.stop()
    broker.start()
    again = HealthWatcher(broker.port)
    _, _, health = again.next(timeout=20, where=lambda h: h["broker"]["connections"] == 2)
    assert health["broker"]["losses"] == 1 and health["broker"]["connected_s"] <= 5, health
    again.close()
    watcher.close()


def test_rebinding_a_topic_as_it_is_is_not_a_warning(start_gateway, app):
    gateway = start_gateway(journal=True)
    gateway.wait_out("<6>已发送连续读取指令到串口设备。")
    sync_commands(gateway, app)
    app.bind("A", "2")
    app.next_position()
    app.bind("A", "2")  # an application that binds at every start
    app.next_position()
    assert wait_until(lambda: any("的订阅已存在" in line for line in gateway.out()), 10)
    rebind = [line for line in gateway.out() if "的订阅已存在" in line]
    assert rebind == ['<6>警告：主题 "app2dev/A" 的订阅已存在，将被覆盖。'], rebind


def test_the_service_status_line_carries_the_counters(start_gateway, device, workdir):
    from test_lifecycle import NotifySocket

    notify = NotifySocket(workdir)
    gateway = start_gateway(env={"NOTIFY_SOCKET": notify.path})
    gateway.wait_ready()
    device.write(broken(report_frame(5, 300, 200)) * 5 + report_frame(1, 100, 200))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        notify.collect(0.5)
        statuses = [m for _, m in notify.messages if m.startswith("STATUS=")]
        if statuses and "CRC 错误 5，" in statuses[-1]:
            break
    assert statuses and "报告 1，CRC 错误 5，丢弃字节 185，重开 0，连接 1/断开 0" in statuses[-1], statuses

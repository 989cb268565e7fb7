"""What a gateway nobody watches must survive: broker restarts, hostile payloads, line noise."""

import random
import time

import pytest

from conftest import App, bind_and_sync, position, report_frame, sync_commands


def test_commands_and_requests_are_answered_again_after_a_broker_restart(live, broker):
    gateway, app = live
    bind_and_sync(gateway, app, "A", "4")
    app.close()

    broker.stop()
    gateway.wait_err("错误：连接已丢失。原因: ")
    gateway.wait_err("严重错误: MQTT连接已丢失！原因: ")
    broker.start()
    gateway.wait_out("连接成功！", count=2, timeout=30)
    gateway.wait_out("正在重新订阅主题: ser2dev/", timeout=10)
    gateway.wait_out("正在重新订阅主题: app2dev/A", timeout=10)

    app = App(broker.port)
    try:
        sync_commands(gateway, app)
        app.request("A")
        assert app.next_position() == position(4, 0, 0)
        assert bind_and_sync(gateway, app, "B", "6") == position(6, 0, 0)
    finally:
        app.close()
    assert gateway.proc.poll() is None


HOSTILE_PAYLOADS = {
    "not json": b"hello gateway",
    "empty": b"",
    "invalid utf-8": b'{"head":{"message_type":3},"x":"\xff\xfe"}',
    "binary": bytes(range(256)),
    "two values": b'{"head":{}} {"head":{}}',
    "comment": b'{"head":{"message_type":3}} // hi',
    "huge": b'{"pad":"' + b"x" * (1 << 20) + b'"}',
    "deeply nested open": b"[" * 100_000,
    "deeply nested closed": b"[" * 100_000 + b"]" * 100_000,
}


@pytest.mark.parametrize("name", HOSTILE_PAYLOADS)
def test_hostile_payloads_on_every_topic_leave_the_gateway_answering(live, name):
    gateway, app = live
    bind_and_sync(gateway, app, "A", "9")
    payload = HOSTILE_PAYLOADS[name]
    app.publish(f"ser2dev/{app.device_id}", payload)
    app.publish("app2dev/A", payload)
    app.request("A")
    assert app.next_position(timeout=30) == position(9, 0, 0)
    assert gateway.proc.poll() is None
    app.no_position()


def test_line_noise_never_stops_the_reports(live, device):
    gateway, app = live
    bind_and_sync(gateway, app, "A", "11")
    rng = random.Random(7)
    for _ in range(20):
        device.write(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))))
        time.sleep(0.01)
    # Noise can leave the front of the buffer inside a frame that claims more bytes than
    # came; a second of silence tells the reassembly that no such frame is coming.
    time.sleep(1.5)
    device.write(report_frame(11, 4321, 1234))
    time.sleep(0.1)
    app.request("A")
    assert app.next_position() == position(11, 4321, 1234), (gateway.err()[-5:], gateway.out()[-5:])
    assert gateway.proc.poll() is None

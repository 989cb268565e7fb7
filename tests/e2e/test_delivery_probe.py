"""The delivery probe seen from the broker: its topic is a setting, and switched off the gateway
sends nothing on it."""

import queue
import time

import paho.mqtt.client as mqtt

from conftest import DEVICE_ID, Device


class Listener:
    """Every message on `topic`, as it arrives."""

    def __init__(self, port, topic):
        self.messages = queue.Queue()
        self.client = mqtt.Client(client_id=f"e2e-probe-listener-{time.monotonic_ns()}")
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, m.payload))
        subscribed = queue.Queue()
        self.client.on_subscribe = lambda *args: subscribed.put(True)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.client.subscribe(topic, qos=0)
        subscribed.get(timeout=5)

    def next(self, timeout):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# The first probe goes out about 5 s (3.75 to 6.25 s) after the connection.
FIRST_PROBE_WITHIN = 8


def test_the_probe_goes_out_on_the_topic_set(start_gateway, broker):
    listener = Listener(broker.port, "site-3/#")
    try:
        gateway = start_gateway(env={"GATEWAY_PROBE_TOPIC": "site-3/{id}/probe"})
        gateway.wait_ready()
        message = listener.next(FIRST_PROBE_WITHIN)
        assert message is not None, gateway.err()
        topic, payload = message
        assert topic == f"site-3/{DEVICE_ID}/probe"
        assert payload.startswith(b'{"probe":1,"from":"'), payload
    finally:
        listener.close()


def test_switched_off_nothing_is_sent_on_the_probe_topic(start_gateway, broker):
    listener = Listener(broker.port, f"positioning/{DEVICE_ID}/probe")
    try:
        gateway = start_gateway(env={"GATEWAY_PROBE": "off"})
        gateway.wait_ready()
        assert listener.next(FIRST_PROBE_WITHIN) is None
        assert not any("/probe" in line for line in gateway.out()), gateway.out()
    finally:
        listener.close()


# Two gateways with the same device identifier share every topic, the probe's included: each
# hears the other's probe and says so, once.
def test_two_gateways_with_one_device_identifier_are_named_on_both(start_gateway):
    second_device = Device()
    try:
        first = start_gateway(env={"GATEWAY_MQTT_CLIENT_ID": "gw-twin-a"})
        second = start_gateway(serial_path=second_device.path,
                               env={"GATEWAY_MQTT_CLIENT_ID": "gw-twin-b"})
        first.wait_ready()
        second.wait_ready()
        for gateway in (first, second):
            gateway.wait_err("上收到另一个网关的探测消息：两个网关使用了同一设备标识",
                             timeout=FIRST_PROBE_WITHIN + 2)
    finally:
        second_device.close()

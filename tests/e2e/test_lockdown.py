"""A site locked down with the shipped access rules (packaging/mosquitto-positioning.acl): a real
mosquitto with those rules and a login per role. Each role can do what it must and nothing
else: the gateway serves (commands, answers, status, health, stream, probe) under its own
login, a viewer reads and cannot publish, an application cannot answer for a gateway, another
gateway cannot hear this one's commands; the reboot command is refused where it is off, and
comes at most once per interval across restarts."""

import json
import os
import queue
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import (App, Broker, bind_and_sync, position, report_frame, sync_commands,
                      wait_until)

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SHIPPED_RULES = os.path.join(SOURCE_DIR, "packaging", "mosquitto-positioning.acl")
GATEWAY = "gw-17"
ACCOUNTS = {"gw-17": "pw-gw-17", "gw-18": "pw-gw-18", "app-line-2": "pw-app",
            "operator": "pw-operator", "map-viewer": "pw-viewer"}
LOSS = "连接已丢失"


@pytest.fixture
def broker(workdir):
    b = Broker(workdir, accounts=ACCOUNTS)
    with open(b.conf, "a") as f:
        f.write(f"acl_file {SHIPPED_RULES}\n")
    b.start()
    yield b
    b.stop()


class Login:
    """A client under one of the logins, and what arrives on its subscriptions."""

    def __init__(self, port, user, topics=()):
        self.messages = queue.Queue()
        self.seen = []  # taken from the queue by wait_for
        done = threading.Event()
        self.client = mqtt.Client(client_id=f"e2e-{user}-{os.getpid()}-{time.monotonic_ns()}")
        self.client.username_pw_set(user, ACCOUNTS[user])
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, m.payload))
        self.client.on_subscribe = lambda *args: done.set()
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: (self.__dict__.update(rc=rc), connected.set())
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert connected.wait(10) and self.rc == 0, f"{user} did not log in"
        if topics:
            self.client.subscribe([(t, 0) for t in topics])
            assert done.wait(10), f"{user} did not subscribe"

    def publish(self, topic, payload):
        self.client.publish(topic, json.dumps(payload), qos=1).wait_for_publish(5)

    def received(self, timeout=0.5):
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                got.append(self.messages.get(timeout=0.05))
            except queue.Empty:
                pass
        return got

    def wait_for(self, topic, timeout=10):
        """The first message on topic, whether it came before this call or comes within the
        timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.seen.append(self.messages.get(timeout=0.05))
            except queue.Empty:
                pass
            for message in self.seen:
                if message[0] == topic:
                    return message, self.seen
        raise AssertionError(f"nothing on {topic}: {self.seen}")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def gateway_env(extra=None):
    env = {"GATEWAY_MQTT_USERNAME": GATEWAY, "GATEWAY_MQTT_PASSWORD": ACCOUNTS[GATEWAY],
           "GATEWAY_MQTT_CLIENT_ID": "gw-17-client",
           "GATEWAY_STATUS_TOPIC": "positioning/{id}/status", "GATEWAY_HEALTH_INTERVAL_S": "5",
           "GATEWAY_STREAM": "on", "GATEWAY_REBOOT_MIN_INTERVAL_S": "600"}
    env.update(extra or {})
    return env


def test_each_role_does_what_it_must_and_nothing_else(start_gateway, broker, device):
    viewer = Login(broker.port, "map-viewer", ["positioning/+/tags/+", "positioning/+/health",
                                               "positioning/+/status", "ser2dev/#"])
    operator = Login(broker.port, "operator", ["positioning/#"])
    other_gateway = Login(broker.port, "gw-18", ["ser2dev/gw-17", "app2dev/#"])
    app = App(broker.port, device_id=GATEWAY, auth=("app-line-2", ACCOUNTS["app-line-2"]))
    try:
        gateway = start_gateway(device_id=GATEWAY, env=gateway_env())
        gateway.wait_ready()
        # The gateway's own status and health, under its login.
        status, _ = viewer.wait_for(f"positioning/{GATEWAY}/status")
        assert json.loads(status[1])["online"] is True
        viewer.wait_for(f"positioning/{GATEWAY}/health")

        # An application binds and asks; the stream reaches the viewer.
        bind_and_sync(gateway, app, "app-line-2", "3")
        device.write(report_frame(3, 120, 80))
        viewer.wait_for(f"positioning/{GATEWAY}/tags/3")
        app.request("app-line-2")
        assert app.next_position() == position(3, 120, 80)

        # A viewer cannot command; an application cannot answer for the gateway.
        viewer.publish(f"ser2dev/{GATEWAY}", {"head": {"message_type": 5000},
                                              "body": {"dev_id": "viewer-bind", "id": "4"}})
        app.publish(f"positioning/{GATEWAY}", {"forged": True})
        app.publish(f"positioning/{GATEWAY}/status", {"online": False})
        sync_commands(gateway, app)
        app.request("app-line-2")
        assert app.next_position() == position(3, 120, 80)
        seen = operator.received(1.0) + viewer.seen + viewer.received(0.2)
        assert not any(b"forged" in payload or payload == b'{"online": false}'
                       for _, payload in seen), seen
        assert not any("viewer-bind" in line for line in gateway.out()), gateway.out()
        # mosquitto grants every subscription and delivers only what the rules let a login read:
        # neither the viewer nor the other gateway heard this gateway's commands, and the other
        # gateway hears the applications' requests (it may serve them too).
        viewed = viewer.seen + viewer.received(0.2)
        assert not any(topic.startswith("ser2dev/") for topic, _ in viewed), viewed
        heard = other_gateway.received(0.2)
        assert not any(topic.startswith("ser2dev/") for topic, _ in heard), heard
        assert any(topic == "app2dev/app-line-2" for topic, _ in heard), heard

        # The probe's round trip and every subscription passed the rules: no refusal, no loss.
        assert not any("拒绝" in line or LOSS in line for line in gateway.err()), gateway.err()
    finally:
        for login in (viewer, operator, other_gateway):
            login.close()
        app.close()


def test_reboots_are_refused_where_off_and_come_once_per_interval_across_restarts(
        start_gateway, broker, workdir):
    stamp = os.path.join(workdir, "last-reboot")
    operator = Login(broker.port, "operator")
    app = App(broker.port, device_id=GATEWAY, auth=("app-line-2", ACCOUNTS["app-line-2"]))
    reboot = {"head": {"message_type": 2011}}
    try:
        gateway = start_gateway(device_id=GATEWAY, env=gateway_env(
            {"GATEWAY_REBOOT_STAMP_FILE": stamp}))
        gateway.wait_ready()
        sync_commands(gateway, app)
        operator.publish(f"ser2dev/{GATEWAY}", reboot)
        gateway.wait_out("收到重启指令，正在执行 sudo reboot。")
        assert wait_until(lambda: gateway.sudo_calls() == ["reboot"], 5), gateway.sudo_calls()
        app.command(reboot)
        gateway.wait_err("距上次重启不足 600 秒（GATEWAY_REBOOT_MIN_INTERVAL_S），本条重启指令不予执行")
        gateway.stop()

        # A new process (the board back up): the interval holds from the stamp.
        again = start_gateway(device_id=GATEWAY, env=gateway_env(
            {"GATEWAY_REBOOT_STAMP_FILE": stamp}))
        again.wait_ready()
        sync_commands(again, app)
        operator.publish(f"ser2dev/{GATEWAY}", reboot)
        again.wait_err("距上次重启不足 600 秒")
        again.stop()

        # Switched off: nobody reboots over MQTT.
        off = start_gateway(device_id=GATEWAY, env=gateway_env(
            {"GATEWAY_REBOOT_COMMAND": "off", "GATEWAY_REBOOT_MIN_INTERVAL_S": "0"}))
        off.wait_ready()
        sync_commands(off, app)
        app.command(reboot)
        off.wait_err("警告：重启指令已关闭（GATEWAY_REBOOT_COMMAND=off），不予执行。")
        assert gateway.sudo_calls() == ["reboot"]  # the one of the first gateway only
    finally:
        operator.close()
        app.close()

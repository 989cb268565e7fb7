"""A reload that keeps the process, as the service's reload runs it: `--reload-check` with the
new settings (the environment systemd composes for ExecReload=) leaves them in the runtime
directory, and a SIGHUP has the running gateway take them. An interval and the site change in
place (no new connection, the same process, serving on); a broker address or status topic change
makes a new connection in the same process; a change only a new process can take ends it in
order with exit 129 and says so."""

import json
import os
import queue
import signal
import time

import pytest

from conftest import DEVICE_ID, App, Broker, Mqtt5Client, report_frame, sync_commands, wait_until


@pytest.fixture
def runtime_dir(workdir):
    path = os.path.join(workdir, "run")
    os.makedirs(path, exist_ok=True)
    return path


def connections(broker):
    with open(broker.log_path, "rb") as f:
        return f.read().count(b"New client connected")


def reload(start_gateway, gateway, runtime_dir, serial_path, env):
    """The service's reload: the check with the new settings, then SIGHUP to the gateway."""
    check = start_gateway(serial_path="--reload-check", extra_args=(serial_path,),
                          env={"RUNTIME_DIRECTORY": runtime_dir, **env})
    assert check.exit_code(timeout=10) == 0, (check.out(), check.err())
    assert os.path.exists(os.path.join(runtime_dir, "settings-handover"))
    os.kill(gateway.proc.pid, signal.SIGHUP)
    return time.monotonic()


def served(broker, gateway):
    app = App(broker.port)
    try:
        sync_commands(gateway, app)
        app.bind("A", "2")
        return app.next_position()["body"]["id"] == 2
    finally:
        app.close()


BASE = {"GATEWAY_HEALTH_INTERVAL_S": "60", "GATEWAY_STREAM": "on",
        "GATEWAY_WAIT_AT_START": "yes"}


@pytest.mark.parametrize("unplugged", [False, True])
def test_an_interval_changes_in_place(start_gateway, broker, device, workdir, runtime_dir,
                                      unplugged):
    link = os.path.join(workdir, "ttyUSB-reload")
    os.symlink(device.path, link)
    gateway = start_gateway(serial_path=link, env={"RUNTIME_DIRECTORY": runtime_dir, **BASE})
    gateway.wait_ready()
    assert served(broker, gateway)
    before = connections(broker)
    if unplugged:
        os.remove(link)  # the adapter pulled out: a reload with good settings is still taken
    reload(start_gateway, gateway, runtime_dir, link,
           {**BASE, "GATEWAY_HEALTH_INTERVAL_S": "30", "GATEWAY_STREAM_INTERVAL_MS": "250",
            "GATEWAY_SERIAL_SILENCE_S": "2"})
    gateway.wait_out("GATEWAY_HEALTH_INTERVAL_S、GATEWAY_STREAM_INTERVAL_MS", timeout=10)
    assert gateway.out()[-1] == ("重新加载设置：GATEWAY_SERIAL_SILENCE_S、GATEWAY_HEALTH_INTERVAL_S、"
                                 "GATEWAY_STREAM_INTERVAL_MS 已在运行中生效，连接和计数保持不变。"), gateway.out()
    assert not os.path.exists(os.path.join(runtime_dir, "settings-handover"))
    assert gateway.proc.poll() is None
    if unplugged:
        os.symlink(device.path, link)
    assert served(broker, gateway)
    assert connections(broker) == before + 1  # the test's application only: no reconnection
    assert not any("连接已丢失" in line for line in gateway.err()), gateway.err()
    assert gateway.interrupt() == 2


def test_a_broker_address_change_reconnects_in_the_same_process(start_gateway, broker, workdir,
                                                               device, runtime_dir):
    gateway = start_gateway(env={"RUNTIME_DIRECTORY": runtime_dir, **BASE})
    gateway.wait_ready()
    other = Broker(workdir, name="other")
    other.start()
    try:
        pid = gateway.proc.pid
        sent = reload(start_gateway, gateway, runtime_dir, device.path,
                      {**BASE, "GATEWAY_BROKER_PORT": str(other.port)})
        gateway.wait_out("GATEWAY_BROKER_HOST 已改变，以新的设置重新连接 MQTT 代理", timeout=10)
        assert wait_until(lambda: connections(other) >= 1, 10)
        took = time.monotonic() - sent
        print(f"reconnected to the new broker {took:.2f} s after the SIGHUP")
        assert gateway.proc.poll() is None and gateway.proc.pid == pid
        assert served(other, gateway)
        # A connection closed on purpose is no loss: no error line, and said once.
        assert not any("连接已丢失" in line for line in gateway.err()), gateway.err()
        assert sum("MQTT 连接已按新的设置关闭（设置已重新加载），正在重新连接..." == line
                   for line in gateway.out()) == 1, gateway.out()
        assert gateway.interrupt() == 2
    finally:
        other.stop()


def test_a_change_only_a_new_process_takes_ends_it_in_order(start_gateway, workdir, device,
                                                            runtime_dir):
    gateway = start_gateway(env={"RUNTIME_DIRECTORY": runtime_dir, **BASE})
    gateway.wait_ready()
    reload(start_gateway, gateway, runtime_dir, device.path,
           {**BASE, "GATEWAY_BINDINGS_FILE": os.path.join(workdir, "bindings")})
    assert gateway.exit_code(timeout=20) == 129
    assert ("重新加载设置：GATEWAY_BINDINGS_FILE 的改变需要重新启动进程，网关将有序停止，"
            "由 systemd 重新启动（退出状态 129）。") in gateway.out(), gateway.out()


def test_a_sighup_without_settings_handed_over_stops_as_before(start_gateway, runtime_dir):
    gateway = start_gateway(env={"RUNTIME_DIRECTORY": runtime_dir, **BASE})
    gateway.wait_ready()
    os.kill(gateway.proc.pid, signal.SIGHUP)
    assert gateway.exit_code(timeout=20) == 129


def until(client, predicate, timeout=15):
    """The messages the client received up to and including the first the predicate takes."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        try:
            message = client.messages.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError(f"not arrived; saw {seen[-5:]!r}") from None
        seen.append(message)
        if predicate(message):
            return seen


def test_the_site_and_the_status_topic_change_in_the_same_process(start_gateway, broker, device,
                                                                  workdir, runtime_dir):
    site_path = os.path.join(workdir, "site.json")

    def write_site(zone):
        with open(site_path, "w") as f:
            json.dump({"frame": {"metres_per_unit": 0.01},
                       "zones": [{"id": zone, "polygon_m": [[1, 1], [6, 1], [6, 4], [1, 4]]}],
                       "hysteresis": {"margin_m": 0.3, "dwell_ms": 0}}, f)

    base = f"positioning/{DEVICE_ID}/"
    write_site("dock")
    env = {**BASE, "GATEWAY_SITE_FILE": site_path, "GATEWAY_STATUS_TOPIC": "gw/{id}/status"}
    watcher = Mqtt5Client(broker.port, ["#"], "reload-watch",
                          lambda m: (m.topic, m.payload.decode(), bool(m.retain)))
    try:
        gateway = start_gateway(env={"RUNTIME_DIRECTORY": runtime_dir, **env})
        gateway.wait_ready()
        pid = gateway.proc.pid
        device.write(report_frame(3, 300, 200))  # (3 m, 2 m): in the dock
        until(watcher, lambda m: m[0] == base + "zones/dock/events" and '"enter"' in m[1])
        before = connections(broker)

        # Another text in the same site file: the old zones end as at a stop, the new site
        # goes out, on the same connection.
        write_site("gate")
        reload(start_gateway, gateway, runtime_dir, device.path, env)
        gateway.wait_out("重新加载设置：GATEWAY_SITE_FILE 已在运行中生效，连接和计数保持不变。")
        seen = until(watcher, lambda m: m[0] == base + "site" and '"gate"' in m[1])
        assert any(m[0] == base + "zones/dock/events" and '"reason":"stop"' in m[1]
                   for m in seen), seen
        assert connections(broker) == before
        gateway.wait_out(f"场地已载入: {base}site，1 个区域（{base}zones/<区域>）。", count=2)

        # Another status topic: the will goes with the connection, so a new one is made.
        reload(start_gateway, gateway, runtime_dir, device.path,
               {**env, "GATEWAY_STATUS_TOPIC": "site-3/{id}/status"})
        gateway.wait_out("GATEWAY_STATUS_TOPIC 已改变，以新的设置重新连接 MQTT 代理", timeout=10)
        seen = until(watcher, lambda m: m[0] == f"site-3/{DEVICE_ID}/status"
                     and '"online":true' in m[1])
        assert (f"gw/{DEVICE_ID}/status", '{"online":false}', False) in seen, seen
        assert gateway.proc.poll() is None and gateway.proc.pid == pid
        assert served(broker, gateway)
        assert not any("连接已丢失" in line for line in gateway.err()), gateway.err()
        assert gateway.interrupt() == 2
    finally:
        watcher.close()

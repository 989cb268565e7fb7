"""The broker connection in the field: TLS, a list of brokers, chosen client identifiers,
refused logins, and settings that stop the start-up."""

import os
import time

import pytest

from conftest import (App, Broker, Certificates, Device, Gateway, bind_and_sync, free_port,
                      position, sync_commands, wait_until)

CONNECT_FAILED = "错误：连接时发生异常 - "
RECONNECT_FAILED = "错误：重新连接失败 - "
LOST = "错误：连接已丢失。原因: "
CONNECTED_TO = "已连接到 MQTT 代理: "


def serves(gateway, app, dev_id, tag):
    """The gateway takes a binding and answers requests on the application topic."""
    sync_commands(gateway, app)
    assert bind_and_sync(gateway, app, dev_id, tag) == position(int(tag), 0, 0)
    app.request(dev_id)
    assert app.next_position() == position(int(tag), 0, 0)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certificates(str(tmp_path_factory.mktemp("certs")))


@pytest.fixture
def tls_broker(workdir, certs, request):
    cert, key = certs.server()
    broker = Broker(workdir, name="tls", tls=(certs.ca, cert, key),
                    require_client_cert=getattr(request, "param", False))
    broker.start()
    yield broker
    broker.stop()


def tls_env(ca, port, **extra):
    env = {"GATEWAY_BROKER_CA_FILE": ca, "GATEWAY_BROKER_PORT": str(port)}
    env.update(extra)
    return env


def test_the_broker_is_named_before_connecting_and_the_password_never(start_gateway, broker):
    gateway = start_gateway(env={"GATEWAY_MQTT_USERNAME": "gw", "GATEWAY_MQTT_PASSWORD": "pw-17",
                                 "GATEWAY_MQTT_CLIENT_ID": "gw-site-3"})
    gateway.wait_ready()
    out = gateway.out()
    named = f"MQTT 代理: tcp://127.0.0.1:{broker.port}（客户端标识: gw-site-3）"
    assert named in out, out
    assert out.index(named) < out.index("正在连接到 MQTT 代理..."), out
    assert not any("pw-17" in line for line in out + gateway.err())


def test_tls_with_the_right_ca_connects_and_serves(start_gateway, tls_broker, certs):
    gateway = start_gateway(env=tls_env(certs.ca, tls_broker.tls_port))
    gateway.wait_ready()
    assert f"MQTT 代理: ssl://127.0.0.1:{tls_broker.tls_port}（" in " ".join(gateway.out())
    app = App(tls_broker.port)
    try:
        serves(gateway, app, "A", "5")
    finally:
        app.close()


def test_tls_port_defaults_to_8883(start_gateway, certs, device):
    # Nothing listens on 8883 here: what matters is the address the gateway tries.
    env = {"GATEWAY_BROKER_CA_FILE": certs.ca, "GATEWAY_BROKER_PORT": ""}
    gateway = start_gateway(env=env)
    assert gateway.exit_code(timeout=60) == 1
    assert any(line.startswith("MQTT 代理: ssl://127.0.0.1:8883（") for line in gateway.out())


@pytest.mark.parametrize("case", ["another CA", "another host name"])
def test_a_certificate_that_does_not_verify_stops_the_start_up(start_gateway, workdir, certs,
                                                               device, case):
    if case == "another CA":
        other = Certificates(os.path.join(workdir, "other-ca"), ca_name="someone-else")
        cert, key = other.server()
    else:
        cert, key = certs.server(name="elsewhere", hosts=("DNS:elsewhere.example",))
    broker = Broker(workdir, name="tls", tls=(certs.ca, cert, key))
    broker.start()
    try:
        gateway = start_gateway(env=tls_env(certs.ca, broker.tls_port))
        assert gateway.exit_code() == 1
        err = gateway.err()
        failures = [line for line in err if line.startswith(CONNECT_FAILED)]
        assert len(failures) == 1, err
        assert "（TLS 握手失败：代理的证书未通过验证" in failures[0], err
        assert err[-1] == "MQTT连接失败", err
        assert not any("Serial port" in line for line in gateway.out())
        assert device.received() == b""
    finally:
        broker.stop()


@pytest.mark.parametrize("tls_broker", [True], indirect=True)
def test_a_broker_that_requires_a_client_certificate(start_gateway, tls_broker, certs, workdir,
                                                     device):
    refused = start_gateway(env=tls_env(certs.ca, tls_broker.tls_port))
    assert refused.exit_code() == 1
    assert any(line.startswith(CONNECT_FAILED) and
               "（TLS 握手失败：代理要求客户端证书（GATEWAY_BROKER_CERT_FILE 未设置））" in line
               for line in refused.err()), refused.err()
    assert refused.err()[-1] == "MQTT连接失败"

    cert, key = certs.client()
    gateway = start_gateway(env=tls_env(certs.ca, tls_broker.tls_port,
                                        GATEWAY_BROKER_CERT_FILE=cert, GATEWAY_BROKER_KEY_FILE=key))
    gateway.wait_ready()
    app = App(tls_broker.port)
    try:
        serves(gateway, app, "C", "7")
    finally:
        app.close()


def test_first_broker_down_at_start_up_the_second_serves(start_gateway, workdir, broker):
    dead = free_port()
    gateway = start_gateway(env={"GATEWAY_BROKER_HOST": f"127.0.0.1:{dead},127.0.0.1:{broker.port}",
                                 "GATEWAY_BROKER_PORT": ""})
    gateway.wait_ready()
    assert f"{CONNECTED_TO}tcp://127.0.0.1:{broker.port}" in gateway.out()
    assert (f"MQTT 代理: tcp://127.0.0.1:{dead}, tcp://127.0.0.1:{broker.port}（"
            in " ".join(gateway.out()))
    app = App(broker.port)
    try:
        serves(gateway, app, "A", "2")
    finally:
        app.close()


def test_first_broker_stopped_the_second_serves_within_10_s(start_gateway, workdir, broker):
    second = Broker(workdir, name="second")
    second.start()
    try:
        gateway = start_gateway(env={
            "GATEWAY_BROKER_HOST": f"127.0.0.1:{broker.port},127.0.0.1:{second.port}",
            "GATEWAY_BROKER_PORT": ""})
        gateway.wait_ready()
        assert f"{CONNECTED_TO}tcp://127.0.0.1:{broker.port}" in gateway.out()
        app = App(broker.port)
        serves(gateway, app, "A", "3")
        app.close()

        backup = App(second.port)
        try:
            stopped = time.monotonic()
            broker.stop()
            # Served again: a request on the second broker gets its answer.
            answered = None
            while time.monotonic() - stopped < 30:
                backup.request("A")
                try:
                    backup.next_position(timeout=0.25)
                    answered = time.monotonic() - stopped
                    break
                except AssertionError:
                    pass
            assert answered is not None, (gateway.out(), gateway.err())
            assert answered < 10, f"served by the second broker {answered:.1f} s after the stop"
            gateway.wait_out(f"{CONNECTED_TO}tcp://127.0.0.1:{second.port}", timeout=5)
            print(f"served by the second broker {answered:.1f} s after the first stopped")
            # Moved to another broker, the gateway asks for its subscriptions once more about
            # 10 s later: a cluster node still cleaning up after the one it left may have
            # dropped one of them alone.
            renewal = "正在重新订阅主题: app2dev/A"
            assert gateway.out().count(renewal) == 1, gateway.out()
            assert wait_until(lambda: gateway.out().count(renewal) == 2, 20), gateway.out()
            backup.request("A")
            backup.next_position(timeout=5)  # still served
            time.sleep(2)
            assert gateway.out().count(renewal) == 2, gateway.out()
        finally:
            backup.close()
    finally:
        second.stop()


def test_two_gateways_with_their_own_client_ids_share_a_broker(workdir, broker):
    gateways, devices, apps = [], [], []
    try:
        for name in ("gw-a", "gw-b"):
            device = Device()
            devices.append(device)
            directory = os.path.join(workdir, name)
            os.makedirs(directory)
            gateways.append(Gateway(directory, broker.port, device.path, device_id=name,
                                    env={"GATEWAY_MQTT_CLIENT_ID": f"site-{name}"}))
        for gateway, name in zip(gateways, ("gw-a", "gw-b")):
            gateway.wait_ready()
            app = App(broker.port, device_id=name)
            apps.append(app)
            sync_commands(gateway, app)
            bind_and_sync(gateway, app, f"app-{name}", "4")

        for _ in range(20):
            for app, name in zip(apps, ("gw-a", "gw-b")):
                app.request(f"app-{name}")
            for app in apps:
                assert app.next_position(timeout=5) == position(4, 0, 0)
            time.sleep(0.1)
        for gateway in gateways:
            assert not any(LOST in line for line in gateway.err()), gateway.err()
            assert gateway.out().count("连接成功！") == 1, gateway.out()
        with open(broker.log_path, "rb") as log:
            assert b"already connected" not in log.read(), "one session took the other over"
    finally:
        for app in apps:
            app.close()
        for gateway in gateways:
            gateway.stop()
        for device in devices:
            device.close()


def test_a_changed_password_is_reported_each_attempt_until_it_is_restored(workdir, device):
    accounts = {"gw": "old-secret-1", "app": "app-pw"}
    broker = Broker(workdir, name="login", accounts=accounts)
    broker.start()
    gateway = None
    try:
        login = {"GATEWAY_MQTT_USERNAME": "gw", "GATEWAY_MQTT_PASSWORD": "old-secret-1"}
        gateway = Gateway(workdir, broker.port, device.path, env=login)
        gateway.wait_ready()

        broker.stop()
        broker.set_accounts({"gw": "new-secret-2", "app": "app-pw"})
        broker.start()
        gateway.wait_err(LOST)
        gateway.wait_err(RECONNECT_FAILED, count=2, timeout=30)
        refusals = [line for line in gateway.err() if line.startswith(RECONNECT_FAILED)]
        assert all("（登录被拒绝：" in line for line in refusals), refusals
        times = gateway.err_times(RECONNECT_FAILED)
        assert all(b - a > 0.5 for a, b in zip(times, times[1:])), "more than one line per attempt"

        broker.stop()
        broker.set_accounts(accounts)
        broker.start()
        gateway.wait_out("连接成功！", count=2, timeout=30)
        app = App(broker.port, auth=("app", "app-pw"))
        try:
            serves(gateway, app, "A", "8")
        finally:
            app.close()
        assert not any("old-secret-1" in line for line in gateway.out() + gateway.err())
    finally:
        if gateway:
            gateway.stop()
        broker.stop()


BAD_SETTINGS = {
    "port": ({"GATEWAY_BROKER_PORT": "abc"}, "GATEWAY_BROKER_PORT"),
    "host": ({"GATEWAY_BROKER_HOST": "tcp://127.0.0.1"}, "GATEWAY_BROKER_HOST"),
    "start-up delay": ({"GATEWAY_STARTUP_DELAY_S": "3O"}, "GATEWAY_STARTUP_DELAY_S"),
    "missing CA file": ({"GATEWAY_BROKER_CA_FILE": "/nonexistent/ca.pem"},
                        "GATEWAY_BROKER_CA_FILE"),
    "client id": ({"GATEWAY_MQTT_CLIENT_ID": "gw\tx"}, "GATEWAY_MQTT_CLIENT_ID"),
    "serial silence": ({"GATEWAY_SERIAL_SILENCE_S": "5s"}, "GATEWAY_SERIAL_SILENCE_S"),
    "status topic": ({"GATEWAY_STATUS_TOPIC": "gw/+/status"}, "GATEWAY_STATUS_TOPIC"),
    "reboot request file": ({"GATEWAY_REBOOT_REQUEST_FILE": "reboot-request"},
                            "GATEWAY_REBOOT_REQUEST_FILE"),
}


@pytest.mark.parametrize("case", BAD_SETTINGS)
def test_a_bad_setting_stops_the_start_up_with_one_line(start_gateway, device, case):
    env, name = BAD_SETTINGS[case]
    gateway = start_gateway(env=env, startup_delay=env.get("GATEWAY_STARTUP_DELAY_S", "30"))
    started = time.monotonic()
    assert gateway.exit_code() == 78  # a mistake no restart mends
    assert time.monotonic() - started < 10, "the bad value was found only after the wait"
    assert gateway.out() == []
    err = gateway.err()
    assert len(err) == 1 and err[0].startswith(f"错误：设置 {name} 的值 "), err
    assert device.received() == b""


def test_a_broker_that_takes_the_connection_but_never_answers_connect_is_named(start_gateway,
                                                                               device):
    """A frozen broker at start-up: the TCP connection is made, the CONNECT never answered."""
    import socket

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        gateway = start_gateway(broker_port=silent.getsockname()[1],
                                env={"GATEWAY_BROKER_CONNECT_TIMEOUT_S": "1"})
        assert gateway.exit_code() == 1
    failures = [line for line in gateway.err() if line.startswith(CONNECT_FAILED)]
    assert failures and all(line.endswith("（已建立 TCP 连接，但代理没有应答 CONNECT）")
                            for line in failures), gateway.err()
    assert device.received() == b""

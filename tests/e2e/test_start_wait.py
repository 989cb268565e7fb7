"""GATEWAY_WAIT_AT_START=yes: a broker that is not there at start-up, and a serial device that is
not plugged in, are waited for in the process with a line when the wait begins and one when it
ends, and the gateway then serves; without it the start-up ends with exit status 1."""

import os
import time

from conftest import START_COMMAND, sync_commands, wait_until


def test_without_the_setting_a_missing_broker_ends_the_start_up(start_gateway, broker):
    broker.stop()
    gateway = start_gateway()
    assert gateway.exit_code(timeout=30) == 1
    assert not any("GATEWAY_WAIT_AT_START" in line for line in gateway.out())
    broker.start()


def test_a_late_broker_is_waited_for_quietly(start_gateway, broker):
    broker.stop()
    # The health message's interval passes twice during the wait: no line for it either.
    gateway = start_gateway(env={"GATEWAY_WAIT_AT_START": "yes", "GATEWAY_HEALTH_INTERVAL_S": "5"})
    gateway.wait_out("等待MQTT 代理（GATEWAY_WAIT_AT_START）")
    time.sleep(12)  # several attempts, none of them reported
    assert gateway.proc.poll() is None
    errors = len(gateway.err())
    assert errors <= 2, gateway.err()  # the first attempt's failure and "MQTT连接失败"
    broker.start()
    gateway.wait_out("MQTT 代理已可用，等待结束（", timeout=20)
    gateway.wait_ready()
    assert len(gateway.err()) == errors, gateway.err()
    waited = [line for line in gateway.out() if "GATEWAY_WAIT_AT_START" in line or "已可用" in line]
    assert len(waited) == 2, waited


def test_an_adapter_plugged_in_later_is_waited_for(start_gateway, broker, device, workdir):
    from conftest import App

    link = os.path.join(workdir, "ttyUSB-late")
    gateway = start_gateway(serial_path=link, env={"GATEWAY_WAIT_AT_START": "yes"})
    gateway.wait_out(f"等待串口设备 {link}（GATEWAY_WAIT_AT_START）")
    time.sleep(3)
    assert gateway.proc.poll() is None
    os.symlink(device.path, link)  # plugged in
    gateway.wait_out(f"串口设备 {link}已可用，等待结束（", timeout=20)
    assert wait_until(lambda: START_COMMAND in device.received(), 10)
    app = App(broker.port)
    try:
        sync_commands(gateway, app)
        app.bind("A", "2")
        assert app.next_position()["body"]["id"] == 2
    finally:
        app.close()
    assert gateway.interrupt() == 2

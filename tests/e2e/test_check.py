"""--check reads and checks what the start-up reads, without the wait, a connection or the
serial port: exit 0 and a summary on a good configuration, exit 78 and the start-up's own line
for each mistake; a misspelt setting is named with its nearest setting (by --check and by the
start-up); a further argument of --check is refused with the usage, one after the serial
device is ignored with a warning."""

import os
import time

import pytest

from conftest import DEVICE_ID


def check(start_gateway, device_path, **kwargs):
    gateway = start_gateway(serial_path="--check", extra_args=(device_path,),
                            startup_delay="600", **kwargs)
    started = time.monotonic()
    status = gateway.exit_code(timeout=10)
    return status, gateway.out(), gateway.err(), time.monotonic() - started


def test_a_good_configuration_passes_without_a_connection(start_gateway, broker, device):
    # The broker's log names every client that connects; this one must never be among them.
    status, out, err, seconds = check(start_gateway, device.path,
                                      env={"GATEWAY_HEALTH_INTERVAL_S": "60",
                                           "GATEWAY_MQTT_CLIENT_ID": "gw-check-only"})
    assert status == 0, (out, err)
    assert err == []
    assert out == [f"配置检查通过：MQTT 代理 tcp://127.0.0.1:{broker.port}（客户端标识: "
                   + out[0].split("客户端标识: ")[1].split("）")[0]
                   + f"），设备标识 \"{DEVICE_ID}\"，主题 ser2dev/{DEVICE_ID}、positioning/{DEVICE_ID}"
                   f"、positioning/{DEVICE_ID}/health，串口 {device.path}。"], out
    assert seconds < 3, seconds  # never the start-up wait (600 s here)
    time.sleep(0.5)
    with open(broker.log_path, "rb") as f:
        assert b"gw-check-only" not in f.read()
    assert device.received() == b""


def mistakes(workdir):
    regular = os.path.join(workdir, "not-a-tty")
    with open(regular, "w") as f:
        f.write("x")
    return [
        ("a bad port", {"env": {"GATEWAY_BROKER_PORT": "70000"}}, None,
         ['错误：设置 GATEWAY_BROKER_PORT 的值 "70000" 无效：应为 1 到 65535 的端口号，启动中止。']),
        ("a certificate that is not there", {"env": {"GATEWAY_BROKER_CA_FILE": "/nonexistent/ca.pem"}},
         None, ['错误：设置 GATEWAY_BROKER_CA_FILE 的值 "/nonexistent/ca.pem" 无效：文件不存在或无法读取，启动中止。']),
        ("the bindings file's directory missing",
         {"env": {"GATEWAY_BINDINGS_FILE": "/nonexistent/dir/bindings"}}, None,
         ['错误：设置 GATEWAY_BINDINGS_FILE 的值 "/nonexistent/dir/bindings" 无效：所在的目录不存在，启动中止。']),
        ("a health interval out of range", {"env": {"GATEWAY_HEALTH_INTERVAL_S": "2"}}, None,
         ['错误：设置 GATEWAY_HEALTH_INTERVAL_S 的值 "2" 无效：应为 0（关闭）或 5 到 86400 的秒数，启动中止。']),
        ("no Deviceld.txt", {"device_id": None}, None, None),
        ("an identifier with a wildcard", {"device_id": "gw+1"}, None, None),
        ("no serial device", {}, "/nonexistent/ttyUSB9",
         ["Error: Failed to open serial port /nonexistent/ttyUSB9 - No such file or directory"]),
        ("a serial path that is no device", {}, regular,
         [f'错误：串口路径 "{regular}" 不是字符设备（是普通文件），请检查命令行参数。']),
    ]


@pytest.mark.parametrize("case", range(8))
def test_each_mistake_ends_in_78_with_the_start_ups_line(start_gateway, workdir, device, case):
    what, kwargs, serial_path, lines = mistakes(workdir)[case]
    status, out, err, _ = check(start_gateway, serial_path or device.path, **kwargs)
    assert status == 78, (what, out, err)
    assert out == [], (what, out)
    # The start-up, given the same, stops with the same line.
    started = start_gateway(serial_path=serial_path or device.path, **kwargs)
    started_status = started.exit_code(timeout=30)
    assert started_status in (1, 78), (what, started.out(), started.err())
    problem = err[-1]
    assert problem in started.err(), (what, err, started.err())
    if lines is not None:
        assert err == lines, (what, err)


def test_several_mistakes_each_get_their_line(start_gateway, device):
    status, _, err, _ = check(start_gateway, "/nonexistent/ttyUSB9",
                              env={"GATEWAY_BROKER_PORT": "0"}, device_id=None)
    assert status == 78
    assert any(line.startswith("错误：设置 GATEWAY_BROKER_PORT 的值 \"0\" 无效") for line in err), err
    assert any("Deviceld.txt" in line and "不存在" in line for line in err), err
    assert err[-1] == "Error: Failed to open serial port /nonexistent/ttyUSB9 - No such file or directory"


def test_a_misspelt_setting_is_named_with_the_nearest_one(start_gateway, broker, device):
    line = '警告：未知的设置 "GATEWAY_BROKER_PROT"（最接近的设置是 GATEWAY_BROKER_PORT），已忽略。'
    status, out, err, _ = check(start_gateway, device.path, env={"GATEWAY_BROKER_PROT": "1884"})
    assert status == 0 and err == [line], (out, err)
    gateway = start_gateway(env={"GATEWAY_BROKER_PROT": "1884"})
    gateway.wait_ready()
    assert gateway.err().count(line) == 1, gateway.err()


def test_a_further_argument_of_check_is_refused_with_the_usage(start_gateway, device):
    gateway = start_gateway(serial_path="--check", extra_args=("a", "b"), startup_delay="600")
    assert gateway.exit_code(timeout=10) == 78
    err = gateway.err()
    assert err[0] == '错误：多余的参数 "b"。', err
    assert "Usage: positioning_gateway [SERIAL_DEVICE]" in err
    assert device.received() == b""


def test_an_argument_after_the_serial_device_is_ignored_with_a_warning(start_gateway, device):
    gateway = start_gateway(extra_args=("/dev/ttyUSB1",))
    gateway.wait_ready()
    assert '警告：多余的参数 "/dev/ttyUSB1" 已忽略（只有第一个参数是串口设备路径）。' in gateway.err()
    deadline = time.monotonic() + 5
    while not device.received().startswith(bytes.fromhex("01 10 00 3b")):  # the first is the device
        assert time.monotonic() < deadline, device.received()
        time.sleep(0.05)


def test_every_bad_setting_gets_its_own_line(start_gateway, device):
    status, out, err, _ = check(start_gateway, device.path,
                                env={"GATEWAY_BROKER_PORT": "70000", "GATEWAY_HEALTH_INTERVAL_S": "2",
                                     "GATEWAY_STREAM": "maybe", "GATEWAY_STREAM_INTERVAL_MS": "5",
                                     "GATEWAY_MQTT_VERSION": "4"})
    assert status == 78 and out == [], (out, err)
    assert err == [
        '错误：设置 GATEWAY_BROKER_PORT 的值 "70000" 无效：应为 1 到 65535 的端口号，启动中止。',
        '错误：设置 GATEWAY_HEALTH_INTERVAL_S 的值 "2" 无效：应为 0（关闭）或 5 到 86400 的秒数，启动中止。',
        '错误：设置 GATEWAY_STREAM 的值 "maybe" 无效：应为 on 或 off，启动中止。',
        '错误：设置 GATEWAY_STREAM_INTERVAL_MS 的值 "5" 无效：应为 10 到 60000 的毫秒数，启动中止。',
        '错误：设置 GATEWAY_MQTT_VERSION 的值 "4" 无效：应为 auto、5 或 3.1.1，启动中止。',
    ], err


@pytest.mark.parametrize("wait_at_start", ["yes", "no"])
def test_an_adapter_not_plugged_in_is_awaited_when_the_gateway_waits_at_start(
        start_gateway, wait_at_start):
    path = "/nonexistent/ttyUSB9"
    status, out, err, _ = check(start_gateway, path, env={"GATEWAY_WAIT_AT_START": wait_at_start})
    if wait_at_start == "yes":
        assert status == 0, (out, err)
        assert err == [f'警告：串口设备 "{path}" 尚不存在；启动时将等待它接入（GATEWAY_WAIT_AT_START=yes）。'], err
        assert len(out) == 1 and out[0].startswith("配置检查通过："), out
    else:
        assert status == 78, (out, err)
        assert err == [f"Error: Failed to open serial port {path} - No such file or directory"], err


def test_the_start_up_names_every_bad_setting_as_the_check_does(start_gateway, device):
    env = {"GATEWAY_BROKER_PORT": "70000", "GATEWAY_STREAM": "maybe"}
    _, _, check_lines, _ = check(start_gateway, device.path, env=env)
    started = start_gateway(env=env)
    assert started.exit_code(timeout=30) == 78
    assert started.err() == check_lines and len(check_lines) == 2, (started.err(), check_lines)

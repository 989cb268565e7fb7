"""--help and --version are answered at once, before the start-up wait; the wait says how long
it is."""

import re

import pytest


@pytest.mark.parametrize("option, first_line", [
    ("--help", "Usage: positioning_gateway [SERIAL_DEVICE]"),
    ("--version", None),
])
def test_info_option_answers_before_the_start_up_wait(start_gateway, device, option,
                                                      first_line):
    # Far longer than the exit is waited for: the answer must come before the wait.
    gateway = start_gateway(serial_path=option, startup_delay="600")
    assert gateway.exit_code(timeout=20) == 0
    out = gateway.out()
    assert gateway.err() == []
    assert not any("等待" in line for line in out), out
    if first_line is None:
        assert len(out) == 1 and re.fullmatch(r"positioning_gateway \d+\.\d+\.\d+", out[0]), out
    else:
        assert out[0] == first_line, out
    assert device.received() == b""


@pytest.mark.parametrize("option", ["-h", "-V", "--bogus", "--help=all"])
def test_any_other_option_is_refused_at_once_with_the_usage(start_gateway, device, option):
    gateway = start_gateway(serial_path=option, startup_delay="600")
    assert gateway.exit_code(timeout=20) == 78
    err = gateway.err()
    assert err[0].startswith("错误：未知的选项 "), err
    assert "Usage: positioning_gateway [SERIAL_DEVICE]" in err
    assert gateway.out() == []
    assert device.received() == b""


def test_help_lists_every_setting_and_exit_status(start_gateway):
    gateway = start_gateway(serial_path="--help")
    assert gateway.exit_code() == 0
    text = "\n".join(gateway.out())
    for name in ("GATEWAY_BROKER_HOST", "GATEWAY_BROKER_PORT", "GATEWAY_MQTT_USERNAME",
                 "GATEWAY_MQTT_PASSWORD", "GATEWAY_DEVICE_ID_DIR", "GATEWAY_STARTUP_DELAY_S"):
        assert re.search(rf"^  {name} \(default: ", text, re.M), text
    for status in ("0", "1", "2", "15", "78"):
        assert re.search(rf"^  {status}  ", text, re.M), text


def test_start_up_wait_is_announced_first_with_its_length(start_gateway):
    gateway = start_gateway(startup_delay="0.25")
    gateway.wait_ready()
    assert gateway.out()[0] == "等待 0.25 秒后启动（GATEWAY_STARTUP_DELAY_S）..."


@pytest.mark.parametrize("kind", ["regular file", "directory", "/dev/null"])
def test_a_serial_path_that_is_no_serial_device_is_a_setting_mistake(start_gateway, workdir,
                                                                     kind):
    """Exit 78 (not retried), the path named; a regular file or a directory is found before the
    start-up wait, /dev/null (a character device, but no terminal) when it is opened."""
    import os

    path = {"regular file": os.path.join(workdir, "ttyUSB0"), "directory": workdir,
            "/dev/null": "/dev/null"}[kind]
    if kind == "regular file":
        open(path, "w").close()
    gateway = start_gateway(serial_path=path,
                            startup_delay="0" if kind == "/dev/null" else "600")
    assert gateway.exit_code(timeout=20) == 78
    reason = "不是终端设备" if kind == "/dev/null" else "不是字符设备"
    assert any(line.startswith(f'错误：串口路径 "{path}" {reason}') for line in gateway.err()), \
        gateway.err()

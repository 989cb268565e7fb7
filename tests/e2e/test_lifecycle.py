"""Start-up order, shutdown on SIGINT and the start-up failures, seen from outside."""

import os
import signal
import subprocess
import time

from conftest import DEVICE_ID, START_COMMAND, STOP_COMMAND, free_port, wait_until


def in_order(lines, expected):
    """True when the lines `expected` occur in `lines` in this order (others may be between)."""
    it = iter(lines)
    return all(any(line == want for line in it) for want in expected)


def test_start_up_then_sigint_runs_the_shutdown_in_order(start_gateway, device):
    gateway = start_gateway(extra_args=["/dev/ignored-second-argument"])
    gateway.wait_ready()
    assert wait_until(lambda: device.received() == START_COMMAND, 5), device.received().hex()
    assert in_order(gateway.out(), [
        "正在连接到 MQTT 代理...",
        "MQTT连接成功。",
        f"Serial port {device.path} opened successfully.",
        "串口监听线程已启动。",
        "已发送连续读取指令到串口设备。",
    ]), gateway.out()

    assert gateway.interrupt() == 2
    assert device.received() == START_COMMAND + STOP_COMMAND
    out = gateway.out()
    shutdown = out[out.index("捕获到中断信号 (2)，正在优雅退出...") - 1:]
    assert shutdown == [
        "",
        "捕获到中断信号 (2)，正在优雅退出...",
        "正在发送停止指令并关闭串口...",
        f"Serial port {device.path} closed.",
        "正在断开MQTT连接...",
        "正在断开与 MQTT 代理的连接...",
        "已断开连接。",
    ], out
    # The port object destroyed at exit after the shutdown closed it sends nothing more.
    assert gateway.err() == [], gateway.err()


def test_unreachable_broker_exits_1_without_touching_the_serial_port(start_gateway, device):
    gateway = start_gateway(broker_port=free_port())
    assert gateway.exit_code() == 1
    assert "MQTT连接失败" in gateway.err()
    assert any(line.startswith("错误：连接时发生异常 - ") for line in gateway.err())
    assert not any("Serial port" in line for line in gateway.out())
    time.sleep(0.2)
    assert device.received() == b""


def test_missing_serial_device_exits_1_after_the_broker_start_up(start_gateway):
    gateway = start_gateway(serial_path="/dev/does-not-exist-gateway")
    assert gateway.exit_code() == 1
    assert "MQTT连接成功。" in gateway.out()
    assert ("Error: Failed to open serial port /dev/does-not-exist-gateway - "
            "No such file or directory") in gateway.err()
    assert "串口监听线程已启动。" not in gateway.out()
    assert "已发送连续读取指令到串口设备。" not in gateway.out()


def test_missing_device_identifier_file_stops_the_start_up(start_gateway, device):
    gateway = start_gateway(device_id=None)
    assert gateway.exit_code() == 1
    path = os.path.join(gateway.id_dir, "Deviceld.txt")
    err = gateway.err()
    assert err[0] == f"Failed to open file: {path}"
    assert "启动中止" in err[1]
    assert not any("MQTT" in line for line in gateway.out())
    assert device.received() == b""


def test_sigint_during_the_start_up_wait_keeps_its_default_action(start_gateway, device):
    gateway = start_gateway(startup_delay="30")
    wait_line = "等待 30 秒后启动（GATEWAY_STARTUP_DELAY_S）..."
    gateway.wait_out(wait_line)
    gateway.proc.send_signal(signal.SIGINT)
    assert gateway.exit_code() == -signal.SIGINT
    assert gateway.out() == [wait_line] and gateway.err() == []
    assert device.received() == b""


def test_device_identifier_loses_its_trailing_line_end(start_gateway):
    # What echo and most editors write: the line end is removed, with a warning, so that the
    # topics are ones the broker takes.
    gateway = start_gateway(device_id=DEVICE_ID + "\n")
    gateway.wait_err("警告：设备标识文件以换行结尾，已去掉该换行。")
    gateway.wait_ready()
    assert f"工作线程：正在执行订阅主题: ser2dev/{DEVICE_ID}" in gateway.out()

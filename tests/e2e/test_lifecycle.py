"""Start-up order, the orderly stop on each stop signal, the start-up failures, seen from outside."""

import os
import re
import resource
import signal
import socket
import subprocess
import time

import pytest

from conftest import (DEVICE_ID, GATEWAY_BIN, GATEWAY_EMULATOR, GATEWAY_SANITIZE, START_COMMAND,
                      STOP_COMMAND, free_port, wait_until)


def in_order(lines, expected):
    """True when the lines `expected` occur in `lines` in this order (others may be between)."""
    it = iter(lines)
    return all(any(line == want for line in it) for want in expected)


def test_start_up_runs_in_order(start_gateway, device):
    gateway = start_gateway()  # a second argument is refused: test_check
    gateway.wait_ready()
    assert wait_until(lambda: device.received() == START_COMMAND, 5), device.received().hex()
    assert in_order(gateway.out(), [
        "正在连接到 MQTT 代理...",
        "MQTT连接成功。",
        f"Serial port {device.path} opened successfully.",
        "串口监听线程已启动。",
        "已发送连续读取指令到串口设备。",
    ]), gateway.out()


# Each stop signal runs the same orderly stop; the exit status tells which one it was.
@pytest.mark.parametrize("signum, status", [
    (signal.SIGINT, 2), (signal.SIGTERM, 15), (signal.SIGHUP, 129), (signal.SIGQUIT, 131),
], ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"])
def test_a_stop_signal_runs_the_stop_sequence_in_order(gateway, device, workdir, signum, status):
    for ignored in (signal.SIGUSR1, signal.SIGUSR2):
        gateway.proc.send_signal(ignored)
    time.sleep(0.2)
    assert gateway.proc.poll() is None, "SIGUSR1 and SIGUSR2 are ignored"

    gateway.proc.send_signal(signum)
    assert gateway.exit_code() == status
    assert device.received() == START_COMMAND + STOP_COMMAND, (device.received().hex(),
                                                               gateway.out())
    out = gateway.out()
    shutdown = out[out.index(f"捕获到中断信号 ({int(signum)})，正在优雅退出...") - 1:]
    assert shutdown == [
        "",
        f"捕获到中断信号 ({int(signum)})，正在优雅退出...",
        "正在发送停止指令并关闭串口...",
        f"Serial port {device.path} closed.",
        "正在断开MQTT连接...",
        "正在断开与 MQTT 代理的连接...",
        "已断开连接。",
    ], out
    # The port object destroyed at exit after the shutdown closed it sends and prints nothing
    # more: no error line at a clean stop.
    assert gateway.err() == [], gateway.err()
    # mosquitto tells an orderly disconnect ("Client X disconnected.") from a dropped one.
    def broker_log():
        with open(os.path.join(workdir, "mosquitto.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")
    client = re.search(r"New client connected from \S+ as (\S+) ", broker_log()).group(1)
    assert wait_until(lambda: f"Client {client} disconnected." in broker_log(), 5), broker_log()
    assert f"Client {client} closed its connection" not in broker_log()


def test_a_stop_during_the_start_up_connect_ends_it_at_once(start_gateway, device):
    # A port that takes the connection but never answers it: the attempt would last until the
    # library's connect time-out.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        gateway = start_gateway(broker_port=silent.getsockname()[1])
        gateway.wait_out("正在连接到 MQTT 代理...")
        time.sleep(0.5)
        started = time.monotonic()
        gateway.proc.send_signal(signal.SIGINT)
        assert gateway.exit_code() == 2
        assert time.monotonic() - started < 5
    out = gateway.out()
    assert out[out.index("正在连接到 MQTT 代理...") + 1:] == ["", "捕获到中断信号 (2)，正在优雅退出..."]
    assert gateway.err() == []
    assert device.received() == b""


def test_lines_carry_their_priority_when_they_go_to_the_journal(start_gateway, device, app):
    from conftest import sync_commands

    gateway = start_gateway(journal=True, device_id=DEVICE_ID + "\n")
    gateway.wait_out("<6>已发送连续读取指令到串口设备。")
    sync_commands(gateway, app)
    app.bind("A", "21")  # refused
    app.bind("A", "2")
    app.next_position()
    assert gateway.interrupt() == 2
    lines = gateway.out()
    expected = {
        "<4>警告：设备标识文件以换行结尾，已去掉该换行。": 1,
        "<6>MQTT连接成功。": 1,
        f"<6>Serial port {device.path} opened successfully.": 1,
        '<3>错误：绑定指令的标签编号 "21" 无效（应为 0 到 20），已拒绝。': 1,
        f"<7>收到来自指令主题 [ser2dev/{DEVICE_ID}] 的消息。": None,
        "<6>指令解析成功，准备动态订阅主题: app2dev/A": 1,
        "<6>捕获到中断信号 (2)，正在优雅退出...": 1,
        "<6>": 1,  # the line end before the interruption line
    }
    for line, times in expected.items():
        count = lines.count(line)
        assert count == times if times else count > 0, (line, lines)
    assert all(re.match(r"<[3467]>", line) for line in lines), lines


class NotifySocket:
    """The datagram socket systemd listens on for a service's notifications."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.messages = []  # (time, text)

    def collect(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.messages.append((time.monotonic(), self.sock.recv(4096).decode()))
            except socket.timeout:
                pass

    def times(self, text):
        return [t for t, message in self.messages if message == text]


def test_systemd_hears_ready_once_it_serves_and_pings_while_every_thread_goes_on(
        workdir, start_gateway, device, app):
    from conftest import sync_commands

    systemd = NotifySocket(workdir)
    # (No silence warnings from the main loop: with its output held it would block as well.)
    gateway = start_gateway(env={"NOTIFY_SOCKET": systemd.path, "WATCHDOG_USEC": "2000000",
                                 "GATEWAY_SERIAL_SILENCE_S": "3600"})
    gateway.wait_ready()
    sync_commands(gateway, app)
    systemd.collect(3)
    ready = systemd.times("READY=1")
    assert len(ready) == 1, systemd.messages
    # Not before the command topic was granted and the start command was out.
    pings = systemd.times("WATCHDOG=1")
    assert len(pings) >= 3 and max(b - a for a, b in zip(pings, pings[1:])) < 1.5, pings
    assert any(m.startswith("STATUS=代理已连接，串口 ") for _, m in systemd.messages)

    # Nobody reads its output and the pipe fills: no thread waits for a line, so the threads go
    # on, the watchdog goes on being fed and no thread is said to stall.
    gateway.hold_output()
    for _ in range(3000):
        app.command({"head": {"message_type": 0}})
    held_at = time.monotonic()
    systemd.collect(3)
    pings = [t for t in systemd.times("WATCHDOG=1") if t > held_at]
    assert len(pings) >= 2 and max(b - a for a, b in zip(pings, pings[1:])) < 1.5, pings

    gateway.release_output()
    gateway.wait_out("收到来自指令主题", count=3000)
    assert not [line for line in gateway.err() if "没有进展" in line], gateway.err()
    assert gateway.interrupt() == 2
    systemd.collect(0.5)
    assert "STOPPING=1" in [m for _, m in systemd.messages]


def test_an_output_nobody_reads_holds_up_neither_the_answers_nor_the_stop(start_gateway, device,
                                                                         app):
    from conftest import bind_and_sync, sync_commands

    gateway = start_gateway()
    gateway.wait_ready()
    sync_commands(gateway, app)
    gateway.hold_output()
    # Far more lines than the pipe and the output queue hold (a line each).
    for _ in range(30000):
        app.command({"head": {"message_type": 0}})
    bind_and_sync(gateway, app, "held", "4")  # answered while the output stands still

    gateway.release_output()
    gateway.wait_err("警告：输出受阻期间丢弃了 ", timeout=30)
    dropped = [line for line in gateway.err() if line.startswith("警告：输出受阻期间丢弃了 ")]
    assert len(dropped) >= 1 and all(re.fullmatch(r"警告：输出受阻期间丢弃了 \d+ 行输出。", line)
                                     for line in dropped), dropped
    # What was kept is whole: every line of the flood is the line as it was printed.
    flood = [line for line in gateway.out() if "指令主题" in line]
    assert all(line == f"收到来自指令主题 [ser2dev/{DEVICE_ID}] 的消息。" for line in flood), \
        [line for line in flood if "消息。" not in line][:3]

    gateway.hold_output()
    for _ in range(30000):
        app.command({"head": {"message_type": 0}})
    bind_and_sync(gateway, app, "held-again", "5")
    started = time.monotonic()
    gateway.proc.send_signal(signal.SIGINT)
    status = gateway.proc.wait(10)
    took = time.monotonic() - started
    gateway.release_output()
    assert status == 2
    # Held up by the output, the stop would wait until the pipe is read; the sanitizers' and the
    # emulator's slowness is not that.
    limit = 3.0 if GATEWAY_SANITIZE or GATEWAY_EMULATOR else 0.5
    assert took < limit, f"the stop took {took:.3f} s with the output held"
    assert wait_until(lambda: device.received().endswith(STOP_COMMAND), 2), device.received().hex()


@pytest.mark.parametrize("limit, line", [
    ((resource.RLIMIT_NOFILE, 4), "Too many open files"),
    ((resource.RLIMIT_AS, 40 << 20), "错误：资源不足，无法继续（"),
], ids=["descriptors", "address space"])
def test_resources_that_run_out_are_named_in_a_line_never_an_abort(broker, device, workdir, limit,
                                                                   line):
    # ThreadSanitizer's runtime does not even load under the address space limit (its shadow
    # memory cannot be mapped), and with four descriptors its symbolizer cannot start, so its
    # suppressions of the MQTT library's own lock cycle match nothing.
    if GATEWAY_EMULATOR or GATEWAY_SANITIZE or os.environ.get("ASAN_OPTIONS"):
        pytest.skip("the sanitizers and the emulator need descriptors and memory of their own")
    gateway_dir = os.path.join(workdir, "limited")
    os.makedirs(os.path.join(gateway_dir, "id"))
    with open(os.path.join(gateway_dir, "id", "Deviceld.txt"), "w") as f:
        f.write(DEVICE_ID)
    env = dict(os.environ, GATEWAY_BROKER_HOST="127.0.0.1", GATEWAY_BROKER_PORT=str(broker.port),
               GATEWAY_DEVICE_ID_DIR=os.path.join(gateway_dir, "id"), GATEWAY_STARTUP_DELAY_S="0")
    done = subprocess.run(GATEWAY_EMULATOR + [GATEWAY_BIN, device.path], env=env,
                          capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: resource.setrlimit(limit[0], (limit[1], limit[1])))
    assert done.returncode == 1, (done.returncode, done.stderr)
    assert line in done.stderr, done.stderr
    assert "terminate called" not in done.stderr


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


def test_stop_times(start_gateway, broker, device, capsys):
    """How long an orderly stop takes, from the signal to the exit, in the cases that used to
    make it slow: printed as a table (a figure to compare, not a pass mark)."""
    from conftest import report_frame

    streaming = {"on": False}

    def stream():
        while streaming["on"]:
            device.write(report_frame(3, 1000, 2000))
            time.sleep(0.05)

    import threading
    status = {"GATEWAY_STATUS_TOPIC": "gw-e2e/status"}
    # (name, settings, reports streaming, broker: "up", "gone" before the signal, or stopping
    # with it, as at a reboot of a board that runs its own broker)
    cases = [
        ("silent device, status off", {}, False, "up"),
        ("streaming every 50 ms, status off", {}, True, "up"),
        ("streaming, status on", status, True, "up"),
        ("streaming, status on, broker gone first", status, True, "gone"),
        ("streaming, status on, broker stopping too", status, True, "stopping"),
    ]
    rows = []
    for name, env, stream_reports, broker_state in cases:
        gateway = start_gateway(env=env)
        gateway.wait_ready()
        streaming["on"] = stream_reports
        streamer = threading.Thread(target=stream, daemon=True)
        streamer.start()
        time.sleep(1)
        if broker_state == "gone":
            broker.stop()
            gateway.wait_err("错误：连接已丢失。原因: ")
        started = time.monotonic()
        if broker_state == "stopping":
            broker.proc.terminate()
        gateway.proc.send_signal(signal.SIGINT)
        assert gateway.exit_code() == 2
        rows.append((name, time.monotonic() - started))
        streaming["on"] = False
        streamer.join()
        assert not any("重新连接失败" in line or "超时" in line for line in gateway.err()), \
            gateway.err()
        if broker_state != "up":
            broker.stop()
            broker.start()
    with capsys.disabled():
        print("\norderly stop, signal to exit:")
        for name, seconds in rows:
            print(f"  {name:45s} {seconds:6.3f} s")


def thread_names(pid):
    """The name of each thread of process `pid`, the main thread's first."""
    names = []
    tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=lambda t: (t != str(pid), int(t)))
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return names


# A core or `top -H` from the field tells each thread by its name: every thread but the main one
# has a name of its own, none the process's (the MQTT library names its two itself).
def test_every_thread_carries_a_name_of_its_own(gateway, device):
    if GATEWAY_EMULATOR:
        pytest.skip("under an emulator /proc shows the emulator's threads")
    pid = gateway.proc.pid
    expected = {"output", "stop-signals", "serial-listen", "mqtt-worker", "broker-watch",
                "reconnect", "MQTTAsync_rcv", "MQTTAsync_send"}
    assert wait_until(lambda: expected <= set(thread_names(pid)), 5), str(thread_names(pid))
    names = thread_names(pid)
    main, others = names[0], names[1:]
    if GATEWAY_SANITIZE:
        others = [name for name in others if name != main]  # the sanitizer's own thread
    assert main not in others, names
    assert len(others) == len(set(others)), names

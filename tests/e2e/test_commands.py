"""The command channel and position requests, with reports fed in over the serial line. The
rules case by case are table tests of their own; these are paths through the real executable."""

import os
import stat
import signal
import time

import pytest

from conftest import DEVICE_ID, Gateway, bind_and_sync, position, report_frame, sync_commands, \
    wait_until


def feed_position(gateway, device, tag, x, y):
    """Sends a report twice, 250 ms apart, so that the second one is printed: the line shows
    that the store holds the new values."""
    device.write(report_frame(tag, x, y))
    time.sleep(0.25)
    device.write(report_frame(tag, x, y))
    gateway.wait_out(f"串口数据更新 -> 标签ID: {tag}, X: {x}, Y: {y}")


def never_left_the_broker(gateway):
    assert not any("连接已丢失" in line for line in gateway.err()), gateway.err()


def test_binding_answers_at_once_and_requests_follow_the_store(live, device):
    gateway, app = live
    feed_position(gateway, device, 5, 300, 200)

    app.bind("A", "5")
    assert app.next_position() == position(5, 300, 200)
    gateway.wait_out("指令解析成功，准备动态订阅主题: app2dev/A")
    gateway.wait_out("工作线程：正在执行订阅主题: app2dev/A")

    # Garbage on the line before the next report does not keep it from being stored.
    device.write(b"\x00\x00\x00\x55\x00")
    time.sleep(0.25)
    feed_position(gateway, device, 5, 65535, 7)
    bind_and_sync(gateway, app, "A", "5")
    app.request("A")
    assert app.next_position() == position(5, 65535, 7)
    assert "发送成功" in gateway.out()


def test_refused_binds_leave_the_gateway_on_the_broker(live):
    """Each refused bind: one line, nothing answered; the valid bind after it is answered at
    once, so the gateway never left the broker."""
    gateway, app = live
    cases = [
        ("A\n", "5", "控制字符"),
        ("A\t", "5", "控制字符"),
        ("\u0001", "5", "控制字符"),
        ("\u007f", "5", "控制字符"),
        ("\u0085", "5", "控制字符"),
        ("\uffff", "5", "非字符"),
        ("\ufdd0", "5", "非字符"),
        ("x" * 65528, "5", "GATEWAY_MAX_MESSAGE_BYTES"),  # too long a command to be read
        ("A/+", "5", "通配符"),
        ("#", "5", "通配符"),
        ("A\u0000B", "5", "空字符"),
        ("A", "21", "标签编号"),
        ("A", "-1", "标签编号"),
        ("A", "abc", "标签编号"),
        ("A", "", "标签编号"),
        ("A", "99999999999", "标签编号"),
    ]
    for k, (dev_id, tag, complaint) in enumerate(cases):
        before = len(gateway.err())
        complaints = sum(complaint in line for line in gateway.err())
        app.bind(dev_id, tag)
        gateway.wait_err(complaint, count=complaints + 1)
        assert len(gateway.err()) == before + 1, gateway.err()[before:]
        app.bind(f"ok{k}", str(k % 21))
        assert app.next_position() == position(k % 21, 0, 0), (dev_id, tag)
    # The good binds were answered and nothing else was.
    app.no_position()
    assert "app2dev/A" not in "".join(gateway.out())
    never_left_the_broker(gateway)


def test_message_types_are_exact_and_a_retained_reboot_is_ignored(broker, app, start_gateway):
    topic = f"ser2dev/{DEVICE_ID}"
    app.publish(topic, {"head": {"message_type": 2011}}, retain=True)
    gateway = start_gateway()
    gateway.wait_ready()
    gateway.wait_err("警告：重启指令是代理保留的消息，不予执行。")
    app.publish(topic, b"", retain=True)  # clears the retained message
    sync_commands(gateway, app)

    # Numbers as a sender's JSON library writes them: only the exact values count.
    for message_type in (2011.5, 2011.999, 2**32 + 2011, -2**32 + 2011, -2011, 1e300, True,
                         2011.0):
        app.command({"head": {"message_type": message_type}})
    for message_type in (5000.9, 4999.9999, 2**32 + 5000, 5000.0):
        app.command({"head": {"message_type": message_type}, "body": {"dev_id": "T", "id": "4"}})
    # Only 5000.0 binds: its answer is the one message.
    assert app.next_position() == position(4, 0, 0)
    app.no_position()
    gateway.wait_out("收到重启指令，正在执行 sudo reboot。")
    assert wait_until(lambda: gateway.sudo_calls() == ["reboot"], 10)
    time.sleep(0.3)
    assert gateway.sudo_calls() == ["reboot"]
    assert sum("不予执行" in line for line in gateway.err()) == 1
    assert gateway.proc.poll() is None


def test_reboot_commands_run_off_the_library_thread_one_at_a_time(start_gateway, app):
    # sudo takes a while (a password prompt it cannot show, a slow PAM): meanwhile the other
    # applications are answered, further reboot commands start nothing, a stop does not wait.
    gateway = start_gateway(env={"SUDO_STUB_SLEEP": "3"})
    gateway.wait_ready()
    sync_commands(gateway, app)
    bind_and_sync(gateway, app, "other", "6")
    started = time.monotonic()
    for _ in range(100):
        app.command({"head": {"message_type": 2011}})
    gateway.wait_err("警告：重启命令已在执行，本条重启指令不予执行。", count=99)
    app.request("other")
    assert app.next_position(timeout=2) == position(6, 0, 0)
    assert time.monotonic() - started < 3, "answered only after sudo returned"
    assert gateway.sudo_calls() == ["reboot"]
    gateway.proc.send_signal(signal.SIGINT)
    # (Its output streams stay open in sudo until it returns: the exit is what counts here.)
    assert gateway.proc.wait(10) == 2
    assert time.monotonic() - started < 3, "the stop waited for sudo"


@pytest.fixture
def live_with_failing_sudo(start_gateway, app):
    gateway = start_gateway(env={"SUDO_STUB_STATUS": "3"})
    gateway.wait_ready()
    sync_commands(gateway, app)
    return gateway, app


def test_a_failing_reboot_reports_its_status(live_with_failing_sudo):
    gateway, app = live_with_failing_sudo
    app.command({"head": {"message_type": 2011}})
    gateway.wait_err("错误：重启命令 sudo reboot 失败（退出状态 3）。")
    assert gateway.sudo_calls() == ["reboot"]


def test_the_reboot_request_file_replaces_sudo(workdir, broker, app, start_gateway):
    topic = f"ser2dev/{DEVICE_ID}"
    request = os.path.join(workdir, "run", "reboot-request")
    os.makedirs(os.path.dirname(request))
    app.publish(topic, {"head": {"message_type": 2011}}, retain=True)
    gateway = start_gateway(env={"GATEWAY_REBOOT_REQUEST_FILE": request})
    gateway.wait_ready()
    gateway.wait_err("警告：重启指令是代理保留的消息，不予执行。")
    app.publish(topic, b"", retain=True)
    sync_commands(gateway, app)
    assert not os.path.exists(request)

    for count in (1, 2):  # once per command: the watcher removes each request
        app.command({"head": {"message_type": 2011}})
        gateway.wait_out(f'收到重启指令，正在写入重启请求文件 "{request}"。', count=count)
        assert wait_until(lambda: os.path.exists(request), 10)
        assert stat.S_IMODE(os.stat(request).st_mode) == 0o600
        os.remove(request)
    assert os.listdir(os.path.dirname(request)) == []  # no temporary file left behind
    assert gateway.sudo_calls() == []
    assert not any("失败" in line for line in gateway.err())


def prepare_device_id(id_dir, case):
    """Lays out the identifier file of a case; returns what the refusal line says of it."""
    path = os.path.join(id_dir, "Deviceld.txt")
    kind, content = case
    if kind == "bytes":
        with open(path, "wb") as f:
            f.write(content)
    elif kind == "missing":
        pass
    elif kind == "look-alike":
        with open(os.path.join(id_dir, "DeviceId.txt"), "w") as f:
            f.write("gw-7")
    elif kind == "dangling link":
        os.symlink(os.path.join(id_dir, "nowhere"), path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)  # no writer: opening it to read would wait for ever
    elif kind == "device":
        os.symlink("/dev/zero", path)  # endless
    elif kind == "huge":
        with open(path, "wb") as f:
            f.truncate(1 << 30)  # 1 GiB, sparse: it must not be read
    return path


# What each mistake is refused with: exit 78 before the start-up wait, one line naming the path
# or showing the identifier; no byte sequence crashes.
DEVICE_ID_REFUSALS = [
    (("missing", None), "不存在"),
    (("look-alike", None), '不存在（同一目录下有 "DeviceId.txt"：文件名应为 Deviceld.txt'),
    (("dangling link", None), "是指向不存在的文件的符号链接"),
    (("directory", None), "不是普通文件（是目录）"),
    (("fifo", None), "不是普通文件（是命名管道）"),
    (("device", None), "不是普通文件（是设备文件）"),
    (("huge", None), "超过 65523 字节"),
    (("bytes", b" gw-7"), "的开头或结尾有空白或不可见字符（U+0020）"),
    (("bytes", "gw-7\u00a0".encode()), "（U+00A0）"),
    (("bytes", "\u200bgw-7".encode()), "（U+200B）"),
    (("bytes", b"gw\n\n"), "（U+000A）"),
    (("bytes", b""), "不能用作主题（为空）"),
    (("bytes", b"\r\n"), "不能用作主题（为空）"),
    (("bytes", b"gw/+"), "不能用作主题（含有通配符）"),
    (("bytes", b"\xff\x67\x77\x0a"), "不能用作主题（不是有效的 UTF-8）"),
    (("bytes", b"gw\x01x"), "不能用作主题（含有控制字符）"),
    (("bytes", "gw\uffff".encode()), "不能用作主题（含有非字符码位）"),
    (("bytes", b"gw\x00x"), "不能用作主题（含有空字符）"),
    (("bytes", b"x" * 65524), "不能用作主题（超过 65535 字节）"),
]


def test_device_identifier_file_mistakes_are_named_at_once(workdir, broker, device):
    gateways = []
    for k, (case, _) in enumerate(DEVICE_ID_REFUSALS):
        case_dir = os.path.join(workdir, f"case{k}")
        id_dir = os.path.join(case_dir, "id")  # where the gateway looks
        os.makedirs(id_dir)
        path = prepare_device_id(id_dir, case)
        gateways.append((Gateway(case_dir, broker.port, device.path, device_id=None,
                                 startup_delay="600"), path))
    for (case, complaint), (gateway, path) in zip(DEVICE_ID_REFUSALS, gateways):
        assert gateway.exit_code(timeout=20) == 78, (case, gateway.err())
        errors = gateway.err()
        refusals = [line for line in errors if "启动中止" in line]
        assert len(refusals) == 1 and complaint in refusals[0], (case, errors)
        if case[0] != "bytes":
            assert path in refusals[0], (case, errors)
            assert errors[0] == f"Failed to open file: {path}" or case[0] == "huge", errors
        assert not any("等待" in line for line in gateway.out()), case
    assert device.received() == b""


@pytest.mark.parametrize("content, warning", [
    (f"{DEVICE_ID}\n".encode(), "警告：设备标识文件以换行结尾，已去掉该换行。"),
    (f"{DEVICE_ID}\r\n".encode(), "警告：设备标识文件以换行结尾，已去掉该换行。"),
    (b"\xef\xbb\xbf" + DEVICE_ID.encode(), "警告：设备标识文件以字节顺序标记（BOM）开头，已去掉该标记。"),
])
def test_what_editors_add_to_the_identifier_is_removed_with_a_warning(start_gateway, app, content,
                                                                     warning):
    gateway = start_gateway(device_id=content)
    gateway.wait_ready()
    gateway.wait_err(warning)
    sync_commands(gateway, app)
    app.bind("A", "1")
    assert app.next_position() == position(1, 0, 0)
    assert gateway.interrupt() == 2


def test_shutdown_ends_when_the_broker_stopped_answering(live, broker):
    gateway, app = live
    broker.proc.send_signal(signal.SIGSTOP)
    try:
        assert gateway.interrupt() == 2
    finally:
        broker.proc.send_signal(signal.SIGCONT)

"""The command channel and position requests, with reports fed in over the serial line."""

import time

import pytest

from conftest import bind_and_sync, position, report_frame, wait_until


def feed_position(gateway, device, tag, x, y):
    """Sends a report twice, 250 ms apart, so that the second one is printed: the line shows
    that the store holds the new values."""
    device.write(report_frame(tag, x, y))
    time.sleep(0.25)
    device.write(report_frame(tag, x, y))
    gateway.wait_out(f"串口数据更新 -> 标签ID: {tag}, X: {x}, Y: {y}")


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


@pytest.mark.parametrize("request_payload", [
    {"head": {"message_type": 3.0}},
    {"head": {"message_type": "3"}},
    {"head": {"message_type": 4}},
    {"head": 3},
    {"message_type": 3},
    [3],
])
def test_requests_other_than_integer_3_are_ignored(live, request_payload):
    gateway, app = live
    bind_and_sync(gateway, app, "A", "2")
    app.request("A", request_payload)
    app.request("A")  # the sentinel: its answer must be the next message
    assert app.next_position() == position(2, 0, 0)
    app.no_position()


def test_message_type_5000_0_counts_as_a_binding(live):
    gateway, app = live
    app.command({"head": {"message_type": 5000.0}, "body": {"dev_id": "A", "id": "0"}})
    assert app.next_position() == position(0, 0, 0)


@pytest.mark.parametrize("payload", [
    {"head": {"message_type": 5000}, "body": {"dev_id": "A", "id": 5}},
    {"head": {"message_type": 5000}, "body": {"dev_id": "A"}},
    {"head": {"message_type": 5000}, "body": "A"},
    {"head": {"message_type": "5000"}, "body": {"dev_id": "A", "id": "5"}},
    [1, 2, 3],
    "just a string",
    42,
])
def test_malformed_commands_print_the_json_error_line(live, payload):
    gateway, app = live
    before = len(gateway.err())
    app.command(payload)
    gateway.wait_err("处理指令时JSON解析出错: ")
    assert len(gateway.err()) == before + 1
    app.no_position()
    assert "指令解析成功" not in "".join(gateway.out())


@pytest.mark.parametrize("dev_id,tag,complaint", [
    ("A", "21", "标签编号"),
    ("A", "-1", "标签编号"),
    ("A", "abc", "标签编号"),
    ("A", "", "标签编号"),
    ("A", "99999999999", "标签编号"),
    ("A/+", "5", "通配符"),
    ("#", "5", "通配符"),
    ("A\u0000B", "5", "通配符"),
])
def test_unsafe_or_invalid_bindings_are_refused_before_anything_happens(live, dev_id, tag,
                                                                        complaint):
    gateway, app = live
    app.bind(dev_id, tag)
    gateway.wait_err(complaint)
    app.no_position()
    assert "指令解析成功" not in "".join(gateway.out())
    # Nothing was bound: the table still has room for twenty, and the gateway still works.
    assert bind_and_sync(gateway, app, "B", "7") == position(7, 0, 0)


def test_tag_text_is_read_up_to_its_digits(live):
    gateway, app = live
    app.bind("A", " 7abc")
    assert app.next_position() == position(7, 0, 0)


def test_reboot_command_runs_sudo_reboot_and_answers_nothing(live):
    gateway, app = live
    app.command({"head": {"message_type": 2011}})
    assert wait_until(lambda: gateway.sudo_calls() == ["reboot"], 10), gateway.sudo_calls()
    app.no_position()
    assert gateway.proc.poll() is None


def test_other_commands_print_only_the_received_line(live):
    gateway, app = live
    before_out, before_err = len(gateway.out()), len(gateway.err())
    received = sum("收到来自指令主题" in line for line in gateway.out())
    app.command({"body": {"dev_id": "A", "id": "1"}})
    gateway.wait_out("收到来自指令主题", count=received + 1)
    time.sleep(0.3)
    assert len(gateway.out()) == before_out + 1
    assert len(gateway.err()) == before_err
    app.no_position()


def test_rebinding_moves_the_answers_to_the_new_topic(live):
    gateway, app = live
    bind_and_sync(gateway, app, "A", "3")
    bind_and_sync(gateway, app, "B", "3")
    app.request("A")
    app.request("B")
    assert app.next_position() == position(3, 0, 0)
    app.no_position()
    # A shared application topic answers for the earlier binding.
    bind_and_sync(gateway, app, "B", "8")
    app.request("B")
    assert app.next_position()["body"]["id"] == 3


def test_full_binding_table_still_answers_but_binds_nothing(live):
    gateway, app = live
    for tag in range(1, 21):
        app.bind(f"D{tag}", str(tag))
        assert app.next_position() == position(tag, 0, 0)
    app.bind("D0", "0")
    gateway.wait_err("设备表已满，无法插入更多数据！")
    assert app.next_position() == position(0, 0, 0)  # answered all the same
    gateway.wait_out("工作线程：正在执行订阅主题: app2dev/D0")
    bind_and_sync(gateway, app, "D20", "20")  # the topics are live ...
    app.request("D0")  # ... but D0 has no binding
    app.no_position(1.0)
    # Rebinding a stored tag still works with the table full.
    bind_and_sync(gateway, app, "D0", "20")
    app.request("D0")
    assert app.next_position() == position(20, 0, 0)

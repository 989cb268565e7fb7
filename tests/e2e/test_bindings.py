"""Bindings kept in GATEWAY_BINDINGS_FILE survive a restart of any kind: the applications are
answered again without binding again, and a damaged file is refused, never trusted."""

import os
import random
import signal
import time

import pytest

from conftest import Gateway, bind_and_sync, drain, position, sync_commands, wait_until

HEADER = "# positioning-gateway bindings 1"


def bindings_file(workdir):
    return os.path.join(workdir, "state", "bindings")


def file_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def answered(app, dev_id, tag, timeout=15):
    """Requests on app2dev/<dev_id> are answered for tag, within the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        app.request(dev_id)
        try:
            return app.next_position(timeout=0.3) == position(tag, 0, 0)
        except AssertionError:
            continue
    return False


_started = []


@pytest.fixture(autouse=True)
def stop_what_was_started(broker, device):
    """A test that fails half-way leaves no gateway behind, reopening a pseudo-terminal that
    another test has by then."""
    yield
    while _started:
        _started.pop().stop()


def start(workdir, broker, device, name):
    gateway_dir = os.path.join(workdir, name)
    os.makedirs(gateway_dir, exist_ok=True)
    os.makedirs(os.path.dirname(bindings_file(workdir)), exist_ok=True)
    gateway = Gateway(gateway_dir, broker.port, device.path,
                      env={"GATEWAY_BINDINGS_FILE": bindings_file(workdir)})
    _started.append(gateway)
    gateway.wait_ready()
    return gateway


def test_bindings_survive_an_orderly_stop_and_a_kill(workdir, broker, device, app):
    path = bindings_file(workdir)
    gateway = start(workdir, broker, device, "first")
    sync_commands(gateway, app)
    for dev_id, tag in (("A", "3"), ("B", "5"), ("C", "7")):
        bind_and_sync(gateway, app, dev_id, tag)
    assert wait_until(lambda: len(file_lines(path)) == 4, 10), file_lines(path)
    assert file_lines(path) == [HEADER, "3\tapp2dev/A", "5\tapp2dev/B", "7\tapp2dev/C"]
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"

    for name, stop in (("after SIGINT", signal.SIGINT), ("after SIGKILL", signal.SIGKILL)):
        gateway.proc.send_signal(stop)
        gateway.exit_code()
        gateway = start(workdir, broker, device, name.replace(" ", "-"))
        gateway.wait_out(f'已从 "{path}" 恢复 3 个绑定。')
        for dev_id, tag in (("A", 3), ("B", 5), ("C", 7)):
            assert answered(app, dev_id, tag), (name, dev_id, gateway.out()[-10:])
    assert gateway.err() == []
    gateway.stop()


def test_a_kill_in_the_middle_of_writing_leaves_a_whole_file(workdir, broker, device, app):
    path = bindings_file(workdir)
    rng = random.Random(11)
    for round_ in range(5):
        gateway = start(workdir, broker, device, f"round{round_}")
        sync_commands(gateway, app)
        for k in range(300):  # every bind changes the table, and so the file
            app.bind(f"R{round_}-{k}", str(1 + k % 20))
        time.sleep(rng.uniform(0.0, 0.3))
        gateway.proc.send_signal(signal.SIGKILL)
        gateway.exit_code()
        lines = file_lines(path)
        assert lines and lines[0] == HEADER, lines
        assert all(line.count("\t") == 1 for line in lines[1:]), lines
    # The last one restores it without a word against it, and takes away what a write cut short
    # left beside it.
    gateway = start(workdir, broker, device, "restored")
    assert not any("已忽略" in line for line in gateway.err()), gateway.err()
    assert os.listdir(os.path.dirname(path)) == ["bindings"]
    gateway.stop()


def test_a_damaged_file_is_refused_line_by_line_and_the_table_starts_empty(
        workdir, broker, device, app):
    path = bindings_file(workdir)
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as f:
        f.write("3\tapp2dev/A\n")  # no header: someone else's file
    gateway = start(workdir, broker, device, "foreign")
    gateway.wait_err("不是网关的绑定文件")
    assert not any("恢复" in line for line in gateway.out())
    sync_commands(gateway, app)
    assert not answered(app, "A", 3, timeout=2)
    gateway.stop()

    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{HEADER}\n3\tapp2dev/A\n21\tapp2dev/B\n5\tapp2dev/a+b\n7\tser2dev/C\n")
    gateway = start(workdir, broker, device, "edited")
    for complaint in ("第 3 行", "第 4 行", "第 5 行"):
        gateway.wait_err(complaint)
    gateway.wait_out(f'已从 "{path}" 恢复 1 个绑定。')
    assert answered(app, "A", 3)
    gateway.stop()


def test_a_bind_waiting_on_the_broker_meets_the_whole_restored_table(
        workdir, broker, device, app):
    # A retained bind reaches the gateway the moment it asks for its command topic: it applies
    # over the restored table, whose topics are asked for before.
    path = bindings_file(workdir)
    os.makedirs(os.path.dirname(path))
    restored = [f"{tag}\tapp2dev/R{tag}" for tag in range(1, 20)]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join([HEADER] + restored) + "\n")
    command_topic = f"ser2dev/{app.device_id}"
    app.publish(command_topic,
                {"head": {"message_type": 5000}, "body": {"dev_id": "NEW", "id": "3"}},
                retain=True)
    rebound = {**{tag: f"app2dev/R{tag}" for tag in range(1, 20)}, 3: "app2dev/NEW"}
    try:
        gateway = start(workdir, broker, device, "gateway")
        gateway.wait_out(f'已从 "{path}" 恢复 19 个绑定。')
        expected = [HEADER] + [f"{tag}\t{topic}" for tag, topic in sorted(rebound.items())]
        assert wait_until(lambda: file_lines(path) == expected, 10), file_lines(path)
    finally:
        app.publish(command_topic, b"", retain=True)
    for dev_id, tag in (("NEW", 3), ("R1", 1), ("R4", 4), ("R19", 19)):
        time.sleep(0.3)  # the answers to earlier requests are in
        drain(app)
        assert answered(app, dev_id, tag), dev_id
    time.sleep(0.3)
    drain(app)
    app.request("R3")
    app.no_position(timeout=1)
    # (Clearing the retained command delivers an empty message: its parse error line.)
    assert [line for line in gateway.err() if "JSON解析错误" not in line] == []
    gateway.stop()


def test_tags_are_kept_byte_for_byte_across_a_restart(workdir, broker, device, app):
    # "05" and "5" are two tags of slot 5; a tag that holds a tab and a line end cannot forge a
    # binding of its own in the file.
    path = bindings_file(workdir)
    gateway = start(workdir, broker, device, "first")
    sync_commands(gateway, app)
    for dev_id, tag in (("A", "05"), ("B", "5"), ("C", "5\tapp2dev/forged\n7")):
        bind_and_sync(gateway, app, dev_id, tag)
    expected = [HEADER, "05\tapp2dev/A", "5\tapp2dev/B", "5\\tapp2dev/forged\\n7\tapp2dev/C"]
    assert wait_until(lambda: file_lines(path) == expected, 10), file_lines(path)
    gateway.stop()

    gateway = start(workdir, broker, device, "second")
    gateway.wait_out(f'已从 "{path}" 恢复 3 个绑定。')
    for dev_id in ("A", "B", "C"):
        time.sleep(0.3)
        drain(app)
        assert answered(app, dev_id, 5), dev_id
    time.sleep(0.3)
    drain(app)
    app.request("forged")
    app.no_position(timeout=1)
    sync_commands(gateway, app)
    bind_and_sync(gateway, app, "D", "5")  # rebinding "5" leaves "05" and the odd one alone
    assert wait_until(lambda: file_lines(path) == [expected[0], expected[1], "5\tapp2dev/D",
                                                   expected[3]], 10), file_lines(path)
    assert gateway.err() == []
    gateway.stop()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def test_an_answered_bind_is_on_the_disk_whatever_kills_the_gateway_after_it(workdir, broker,
                                                                             device, app):
    """A kill -9 right after each bind's answer: the binding is in the file every time. Prints
    the answer's delay for a bind and for a request (no disk) beside it."""
    path = bindings_file(workdir)
    runs = int(os.environ.get("GATEWAY_DURABLE_BIND_RUNS", "20"))
    bind_delays, request_delays = [], []
    for run in range(runs):
        gateway = start(workdir, broker, device, f"run{run}")
        sync_commands(gateway, app)
        tag = str(run % 19 + 1)  # tag 20 stays bound to the baseline
        dev_id = f"durable{run}"
        if run == 0:
            bind_and_sync(gateway, app, "baseline", "20")
        # A request first: its answer's delay is the floor a bind's answer is compared with.
        asked = time.monotonic()
        app.request("baseline")
        app.next_position()
        request_delays.append(time.monotonic() - asked)
        asked = time.monotonic()
        app.bind(dev_id, tag)
        app.next_position()
        bind_delays.append(time.monotonic() - asked)
        gateway.proc.send_signal(signal.SIGKILL)
        gateway.exit_code()
        assert f"{tag}\tapp2dev/{dev_id}" in file_lines(path), (run, file_lines(path))
    ms = lambda seconds: f"{seconds * 1000:.1f} ms"
    print(f"\nanswer delay over {runs} runs (kill -9 after each bind's answer, none lost):")
    print("| | p50 | p99 |\n|---|---:|---:|")
    for name, delays in (("bind", bind_delays), ("request", request_delays)):
        print(f"| {name} | {ms(percentile(delays, 0.5))} | {ms(percentile(delays, 0.99))} |")

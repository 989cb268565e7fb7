"""The device side in the field: line noise, a device that restarts, an adapter unplugged and
plugged in again, SIGTERM, and the gateway's health on its status topic."""

import json
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import (DEVICE_ID, START_COMMAND, STOP_COMMAND, App, Simulator, drain,
                      report_frame, sync_commands, wait_until)

NOISE_TAGS = (1, 2, 3, 4, 5)


def ask_all(app, tags, timeout=5):
    """Requests the position of every tag (bound to app2dev/T<tag>); returns {tag: (x, y)}."""
    for tag in tags:
        app.request(f"T{tag}")
    answers = {}
    deadline = time.monotonic() + timeout
    while len(answers) < len(tags) and time.monotonic() < deadline:
        try:
            body = json.loads(app.positions.get(timeout=0.2))["body"]
        except queue.Empty:
            continue
        answers[body["id"]] = (body["resX"], body["resY"])
    return answers


def bind_tags(gateway, app, tags):
    for tag in tags:
        app.bind(f"T{tag}", str(tag))
        app.next_position()
    for tag in tags:
        gateway.wait_out(f"工作线程：正在执行订阅主题: app2dev/T{tag}")
    # The last subscription has reached the broker once a request on it is answered.
    assert wait_until(lambda: ask_all(app, tags[-1:], timeout=0.3), 10)
    time.sleep(0.2)
    drain(app)


def random_position(rng):
    # Now and then a coordinate made of the bytes a translating line would change.
    special = (0x0D0D, 0x0A0D, 0x0D0A, 0x000D, 0x0A00)
    pick = lambda: rng.choice(special) if rng.random() < 0.2 else rng.randrange(65536)
    return pick(), pick()


def test_noise_campaign_gives_no_wrong_answer(live, device):
    """100 bursts of 1-2000 random bytes, each followed by one report per tag: every answer
    carries a position the device sent for that tag (X and Y of one report)."""
    gateway, app = live
    bind_tags(gateway, app, NOISE_TAGS)
    rng = random.Random(20261221)
    sent = {tag: {(0, 0)} for tag in NOISE_TAGS}
    wrong, lost, bursts = [], 0, 100
    for burst in range(bursts):
        device.write(bytes(rng.randrange(256) for _ in range(rng.randint(1, 2000))))
        latest = {}
        for tag in NOISE_TAGS:
            x, y = random_position(rng)
            latest[tag] = (x, y)
            sent[tag].add((x, y))
            device.write(report_frame(tag, x, y, byte_count=rng.choice((14, 16, 32))))
        time.sleep(0.25)  # more than the pause after which pending bytes are searched
        answers = ask_all(app, NOISE_TAGS)
        assert len(answers) == len(NOISE_TAGS), (burst, answers, gateway.err()[-3:])
        for tag, answer in answers.items():
            if answer not in sent[tag]:
                wrong.append((burst, tag, answer))
            elif answer != latest[tag]:
                lost += 1
    print(f"\nnoise campaign: {bursts} bursts, {len(wrong)} wrong answers, {lost} of "
          f"{bursts * len(NOISE_TAGS)} reports lost ({lost / bursts:.2f} per burst)")
    assert wrong == [], wrong[:10]
    assert any("failed the CRC check and were dropped." in line for line in gateway.err())
    assert gateway.proc.poll() is None


class StreamingDevice:
    """Plays the positioning master behind a terminal's other end: answers the start and stop
    commands and streams reports for one tag while it is on. `power_cycle` makes it forget the
    stream, as a restarted device does."""

    def __init__(self, read, write, tag=7):
        self._read, self._write, self.tag = read, write, tag
        self.on = False
        self.starts = 0
        self.x = 100
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        pending = b""
        while not self._stop:
            pending += self._read()
            while START_COMMAND in pending or STOP_COMMAND in pending:
                s, t = pending.find(START_COMMAND), pending.find(STOP_COMMAND)
                if s >= 0 and (t < 0 or s < t):
                    self.on, self.starts = True, self.starts + 1
                    pending = pending[s + len(START_COMMAND):]
                else:
                    self.on = False
                    pending = pending[t + len(STOP_COMMAND):]
            if self.on:
                self.x = self.x % 60000 + 1
                try:
                    self._write(report_frame(self.tag, self.x, 2 * self.x % 65536))
                except OSError:
                    pass
            time.sleep(0.02)

    def power_cycle(self):
        self.on = False

    def close(self):
        self._stop = True
        self._thread.join(2)


def moving(app, tag, timeout=10):
    """True when two answers for the tag, a moment apart, differ."""
    first = ask_all(app, (tag,)).get(tag)
    return wait_until(lambda: ask_all(app, (tag,)).get(tag) not in (None, first), timeout,
                      interval=0.2)


@pytest.fixture
def fast_gateway(start_gateway):
    def start(**env):
        env.setdefault("GATEWAY_SERIAL_SILENCE_S", "1")
        g = start_gateway(env=env)
        g.wait_ready()
        return g
    return start


def device_on_pty(device):
    def read():
        data = device.received()
        consumed = len(getattr(read, "seen", b""))
        read.seen = data
        return data[consumed:]
    return StreamingDevice(read, device.write)


@pytest.mark.skipif(not os.environ.get("SIM_BIN"), reason="needs the simulator")
def test_a_power_cycled_simulator_is_started_again(start_gateway, app, workdir):
    sim = Simulator(workdir, "--tags", "7", "--rate", "50")
    try:
        gateway = start_gateway(serial_path=sim.link, env={"GATEWAY_SERIAL_SILENCE_S": "1"})
        gateway.wait_ready()
        sync_commands(gateway, app)
        bind_tags(gateway, app, (7,))
        assert moving(app, 7)
        sim.proc.send_signal(signal.SIGUSR1)
        assert wait_until(lambda: sim.count("power: cycled") == 1, 10)
        gateway.wait_out("秒内没有发送有效报告，重新发送连续读取指令。", timeout=10)
        assert wait_until(lambda: sim.count("stream: started") == 2, 10), sim.lines[-5:]
        assert moving(app, 7)
    finally:
        sim.close()


@pytest.mark.skipif(not os.environ.get("SIM_BIN"), reason="needs the simulator")
def test_simulated_line_faults_give_no_wrong_answer(start_gateway, app, workdir):
    """The simulator's own faults: garbage before frames, split frames, bodies changed under
    their old CRC, coordinates made of 0x0D/0x0A bytes. Every answer is a position the simulator
    sent for that tag."""
    sim = Simulator(workdir, "--tags", "7,13", "--rate", "100", "--garbage", "0.05",
                    "--split", "0.1", "--corrupt", "0.05", "--cr-lf", "0.2", "--seed", "9",
                    "--verbose")
    try:
        gateway = start_gateway(serial_path=sim.link)
        gateway.wait_ready()
        sync_commands(gateway, app)
        bind_tags(gateway, app, (7, 13))
        answers = []
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            answers.extend(ask_all(app, (7, 13)).items())
            time.sleep(0.05)
        time.sleep(0.5)  # the simulator's last lines
        sent = {7: {(0, 0)}, 13: {(0, 0)}}
        for line in list(sim.lines):
            m = re.search(r"\(report tag (\d+) x=(\d+) y=(\d+)\)", line)
            if m:
                sent[int(m.group(1))].add((int(m.group(2)), int(m.group(3))))
        assert sim.count("fault: body changed") > 0 and len(answers) > 50
        wrong = [(tag, xy) for tag, xy in answers if xy not in sent[tag]]
        assert wrong == [], wrong[:10]
        assert any(x in (0x0D0D, 0x0A0D, 0x0D0A, 0x0A0A) for _, (x, _) in answers), answers[-5:]
    finally:
        sim.close()


def test_a_restarted_device_gets_the_start_command_again(fast_gateway, app, device):
    streaming = device_on_pty(device)
    try:
        gateway = fast_gateway()
        sync_commands(gateway, app)
        bind_tags(gateway, app, (7,))
        assert moving(app, 7)
        streaming.power_cycle()
        gateway.wait_out("秒内没有发送有效报告，重新发送连续读取指令。", timeout=10)
        assert wait_until(lambda: streaming.starts >= 2, 10)
        assert moving(app, 7)
    finally:
        streaming.close()


def test_a_serial_silence_of_zero_never_repeats_the_start_command(fast_gateway, device):
    gateway = fast_gateway(GATEWAY_SERIAL_SILENCE_S="0")
    assert wait_until(lambda: device.received().count(START_COMMAND) == 1, 10)
    time.sleep(2.5)  # a silent device, for longer than the other tests' silence of 1 s
    assert device.received().count(START_COMMAND) == 1
    assert not any("没有发送有效报告" in line for line in gateway.out())


class UnpluggableLine:
    """Two pseudo-terminals joined by socat: the gateway's end appears at `path` while the line
    is plugged in and disappears when it is unplugged, as a USB adapter's device node does."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "ttyUSB-test")
        self.device_path = os.path.join(workdir, "device-end")
        self.proc = None
        self.fd = None

    def plug(self):
        self.proc = subprocess.Popen(
            ["socat", f"PTY,link={self.path},raw,echo=0",
             f"PTY,link={self.device_path},raw,echo=0"], stderr=subprocess.DEVNULL)
        assert wait_until(lambda: os.path.exists(self.path) and
                          os.path.exists(self.device_path), 10)
        self.fd = os.open(self.device_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def unplug(self):
        os.close(self.fd)
        self.fd = None
        self.proc.terminate()
        self.proc.wait(10)
        assert wait_until(lambda: not os.path.exists(self.path), 10)

    def read(self):
        try:
            return os.read(self.fd, 4096) if self.fd is not None else b""
        except (BlockingIOError, OSError):
            return b""

    def write(self, data):
        if self.fd is not None:
            os.write(self.fd, data)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.mark.skipif(shutil.which("socat") is None, reason="needs socat")
def test_an_unplugged_adapter_is_taken_up_again(start_gateway, app, workdir):
    line = UnpluggableLine(workdir)
    line.plug()
    streaming = StreamingDevice(line.read, line.write)
    try:
        gateway = start_gateway(serial_path=line.path)
        gateway.wait_ready()
        sync_commands(gateway, app)
        bind_tags(gateway, app, (7,))
        assert moving(app, 7)

        line.unplug()
        gateway.wait_err(f"错误：串口 {line.path} 的连接已中断，关闭串口，每秒尝试重新打开。")
        gateway.wait_out(f"Serial port {line.path} closed.")
        time.sleep(2.5)  # several attempts to open a path that is not there
        line.plug()
        gateway.wait_out(f"Serial port {line.path} opened successfully.", count=2, timeout=10)
        gateway.wait_out("已发送连续读取指令到串口设备。", count=2, timeout=10)
        assert wait_until(lambda: streaming.starts >= 2, 10)
        assert moving(app, 7)
        # One line for the loss, none for the attempts.
        assert sum("的连接已中断" in line for line in gateway.err()) == 1, gateway.err()
        assert not any("Failed to open serial port" in line for line in gateway.err())
        assert gateway.proc.poll() is None
    finally:
        streaming.close()
        line.close()


class StatusWatcher:
    """Collects the messages of the status topic, the retained one first."""

    def __init__(self, port, topic):
        self.messages = queue.Queue()
        self.client = mqtt.Client(client_id=f"e2e-status-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_message = lambda c, u, m: self.messages.put(
            (json.loads(m.payload), m.retain))
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def wait_for(self, payload, timeout=15):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                message, retained = self.messages.get(timeout=0.2)
            except queue.Empty:
                continue
            seen.append(message)
            if message == payload:
                return retained
        raise AssertionError(f"no status {payload}; seen {seen}")

    def close(self):
        # Disconnecting first ends the network loop at once; stopping it first waits out its
        # one-second poll.
        self.client.disconnect()
        self.client.loop_stop()


def test_status_topic_shows_the_line_and_the_will(fast_gateway, broker, device):
    topic = "gateway/status/e2e"
    watcher = StatusWatcher(broker.port, topic)
    streaming = device_on_pty(device)
    try:
        gateway = fast_gateway(GATEWAY_STATUS_TOPIC=topic)
        watcher.wait_for({"online": True, "serial": "streaming"})
        streaming.power_cycle()
        watcher.wait_for({"online": True, "serial": "silent"})
        watcher.wait_for({"online": True, "serial": "streaming"})  # the restart answered

        gateway.proc.kill()
        gateway.proc.wait(10)
        watcher.wait_for({"online": False}, timeout=90)  # keep-alive 60 s at worst
    finally:
        streaming.close()
        watcher.close()
    # A late subscriber finds the will retained.
    late = StatusWatcher(broker.port, topic)
    try:
        assert late.wait_for({"online": False})
    finally:
        late.close()


def test_orderly_stop_publishes_offline_itself(fast_gateway, broker):
    topic = "gateway/status/stop"
    gateway = fast_gateway(GATEWAY_STATUS_TOPIC=topic, GATEWAY_SERIAL_SILENCE_S="60")
    watcher = StatusWatcher(broker.port, topic)
    try:
        # Retained, or live where the broker had not stored it yet when the watcher subscribed
        # (the gateway's publish is not waited for: under the emulator that takes a while).
        watcher.wait_for({"online": True, "serial": "opening"})
        assert gateway.interrupt() == 2
        watcher.wait_for({"online": False}, timeout=5)
    finally:
        watcher.close()


def test_a_port_that_cannot_be_opened_leaves_the_status_offline(start_gateway, broker, workdir):
    topic = "gateway/status/no-port"
    gateway = start_gateway(serial_path=os.path.join(workdir, "no-such-tty"),
                            env={"GATEWAY_STATUS_TOPIC": topic})
    assert gateway.exit_code() == 1
    watcher = StatusWatcher(broker.port, topic)
    try:
        assert watcher.wait_for({"online": False})  # retained
    finally:
        watcher.close()

"""Fixtures that run the real gateway executable against a private mosquitto broker, a
pseudo-terminal whose master side plays the positioning master, and an MQTT client that plays
the application."""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gateway_process import (die_with_parent, free_port, gateway_home, stop_process,  # noqa: E402
                             wait_until)
from mosquitto_process import accepts, mosquitto_conf, stop_broker  # noqa: E402

GATEWAY_BIN = os.environ.get("GATEWAY_BIN", "")
# The sanitizers the executable was built with ("thread", "address,undefined"), empty for none.
GATEWAY_SANITIZE = os.environ.get("GATEWAY_SANITIZE", "")
# A cross build's gateway runs through an emulator (qemu-aarch64 for an arm64 build).
GATEWAY_EMULATOR = ([os.environ["GATEWAY_TEST_EMULATOR"]]
                    if os.environ.get("GATEWAY_TEST_EMULATOR") else [])
DEVICE_ID = "gw-e2e-1"

START_COMMAND = bytes.fromhex("01 10 00 3B 00 01 02 00 04 A3 18")
STOP_COMMAND = bytes.fromhex("01 10 00 3B 00 01 02 00 00 A2 DB")


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    crc = crc16_modbus(body)
    return bytes(body) + bytes([crc & 0xFF, crc >> 8])


def report_frame(tag, x, y, byte_count=32):
    """A register read response carrying tag, X and Y where the gateway reads them."""
    data = bytearray(byte_count)
    data[5] = tag  # frame byte 8
    data[7] = 0x01  # frame byte 10: valid
    data[10:12] = x.to_bytes(2, "big")  # frame bytes 13-14
    data[12:14] = y.to_bytes(2, "big")  # frame bytes 15-16
    return with_crc(bytes([0x01, 0x03, byte_count]) + bytes(data))


class BrokerExited(RuntimeError):
    pass


class Broker:
    """A mosquitto of the test's own on a free loopback port; can be stopped and restarted.

    accounts: {user: password}; when given, only those accounts get in (change them with
    set_accounts, effective at the next start). tls: (CA, certificate, key) paths, served on a
    second listener (tls_port) next to the plain one (port), which applications keep using;
    require_client_cert makes the TLS listener refuse clients without a certificate of the CA.
    websockets_dir: a directory served, with MQTT over WebSockets, on a third listener
    (websockets_port; mosquitto starts none with a WebSockets listener alone)."""

    def __init__(self, workdir, name="mosquitto", accounts=None, tls=None,
                 require_client_cert=False, websockets_dir=None):
        self.workdir = workdir
        self.name = name
        self.port = free_port()
        self.tls = tls
        self.require_client_cert = require_client_cert
        self.tls_port = free_port() if tls else None
        self.websockets_dir = websockets_dir
        self.websockets_port = free_port() if websockets_dir else None
        self.conf = os.path.join(workdir, f"{name}.conf")
        self.passwd = os.path.join(workdir, f"{name}.passwd")
        self.accounts = None
        self.set_accounts(accounts)
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.log = open(self.log_path, "ab")
        self.proc = None

    def set_accounts(self, accounts):
        self.accounts = dict(accounts) if accounts else None
        if self.accounts:
            if os.path.exists(self.passwd):
                os.remove(self.passwd)
            for user, password in self.accounts.items():
                create = [] if os.path.exists(self.passwd) else ["-c"]
                subprocess.run(["mosquitto_passwd", "-b", *create, self.passwd, user, password],
                               check=True, capture_output=True)
        self._write_conf()

    def _write_conf(self):
        with open(self.conf, "w") as f:
            f.write(mosquitto_conf(self.port, anonymous=not self.accounts))
            f.write("sys_interval 1\n")  # $SYS counts (subscriptions) every second
            if self.accounts:
                f.write(f"password_file {self.passwd}\n")
            if self.tls:
                ca, cert, key = self.tls
                f.write(f"listener {self.tls_port} 127.0.0.1\n")
                f.write(f"cafile {ca}\ncertfile {cert}\nkeyfile {key}\n")
                if self.require_client_cert:
                    f.write("require_certificate true\n")
            if self.websockets_dir:
                f.write(f"listener {self.websockets_port} 127.0.0.1\nprotocol websockets\n")
                f.write(f"http_dir {self.websockets_dir}\n")

    def start(self):
        """Starts mosquitto and waits until every listener accepts. A free port can be taken by
        another process before mosquitto binds it, and on a busy machine the WebSockets listener
        now and then fails to start ("Unable to create websockets listener"): a first start then
        tries again on fresh ports; a restart keeps its ports (clients come back to them) and
        tries them again, for a few seconds."""
        attempts = 10
        for attempt in range(attempts):
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log,
                                         stderr=subprocess.STDOUT)
            try:
                if not wait_until(self._accepting, 10):
                    raise RuntimeError("mosquitto did not start accepting")
                self._started = True
                return
            except BrokerExited:
                if attempt == attempts - 1:
                    raise
            time.sleep(0.5)
            if not getattr(self, "_started", False):
                self.port = free_port()
                self.tls_port = free_port() if self.tls else None
                self.websockets_port = free_port() if self.websockets_dir else None
                self._write_conf()

    def _accepting(self):
        if self.proc.poll() is not None:
            self.log.flush()
            with open(self.log_path, errors="replace") as f:
                said = f.read().splitlines()[-3:]
            raise BrokerExited(f"mosquitto exited with {self.proc.returncode}: {said}")
        return all(accepts("127.0.0.1", port)
                   for port in (self.port, self.tls_port, self.websockets_port)
                   if port is not None)

    def stop(self):
        stop_broker(self.proc)
        self.proc = None


class Certificates:
    """A test CA and certificates it signs, made with the openssl command in a directory of
    their own: `ca` is the CA's certificate; server() and client() return (certificate, key)."""

    def __init__(self, directory, ca_name="gateway-test-ca"):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.ca = os.path.join(directory, "ca.pem")
        self._ca_key = os.path.join(directory, "ca.key")
        self._openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self._ca_key,
                      "-out", self.ca, "-days", "2", "-subj", f"/CN={ca_name}")

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.dir)

    def _signed(self, name, subject, extensions):
        cert = os.path.join(self.dir, f"{name}.pem")
        key = os.path.join(self.dir, f"{name}.key")
        csr = os.path.join(self.dir, f"{name}.csr")
        ext = os.path.join(self.dir, f"{name}.ext")
        with open(ext, "w") as f:
            f.write(extensions + "\n")
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={subject}")
        self._openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self._ca_key,
                      "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key

    def server(self, name="server", hosts=("IP:127.0.0.1", "DNS:localhost")):
        return self._signed(name, "broker", "subjectAltName=" + ",".join(hosts))

    def client(self, name="client"):
        return self._signed(name, "gateway", "extendedKeyUsage=clientAuth")


class Device:
    """The master side of a pseudo-terminal: what the gateway writes arrives in `received`. The
    gateway is given `path`, a link of the test's own to the slave side, gone with the device:
    a gateway that outlives its test then reopens nothing, where /dev/pts/N would soon be
    another test's terminal."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self._link_dir = tempfile.mkdtemp(prefix="gateway-tty-")
        self.path = os.path.join(self._link_dir, "ttyUSB-test")
        os.symlink(os.ttyname(self.slave), self.path)
        self._lock = threading.Lock()
        self._received = bytearray()
        self._stop = False
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    def _read_loop(self):
        import select

        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                time.sleep(0.05)  # no one has the slave side open at the moment
                continue
            with self._lock:
                self._received.extend(chunk)

    def received(self):
        with self._lock:
            return bytes(self._received)

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        shutil.rmtree(self._link_dir, ignore_errors=True)
        self._stop = True
        self._reader.join(2)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Simulator:
    """The positioning master simulator behind a stable link in the work directory."""

    def __init__(self, workdir, *args):
        self.link = os.path.join(workdir, "ttyPOS-sim")
        self.lines = []
        self.proc = subprocess.Popen(
            GATEWAY_EMULATOR + [os.environ["SIM_BIN"], "--link", self.link, *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._collect, daemon=True).start()
        assert wait_until(lambda: any(l.startswith("link: ") for l in self.lines), 10), self.lines

    def _collect(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def count(self, text):
        return sum(text in line for line in list(self.lines))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Gateway:
    """The gateway executable with its two output streams collected line by line."""

    def __init__(self, workdir, broker_port, serial_path, extra_args=(), env=None,
                 startup_delay="0", device_id=DEVICE_ID, journal=False):
        """journal: both streams go to one pipe that JOURNAL_STREAM names, as systemd connects
        them to the journal; every line is then collected by out(), prefix and all."""
        self.workdir = workdir
        self.device_id = device_id
        home = gateway_home(workdir, device_id)
        self.id_dir, self.sudo_log, self.stub_dir = home.id_dir, home.sudo_log, home.stub_dir

        # The test's own GATEWAY_* variables (GATEWAY_BIN and the like) are no settings: the
        # gateway would name each as a misspelt one.
        full_env = home.environment(
            {k: v for k, v in os.environ.items() if not k.startswith("GATEWAY_")}, startup_delay)
        full_env.update({
            "GATEWAY_BROKER_HOST": "127.0.0.1",
            "GATEWAY_BROKER_PORT": str(broker_port),
            # The test machine's clock may well be unsynchronised: the tests of the clock's
            # marks set this themselves.
            "GATEWAY_CLOCK_CHECK": "off",
        })
        full_env.update(env or {})
        self.args = [GATEWAY_BIN, serial_path, *extra_args]
        self.stdout_lines = []
        self.stderr_lines = []
        self._output_held = threading.Event()
        self.stderr_times = []  # when each stderr line arrived (time.monotonic())
        self._lock = threading.Lock()
        if journal:
            read_end, write_end = os.pipe()
            status = os.fstat(write_end)
            full_env["JOURNAL_STREAM"] = f"{status.st_dev}:{status.st_ino}"
            self.proc = subprocess.Popen(GATEWAY_EMULATOR + self.args, env=full_env,
                                         stdout=write_end, stderr=write_end,
                                         stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
            os.close(write_end)
            self._readers = [threading.Thread(
                target=self._collect, args=(os.fdopen(read_end, "rb"), self.stdout_lines),
                daemon=True)]
        else:
            self.proc = subprocess.Popen(GATEWAY_EMULATOR + self.args, env=full_env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
            self._readers = [
                threading.Thread(target=self._collect, args=(self.proc.stdout, self.stdout_lines),
                                 daemon=True),
                threading.Thread(target=self._collect,
                                 args=(self.proc.stderr, self.stderr_lines, self.stderr_times),
                                 daemon=True),
            ]
        for reader in self._readers:
            reader.start()

    def hold_output(self):
        """Stops reading standard output: once the pipe is full, every thread of the gateway
        that prints on it blocks, as on a terminal nobody reads."""
        self._output_held.set()

    def release_output(self):
        self._output_held.clear()

    def _collect(self, stream, lines, times=None):
        for raw in iter(stream.readline, b""):
            while stream is self.proc.stdout and self._output_held.is_set():
                time.sleep(0.05)
            with self._lock:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                if times is not None:
                    times.append(time.monotonic())

    def err_times(self, text):
        """Arrival times of the stderr lines containing text."""
        with self._lock:
            return [t for line, t in zip(self.stderr_lines, self.stderr_times) if text in line]

    def out(self):
        with self._lock:
            return list(self.stdout_lines)

    def err(self):
        with self._lock:
            return list(self.stderr_lines)

    def wait_out(self, text, timeout=15, count=1):
        ok = wait_until(lambda: sum(text in line for line in self.out()) >= count, timeout)
        assert ok, f"no {count}x stdout line with {text!r}; stdout={self.out()} stderr={self.err()}"

    def wait_err(self, text, timeout=15, count=1):
        ok = wait_until(lambda: sum(text in line for line in self.err()) >= count, timeout)
        assert ok, f"no {count}x stderr line with {text!r}; stdout={self.out()} stderr={self.err()}"

    def wait_ready(self):
        self.wait_out("已发送连续读取指令到串口设备。")
        self.wait_out(f"工作线程：正在执行订阅主题: ser2dev/{self.topic_id()}")

    def topic_id(self):
        """The identifier as the topics carry it: without a leading byte order mark and one
        trailing line end."""
        text = self.device_id.decode("utf-8", "replace") if isinstance(self.device_id, bytes) \
            else self.device_id
        text = text.removeprefix("\ufeff")
        return text[:-2] if text.endswith("\r\n") else text[:-1] if text.endswith("\n") else text

    def exit_code(self, timeout=20):
        code = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(5)
        return code

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.exit_code()

    def stop(self):
        stop_process(self.proc)

    def sudo_calls(self):
        try:
            with open(self.sudo_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class App:
    """The application side: publishes commands and requests, collects position messages."""

    def __init__(self, port, device_id=DEVICE_ID, auth=None):
        self.device_id = device_id
        self.positions = queue.Queue()
        self._subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"e2e-app-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_message = lambda c, u, m: self.positions.put(m.payload)
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(f"positioning/{device_id}")
        if auth:
            self.client.username_pw_set(*auth)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert self._subscribed.wait(10), "application client did not subscribe"

    def command(self, payload):
        self.publish(f"ser2dev/{self.device_id}", payload)

    def bind(self, dev_id, tag):
        self.command({"head": {"message_type": 5000}, "body": {"dev_id": dev_id, "id": tag}})

    def request(self, dev_id, payload=None):
        self.publish(f"app2dev/{dev_id}", payload or {"head": {"message_type": 3}})

    def publish(self, topic, payload, retain=False):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload)
        info = self.client.publish(topic, payload, qos=1 if retain else 0, retain=retain)
        info.wait_for_publish(5)

    def next_position(self, timeout=10):
        try:
            return json.loads(self.positions.get(timeout=timeout))
        except queue.Empty:
            raise AssertionError("no position message arrived") from None

    def no_position(self, timeout=0.5):
        try:
            payload = self.positions.get(timeout=timeout)
        except queue.Empty:
            return True
        raise AssertionError(f"unexpected position message {payload!r}")

    def close(self):
        # Disconnecting first ends the network loop at once; stopping it first waits out its
        # one-second poll.
        self.client.disconnect()
        self.client.loop_stop()


def position(tag, x, y):
    return {"body": {"id": tag, "resHeight": 500, "resWidth": 500, "resX": x, "resY": y,
                     "resZ": 0}, "head": {"message_type": 1}}


@pytest.fixture
def workdir():
    path = tempfile.mkdtemp(prefix="gateway-e2e-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def broker(workdir):
    b = Broker(workdir)
    b.start()
    yield b
    b.stop()


@pytest.fixture
def device():
    d = Device()
    yield d
    d.close()


@pytest.fixture
def start_gateway(workdir, broker, device):
    started = []

    def start(**kwargs):
        kwargs.setdefault("broker_port", broker.port)
        kwargs.setdefault("serial_path", device.path)
        g = Gateway(workdir, **kwargs)
        started.append(g)
        return g

    yield start
    for g in started:
        g.stop()


@pytest.fixture
def gateway(start_gateway):
    g = start_gateway()
    g.wait_ready()
    return g


@pytest.fixture
def app(broker):
    a = App(broker.port)
    yield a
    a.close()


def sync_commands(gateway, app, timeout=15):
    """Waits until the gateway's command subscription has reached the broker: a command of
    no meaning is sent until the gateway reports it."""
    deadline = time.monotonic() + timeout
    seen = lambda: sum("收到来自指令主题" in line for line in gateway.out())
    before = seen()
    while time.monotonic() < deadline:
        app.command({"head": {"message_type": 0}})
        if wait_until(lambda: seen() > before, 0.3):
            time.sleep(0.3)  # lets the lines of earlier tries arrive before the test begins
            return
    raise AssertionError(f"commands never reached the gateway; stdout={gateway.out()}")


class Mqtt5Client:
    """An MQTT 5 client of a test's own, subscribed to `topics` before the constructor returns;
    each message is queued as `shape(message)` makes it, and request() asks with a Response
    Topic (and its correlation data, where given)."""

    def __init__(self, port, topics, name, shape):
        self.messages = queue.Queue()
        self.client = mqtt.Client(client_id=f"e2e-{name}-{os.getpid()}-{time.monotonic_ns()}",
                                  protocol=mqtt.MQTTv5)
        self.client.on_message = lambda c, u, m: self.messages.put(shape(m))
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        result, _ = self.client.subscribe([(topic, 0) for topic in topics])
        assert result == mqtt.MQTT_ERR_SUCCESS
        assert subscribed.wait(10), f"the MQTT 5 client {name} did not subscribe"

    def request(self, dev_id, response_topic, correlation_data=None):
        properties = Properties(PacketTypes.PUBLISH)
        properties.ResponseTopic = response_topic
        if correlation_data:
            properties.CorrelationData = correlation_data
        self.client.publish(f"app2dev/{dev_id}", '{"head":{"message_type":3}}', qos=0,
                            properties=properties).wait_for_publish(5)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def with_correlation(message):
    """(topic, payload, correlation data or None): an answer as its asker sees it."""
    return (message.topic, message.payload,
            getattr(message.properties, "CorrelationData", None))


def bind_and_sync(gateway, app, dev_id, tag, timeout=15):
    """Binds tag to app2dev/<dev_id>, takes the binding's answer, and waits until requests on
    the application topic are answered. Returns the binding's answer."""
    # wait_ready() sees the worker send the command topic's SUBSCRIBE, not the broker's grant:
    # a bind published in between reaches nobody, so an unanswered bind is sent once more (a
    # bind of the same tag to the same application changes nothing the second time).
    for attempt in range(3):
        app.bind(dev_id, tag)
        try:
            answer = app.next_position(timeout=5)
            break
        except AssertionError:
            if attempt == 2:
                raise
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        app.request(dev_id)
        try:
            app.next_position(timeout=0.3)
            break
        except AssertionError:
            continue
    else:
        raise AssertionError(f"requests on app2dev/{dev_id} never answered")
    time.sleep(0.3)
    drain(app)
    return answer


def drain(app):
    while True:
        try:
            app.positions.get_nowait()
        except queue.Empty:
            return


@pytest.fixture
def live(gateway, app):
    """A running gateway whose command topic is known to be subscribed, and the application."""
    sync_commands(gateway, app)
    return gateway, app

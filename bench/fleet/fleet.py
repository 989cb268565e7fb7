#!/usr/bin/python3
"""A fleet of gateways against one or two mosquitto brokers, for figures a single gateway cannot
show: how the fleet comes back after a broker restart, how long a hung broker goes unnoticed, and
whether a storm of gateways sharing one client identifier crashes any of them.

Each gateway runs in a network namespace of its own (198.18.0.0/15, veth pairs to a bridge in the
root namespace, where the brokers listen), with its own simulated positioning master on a
pseudo-terminal and its own device identifier; one application client per gateway binds a tag and
asks for its position several times a second, checking every answer. Without root, or where
namespaces cannot be made, everything runs on loopback with distinct client identifiers.

The library is used by main() below; `fleet.py --help` lists the scenarios and their options."""

import argparse
import glob
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from gateway_process import (end_process, free_port, gateway_home, stop_process,  # noqa: E402
                             wait_until)
from mosquitto_process import accepts, mosquitto_conf, stop_broker  # noqa: E402

# Lines of the gateway's that the scenarios wait for.
READY_LINE = "已发送连续读取指令到串口设备。"
LOSS_LINE = "错误：连接已丢失"
CONNECTED_TO_LINE = "已连接到 MQTT 代理: "

BIND_TYPE = 5000
REQUEST_TYPE = 3
POSITION_TYPE = 1


class LineLog:
    """A child process's output lines, each with the monotonic time it arrived."""

    def __init__(self):
        self._lock = threading.Lock()
        self._lines = []  # (time, stream name, text)

    def follow(self, stream, name):
        def read():
            for raw in iter(stream.readline, b""):
                line = raw.decode("utf-8", "replace").rstrip("\n")
                with self._lock:
                    self._lines.append((time.monotonic(), name, line))
        thread = threading.Thread(target=read, daemon=True)
        thread.start()
        return thread

    def times(self, text, after=float("-inf")):
        with self._lock:
            return [t for t, _, line in self._lines if text in line and t > after]

    def first(self, text, after=float("-inf")):
        found = self.times(text, after)
        return found[0] if found else None

    def lines(self, text=""):
        with self._lock:
            return [(t, line) for t, _, line in self._lines if text in line]


# ---- Where things listen: network namespaces, or loopback ----

class Namespaces:
    """A bridge in the root namespace holding the brokers' addresses, and one namespace per
    gateway joined to it by a veth pair. Made at once; removed by close()."""

    BROKER_ADDRESSES = ("198.18.0.1", "198.18.0.2")
    PREFIX = 15

    def __init__(self, count, tag=None):
        # Each fleet its own names: the kernel removes a deleted namespace's links a while later.
        tag = tag or str(os.getpid() % 100000)
        self._tag = tag
        self.bridge = f"fl{tag}br"
        self.names = [f"fleet-{tag}-{i}" for i in range(count)]
        self._veths = [f"fl{tag}v{i}" for i in range(count)]
        self.addresses = [f"198.18.{1 + i // 250}.{1 + i % 250}" for i in range(count)]
        self._made = []
        try:
            self._ip("link", "add", self.bridge, "type", "bridge")
            self._made.append(("link", self.bridge))
            for address in self.BROKER_ADDRESSES:
                self._ip("addr", "add", f"{address}/{self.PREFIX}", "dev", self.bridge)
            self._ip("link", "set", self.bridge, "up")
            for name, veth, address in zip(self.names, self._veths, self.addresses):
                self._ip("netns", "add", name)
                self._made.append(("netns", name))
                self._ip("link", "add", veth, "type", "veth", "peer", "name", "eth0",
                         "netns", name)
                self._ip("link", "set", veth, "master", self.bridge, "up")
                self._ip("-n", name, "addr", "add", f"{address}/{self.PREFIX}", "dev", "eth0")
                self._ip("-n", name, "link", "set", "eth0", "up")
                self._ip("-n", name, "link", "set", "lo", "up")
        except (OSError, subprocess.CalledProcessError):
            self.close()
            raise

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    def add_host(self, label, address):
        """Another namespace on the bridge (a broker node of a cluster, say); its name."""
        index = len(self._made)
        name, veth = f"fleet-{self._tag}-{label}", f"{self.bridge}h{index}"
        self._ip("netns", "add", name)
        self._made.append(("netns", name))
        self._ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", name)
        self._ip("link", "set", veth, "master", self.bridge, "up")
        self._ip("-n", name, "addr", "add", f"{address}/{self.PREFIX}", "dev", "eth0")
        self._ip("-n", name, "link", "set", "eth0", "up")
        self._ip("-n", name, "link", "set", "lo", "up")
        return name

    def broker_endpoint(self, k):
        return self.BROKER_ADDRESSES[k], 1883

    def wrap(self, i, command):
        return ["ip", "netns", "exec", self.names[i], *command]

    def client_id(self, i):
        return self.addresses[i]  # the gateway's default: its first IPv4 address

    def describe(self):
        return f"namespaces ({len(self.names)} × veth → bridge {self.bridge}, 198.18.0.0/15)"

    def close(self):
        for kind, name in reversed(self._made):
            if kind == "netns":  # what still runs there keeps the namespace alive
                pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                                      text=True).stdout.split()
                for pid in pids:
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except (OSError, ValueError):
                        pass
            args = ["netns", "del", name] if kind == "netns" else ["link", "del", name]
            subprocess.run(["ip", *args], capture_output=True)
        self._made = []


class Loopback:
    """Everything on 127.0.0.1; the gateways get distinct client identifiers."""

    def __init__(self, count):
        self._ports = [free_port(), free_port()]
        self.count = count

    def broker_endpoint(self, k):
        return "127.0.0.1", self._ports[k]

    def wrap(self, i, command):
        return command

    def client_id(self, i):
        return f"fleet-gw-{i}"

    def describe(self):
        return "loopback"

    def close(self):
        pass


def make_network(count, want_namespaces):
    """Namespaces where they can be made; otherwise loopback, saying why in one line."""
    if not want_namespaces:
        return Loopback(count)
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("fleet: network namespaces need root and the ip command; running on loopback")
        return Loopback(count)
    try:
        return Namespaces(count)
    except (OSError, subprocess.CalledProcessError) as e:
        detail = e.stderr.decode(errors="replace").strip() if getattr(e, "stderr", None) else e
        print(f"fleet: network namespaces could not be made ({detail}); running on loopback")
        return Loopback(count)


# ---- The processes ----

class Broker:
    """A mosquitto of the run's own; every client connection it reports is timed."""

    def __init__(self, workdir, name, address, port, cpu=None):
        self.name = name
        self.address, self.port = address, port
        self.conf = os.path.join(workdir, f"{name}.conf")
        with open(self.conf, "w") as f:
            f.write(mosquitto_conf(port, address))
            f.write("max_connections -1\nlog_dest stdout\nlog_type error\nlog_type warning\n")
            f.write("log_type notice\nlog_type information\n")
        self.cpu = cpu
        self.log = LineLog()
        self.proc = None

    def start(self):
        # mosquitto's log is block-buffered on a pipe; line-buffered it is timed as it happens.
        command = ["mosquitto", "-c", self.conf]
        if shutil.which("stdbuf"):
            command = ["stdbuf", "-oL", *command]
        if self.cpu is not None:
            command = ["taskset", "-c", str(self.cpu), *command]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.log.follow(self.proc.stdout, "log")

        def accepting():
            if self.proc.poll() is not None:
                raise RuntimeError(f"mosquitto {self.name} exited with {self.proc.returncode}")
            return accepts(self.address, self.port)

        if not wait_until(accepting, 10):
            raise RuntimeError(f"mosquitto {self.name} did not start accepting")
        return time.monotonic()

    def stop(self):
        self.thaw()
        stop_broker(self.proc)

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)
        return time.monotonic()

    def thaw(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)

    def uri_host(self):
        return f"{self.address}:{self.port}"

    def connects(self, client_ids, after=float("-inf")):
        """Times of the connections the broker accepted from these client identifiers."""
        wanted = {f" as {cid} " for cid in client_ids}
        return [t for t, line in self.log.lines("New client connected")
                if t > after and any(w in line for w in wanted)]


class Device:
    """The project's simulator playing the positioning master on a pseudo-terminal."""

    def __init__(self, simulator, workdir, tags, rate=10):
        self.path = os.path.join(workdir, "tty")
        self.proc = subprocess.Popen(
            [simulator, "--link", self.path, "--tags", ",".join(map(str, tags)), "--rate",
             f"{rate:g}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(self.path), 10):
            raise RuntimeError(f"the simulator made no {self.path}")

    def stop(self):
        end_process(self.proc, 5)


def allow_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class Gateway:
    """One gateway process in its own directory (its core dumps land there), with its lines."""

    def __init__(self, binary, workdir, index, network, device, broker_hosts, device_id,
                 client_id=None, cpu=None, extra_env=None):
        self.index = index
        self.workdir = workdir
        self.device_id = device_id
        self.client_id = client_id or network.client_id(index)
        home = gateway_home(workdir, device_id)
        env = home.environment(dict(os.environ))
        env["GATEWAY_BROKER_HOST"] = ",".join(broker_hosts)
        if client_id or isinstance(network, Loopback):
            env["GATEWAY_MQTT_CLIENT_ID"] = self.client_id
        env.update(extra_env or {})
        command = [binary, device.path]
        if cpu is not None:
            command = ["taskset", "-c", str(cpu), *command]
        self.log = LineLog()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(network.wrap(index, command), env=env, cwd=workdir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, preexec_fn=allow_core_dumps)
        self._readers = [self.log.follow(self.proc.stdout, "out"),
                         self.log.follow(self.proc.stderr, "err")]

    def ready(self):
        return self.log.first(READY_LINE) is not None

    def stop(self):
        stop_process(self.proc)
        for reader in self._readers:
            reader.join(2)

    def died_of(self):
        """The signal that ended it, or None."""
        code = self.proc.poll()
        return -code if code is not None and code < 0 else None

    def cores(self):
        return sorted(glob.glob(os.path.join(self.workdir, "core*")))


class App:
    """The application of one gateway: one MQTT client per broker, a bound tag, requests, and
    every answer checked (a position message of the bound tag)."""

    def __init__(self, index, device_id, tag, brokers):
        self.index = index
        self.device_id = device_id
        self.tag = tag
        self.app_id = f"fleet-app-{index}"
        self._lock = threading.Lock()
        self.answers = []  # (time, broker index)
        self.wrong = 0
        self.requests = 0
        self.connected_at = {}  # broker index -> last time its client connected
        self.clients = []
        for k, broker in enumerate(brokers):
            client = mqtt.Client(client_id=f"{self.app_id}-b{k}", clean_session=True)
            client.reconnect_delay_set(min_delay=0.05, max_delay=0.2)
            client.on_connect = self._on_connect(k)
            client.on_message = self._on_message(k)
            client.connect_async(broker.address, broker.port, keepalive=60)
            client.loop_start()
            self.clients.append(client)

    def _on_connect(self, k):
        def on_connect(client, userdata, flags, rc):
            if rc == 0:
                client.subscribe(f"positioning/{self.device_id}")
                with self._lock:
                    self.connected_at[k] = time.monotonic()
        return on_connect

    def _on_message(self, k):
        def on_message(client, userdata, message):
            try:
                body = json.loads(message.payload)
                good = (body["head"]["message_type"] == POSITION_TYPE
                        and body["body"]["id"] == self.tag)
            except (ValueError, KeyError, TypeError):
                good = False
            with self._lock:
                if good:
                    self.answers.append((time.monotonic(), k))
                else:
                    self.wrong += 1
        return on_message

    def connected(self):
        with self._lock:
            return len(self.connected_at) == len(self.clients)

    def bind(self):
        payload = json.dumps({"head": {"message_type": BIND_TYPE},
                              "body": {"dev_id": self.app_id, "id": str(self.tag)}})
        for client in self.clients:
            client.publish(f"ser2dev/{self.device_id}", payload)

    def request(self):
        payload = json.dumps({"head": {"message_type": REQUEST_TYPE}})
        for client in self.clients:
            client.publish(f"app2dev/{self.app_id}", payload)
        with self._lock:
            self.requests += 1

    def first_answer(self, after, broker=None):
        with self._lock:
            for t, k in self.answers:
                if t > after and (broker is None or k == broker):
                    return t
        return None

    def answers_between(self, start, end):
        with self._lock:
            return sum(1 for t, _ in self.answers if start < t <= end)

    def close(self):
        for client in self.clients:
            client.disconnect()
            client.loop_stop()


class Requester:
    """Sends every application's request `rate` times a second from one thread."""

    def __init__(self, apps, rate):
        self.apps, self.period = apps, 1.0 / rate
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        next_time = time.monotonic()
        while not self._stop.is_set():
            for app in self.apps:
                app.request()
            next_time += self.period
            self._stop.wait(max(0.0, next_time - time.monotonic()))

    def stop(self):
        self._stop.set()
        self._thread.join(2)


def bind_until_answered(apps, rate, timeout):
    """Binds every application's tag and starts its requests; a gateway still subscribing its
    command topic (a loaded machine) misses the first bind, so it is sent again every 5 s until
    requests are answered. The requester, and the indexes of the applications still unanswered
    after `timeout` s."""
    for app in apps:
        app.bind()
    requester = Requester(apps, rate)
    start = time.monotonic()
    deadline = start + timeout
    while time.monotonic() < deadline:
        if wait_until(lambda: all(a.first_answer(start) for a in apps), 5, 0.1):
            break
        for app in apps:
            if not app.first_answer(start):
                app.bind()
    return requester, [a.index for a in apps if not a.first_answer(start)]


# ---- A fleet: brokers, devices, gateways, applications ----

class Fleet:
    def __init__(self, options, broker_count, shared_client_id=None, with_apps=True,
                 gateway_env=None):
        self.options = options
        self.workdir = tempfile.mkdtemp(prefix="fleet-", dir=options.workdir)
        self.network = make_network(options.gateways, options.namespaces)
        cpu = 0 if options.one_core else None
        self.brokers = []
        self.gateways, self.devices, self.apps = [], [], []
        self.requester = None
        self._closed = False
        try:
            for k in range(broker_count):
                address, port = self.network.broker_endpoint(k)
                broker = Broker(self.workdir, f"broker{k}", address, port, cpu)
                broker.start()
                self.brokers.append(broker)
            hosts = [b.uri_host() for b in self.brokers]
            # The applications first: the library's network loop selects, which takes only
            # descriptors below 1024, and each gateway's output pipes would push theirs past it.
            if with_apps:
                for i in range(options.gateways):
                    tag = 1 + i % 3  # the simulator reports tags 1, 2 and 3
                    self.apps.append(App(i, f"fleet-dev-{i}", tag, self.brokers))
            for i in range(options.gateways):
                gw_dir = os.path.join(self.workdir, f"gw{i}")
                os.makedirs(gw_dir)
                device = Device(options.simulator, gw_dir, [1, 2, 3], options.sim_rate)
                self.devices.append(device)
                self.gateways.append(Gateway(options.gateway, gw_dir, i, self.network, device,
                                             hosts, f"fleet-dev-{i}", shared_client_id, cpu,
                                             gateway_env))
        except BaseException:
            self.close()
            raise

    def wait_ready(self, timeout=60):
        ok = wait_until(lambda: all(g.ready() or g.proc.poll() is not None
                                    for g in self.gateways), timeout, 0.1)
        not_ready = [g for g in self.gateways if not g.ready()]
        if not ok or not_ready:
            first = not_ready[0]
            raise RuntimeError(f"gateways not ready after {timeout} s: "
                               f"{[g.index for g in not_ready]}; gateway {first.index} printed: "
                               f"{first.log.lines()[-12:]}")

    def start_serving(self, timeout=60):
        """Binds every application's tag and waits until each gets answers."""
        wait_until(lambda: all(a.connected() for a in self.apps), 20, 0.05)
        self.requester, silent = bind_until_answered(self.apps, self.options.rate, timeout)
        if silent:
            first = self.gateways[silent[0]]
            raise RuntimeError(f"gateways not answering after {timeout} s: {silent}; the "
                               f"application of {first.index} connected: "
                               f"{self.apps[first.index].connected()}, the gateway printed: "
                               f"{first.log.lines()[-8:]}")
        time.sleep(0.5)

    def gateway_ids(self):
        return [g.client_id for g in self.gateways]

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self.requester:
            self.requester.stop()
        for app in self.apps:
            app.close()
        for g in self.gateways:
            g.stop()
        for d in self.devices:
            d.stop()
        for b in self.brokers:
            b.stop()
        self.network.close()

    def remove_workdir(self):
        shutil.rmtree(self.workdir, ignore_errors=True)


# ---- Figures ----

def spread(times, bucket=0.1):
    """(first-to-last spread, largest number in one bucket) of a list of times."""
    if not times:
        return None, 0
    first = min(times)
    counts = {}
    for t in times:
        counts[int((t - first) / bucket)] = counts.get(int((t - first) / bucket), 0) + 1
    return max(times) - first, max(counts.values())


def summary(values):
    """'median / max (n of N)' of the values that are not None."""
    got = [v for v in values if v is not None]
    if not got:
        return f"none of {len(values)}"
    text = f"{statistics.median(got):.3f} / {max(got):.3f} s"
    return text if len(got) == len(values) else f"{text} ({len(got)} of {len(values)})"


def print_table(title, rows):
    width = max(len(name) for name, _ in rows)
    print(f"\n{title}")
    print("-" * len(title))
    for name, value in rows:
        print(f"{name.ljust(width)}  {value}")


# ---- Scenarios ----

def scenario_restart(options):
    """The broker stopped and started again: time from its being back to every gateway serving,
    and how the fleet's reconnections spread at the broker."""
    fleet = Fleet(options, 1)
    try:
        fleet.wait_ready()
        fleet.start_serving()
        broker = fleet.brokers[0]
        stopped = time.monotonic()
        broker.stop()
        time.sleep(options.down)
        back = broker.start()
        wait_until(lambda: all(a.first_answer(back) for a in fleet.apps), options.settle, 0.05)
        serving = [(a.first_answer(back) - back) if a.first_answer(back) else None
                   for a in fleet.apps]
        app_back = [max(a.connected_at.values()) - back for a in fleet.apps]
        connects = broker.connects(fleet.gateway_ids(), after=back)
        width, peak = spread(connects)
        losses = [g.log.first(LOSS_LINE, stopped) for g in fleet.gateways]
        print_table(f"broker restart: {len(fleet.gateways)} gateways, {fleet.network.describe()}, "
                    f"broker down {options.down:g} s", [
            ("serving again after the broker is back (median / max)", summary(serving)),
            ("application clients reconnected (median / max)", summary(app_back)),
            ("gateways that printed the loss line", f"{sum(t is not None for t in losses)}"),
            ("first gateway connection after the broker is back",
             f"{min(connects) - back:.3f} s" if connects else "-"),
            ("gateway connections at the broker after it is back", f"{len(connects)}"),
            ("first-to-last spread of those connections",
             f"{width:.3f} s" if width is not None else "-"),
            ("most connections in one 100 ms", f"{peak}"),
            ("wrong answers", f"{sum(a.wrong for a in fleet.apps)}"),
        ])
    finally:
        fleet.close()
        fleet.remove_workdir()


def scenario_hung(options):
    """The broker stopped with SIGSTOP (no FIN, no RST): when each gateway notices, and, with a
    second broker listed after it, when each serves through the second one."""
    fleet = Fleet(options, 2 if options.second_broker else 1)
    try:
        fleet.wait_ready()
        fleet.start_serving()
        frozen = fleet.brokers[0].freeze()
        second = 1 if options.second_broker else None
        second_uri = f"tcp://{fleet.brokers[1].uri_host()}" if second else None

        def done():
            if second is None:
                return all(g.log.first(LOSS_LINE, frozen) for g in fleet.gateways)
            return all(a.first_answer(frozen, second) for a in fleet.apps)

        wait_until(done, options.hang_wait, 0.2)
        end = time.monotonic()
        noticed = [(t - frozen) if t else None
                   for t in (g.log.first(LOSS_LINE, frozen) for g in fleet.gateways)]
        rows = [("loss line after the freeze (median / max)", summary(noticed))]
        if second is not None:
            moved = [(t - frozen) if t else None for t in
                     (g.log.first(CONNECTED_TO_LINE + second_uri, frozen) for g in fleet.gateways)]
            served = [(t - frozen) if t else None
                      for t in (a.first_answer(frozen, second) for a in fleet.apps)]
            rows += [("connected to the second broker (median / max)", summary(moved)),
                     ("serving through the second broker (median / max)", summary(served))]
        asked = options.rate * (end - frozen) * len(fleet.apps)
        answered = sum(a.answers_between(frozen, end) for a in fleet.apps)
        rows += [("watched for", f"{end - frozen:.1f} s (at most {options.hang_wait:g} s)"),
                 ("requests unanswered meanwhile", f"about {max(0, asked - answered):.0f}")]
        print_table(f"hung broker (SIGSTOP): {len(fleet.gateways)} gateways, "
                    f"{fleet.network.describe()}", rows)
    finally:
        fleet.close()
        fleet.remove_workdir()


def core_pattern():
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            return f.read().strip()
    except OSError:
        return ""


def first_frames(binary, core):
    """The crashing thread's top frames, through gdb when there is one."""
    if shutil.which("gdb") is None:
        return ""
    result = subprocess.run(["gdb", "-batch", "-ex", "bt 3", binary, core],
                            capture_output=True, text=True, timeout=60)
    frames = []
    for line in result.stdout.splitlines():
        if line.startswith("#") and line.strip() not in frames:
            frames.append(line.strip())
    return " | ".join(frames)


def scenario_storm(options):
    """Every gateway with the same client identifier for a while: crashes and core dumps."""
    fleet = Fleet(options, 1, shared_client_id=options.storm_client_id, with_apps=False)
    keep = False
    try:
        start = time.monotonic()
        time.sleep(options.storm_time)
        died = {g.index: g.died_of() for g in fleet.gateways if g.died_of()}
        losses = sum(len(g.log.times(LOSS_LINE)) for g in fleet.gateways)
        connects = fleet.brokers[0].connects([options.storm_client_id], after=start)
        fleet.close()
        for g in fleet.gateways:  # exits during the stop count as well
            if g.died_of() and g.index not in died:
                died[g.index] = g.died_of()
        cores = [c for g in fleet.gateways for c in g.cores()]
        keep = bool(cores)
        by_signal = {}
        for sig in died.values():
            by_signal[signal.Signals(sig).name] = by_signal.get(signal.Signals(sig).name, 0) + 1
        pattern = core_pattern()
        rows = [
            ("gateways that died of a signal", f"{len(died)} of {len(fleet.gateways)}"
             + (f" ({', '.join(f'{n} {s}' for s, n in sorted(by_signal.items()))})"
                if by_signal else "")),
            ("core dumps", f"{len(cores)}" + ("" if not pattern.startswith("|") else
                                              f" (core_pattern hands them to {pattern.split()[0]})")),
            ("loss lines", f"{losses}"),
            ("connections at the broker", f"{len(connects)}"),
        ]
        print_table(f"storm: {len(fleet.gateways)} gateways with client identifier "
                    f"{options.storm_client_id!r} for {options.storm_time:g} s"
                    f"{' on one core' if options.one_core else ''}, "
                    f"{fleet.network.describe()}", rows)
        for core in cores:
            print(f"  {core}: {first_frames(options.gateway, core)}")
    finally:
        fleet.close()
        if keep:
            print(f"fleet: the run's directory is kept for its core dumps: {fleet.workdir}")
        else:
            fleet.remove_workdir()


def cpu_seconds(pid):
    """utime + stime of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class StreamCounter:
    """mosquitto_sub on every gateway's position stream, read through a pipe (no descriptor
    limit): messages, and the gateways they came from."""

    def __init__(self, broker):
        self._lock = threading.Lock()
        self.messages = 0
        self.devices = set()
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", broker.address, "-p", str(broker.port), "-t",
             "positioning/+/tags/+", "-F", "%t"], stdout=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self._lock:
                self.messages += 1
                self.devices.add(line.split(b"/")[1])

    def counts(self):
        with self._lock:
            return self.messages, len(self.devices)

    def close(self):
        stop_process(self.proc)


def scenario_stream(options):
    """Every gateway with the position stream on while its application keeps asking: the
    messages a second at the broker, the broker's CPU, and whether every request is answered."""
    fleet = Fleet(options, 1, gateway_env={"GATEWAY_STREAM": "on"})
    counter = None
    try:
        fleet.wait_ready()
        fleet.start_serving()
        broker = fleet.brokers[0]
        counter = StreamCounter(broker)
        time.sleep(2)  # the retained messages of the start are delivered by now
        start, streamed_before = time.monotonic(), counter.counts()[0]
        cpu_before = cpu_seconds(broker.proc.pid)
        requests_before = sum(a.requests for a in fleet.apps)
        time.sleep(options.stream_time)
        end = time.monotonic()
        streamed, streaming = counter.counts()
        cpu = cpu_seconds(broker.proc.pid) - cpu_before
        requests = sum(a.requests for a in fleet.apps) - requests_before
        fleet.requester.stop()
        time.sleep(1)  # the answers of the last requests
        answers = sum(a.answers_between(start, end + 1) for a in fleet.apps)
        wall = end - start
        stream_rate = (streamed - streamed_before) / wall
        print_table(f"stream: {len(fleet.gateways)} gateways with the position stream on, "
                    f"simulators at {options.sim_rate:g} reports/s (tags 1-3), "
                    f"{fleet.network.describe()}, {options.stream_time:g} s", [
            ("stream messages/s at one subscriber (all gateways)", f"{stream_rate:.0f}"),
            ("stream messages/s per gateway", f"{stream_rate / len(fleet.gateways):.1f}"),
            ("gateways seen streaming", f"{streaming} of {len(fleet.gateways)}"),
            ("requests/s (all applications)", f"{requests / wall:.0f}"),
            ("messages/s into the broker (stream + requests + answers)",
             f"{stream_rate + 2 * requests / wall:.0f}"),
            ("broker CPU, % of one core", f"{100 * cpu / wall:.1f}"),
            ("requests answered", f"{answers} of {requests} "
                                  f"({100 * answers / requests if requests else 0:.2f} %)"),
            ("wrong answers", f"{sum(a.wrong for a in fleet.apps)}"),
        ])
    finally:
        if counter:
            counter.close()
        fleet.close()
        fleet.remove_workdir()


SCENARIOS = {"restart": scenario_restart, "hung": scenario_hung, "storm": scenario_storm,
             "stream": scenario_stream}


def parse_args(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--restart", action="store_true", help="scenario: broker restart")
    p.add_argument("--hung", action="store_true", help="scenario: broker hung (SIGSTOP)")
    p.add_argument("--storm", action="store_true", help="scenario: one client identifier for all")
    p.add_argument("--stream", action="store_true",
                   help="scenario: every gateway with the position stream on")
    p.add_argument("--gateways", type=int, default=20, help="gateways (1 to 250)")
    p.add_argument("--gateway", default=os.path.join(root, "build/plain/positioning_gateway"),
                   help="the gateway executable to measure")
    p.add_argument("--simulator",
                   default=os.path.join(root, "build/plain/tools/positioning_master_sim"),
                   help="the positioning master simulator")
    p.add_argument("--rate", type=float, default=5, help="requests per second per application")
    p.add_argument("--namespaces", action=argparse.BooleanOptionalAction, default=True,
                   help="one network namespace per gateway (needs root)")
    p.add_argument("--one-core", action=argparse.BooleanOptionalAction, default=None,
                   help="pin gateways and brokers to CPU 0 (default: on for --storm only)")
    p.add_argument("--down", type=float, default=2, help="restart: seconds the broker is away")
    p.add_argument("--settle", type=float, default=30,
                   help="restart: seconds to wait for every gateway to serve again")
    p.add_argument("--second-broker", action=argparse.BooleanOptionalAction, default=True,
                   help="hung: list a second broker after the hung one")
    p.add_argument("--hang-wait", type=float, default=240,
                   help="hung: seconds to watch after the freeze")
    p.add_argument("--storm-time", type=float, default=60, help="storm: seconds it lasts")
    p.add_argument("--storm-client-id", default="fleet-same", help="storm: the shared identifier")
    p.add_argument("--stream-time", type=float, default=30,
                   help="stream: seconds the figures are taken over")
    p.add_argument("--sim-rate", type=float, default=10,
                   help="reports per second of each simulator (tags 1 to 3 in turn)")
    p.add_argument("--workdir", default=None, help="where the run's directory is made")
    options = p.parse_args(argv)
    chosen = [name for name in SCENARIOS if getattr(options, name)]
    if not chosen:
        p.error("choose at least one scenario: --restart, --hung, --storm, --stream")
    if not 1 <= options.gateways <= 250:
        p.error("--gateways must be 1 to 250")
    # Each gateway runs in a directory of its own.
    options.gateway = os.path.abspath(options.gateway)
    options.simulator = os.path.abspath(options.simulator)
    for path in (options.gateway, options.simulator):
        if not os.access(path, os.X_OK):
            p.error(f"not an executable: {path}")
    return options, chosen


def main(argv=None):
    options, chosen = parse_args(sys.argv[1:] if argv is None else argv)
    print(f"fleet: {options.gateway}, {options.gateways} gateways, {options.rate:g} requests/s each")
    one_core_default = options.one_core
    for name in chosen:
        options.one_core = (name == "storm") if one_core_default is None else one_core_default
        SCENARIOS[name](options)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())

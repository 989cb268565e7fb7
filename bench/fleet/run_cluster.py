#!/usr/bin/python3
"""A fleet of gateways on a RabbitMQ cluster whose first node crashes (kill -9): whether every
gateway serves again through the nodes that are left, and whether its commands still arrive.

Three RabbitMQ nodes (Debian's rabbitmq-server with its MQTT plugin, MQTT 3.1.1 only), each in a
network namespace of its own (198.18.0.11, .12, .13), form one cluster. Each gateway runs in a
namespace of its own as in fleet.py, with its own simulated positioning master, and lists the
nodes in order, so the whole fleet starts on node 1. One application client per gateway, on node
2 or node 3 (they take turns), binds a tag and asks for its position `--rate` times a second,
checking every answer. After `--before` seconds node 1 is killed; the load goes on for
`--after` seconds, and then every application binds another tag and waits for its answer.

A gateway can reconnect to a node that then deletes the queues it has just declared again
(RabbitMQ cleaning up after the dead node): the connection stands, the broker answers, and no
message reaches the gateway any more. Its delivery probe is what notices; the figures say
whether it did in time. Needs root (namespaces); the run's directory goes at the end unless
`--keep`."""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
from fleet import (BIND_TYPE, LOSS_LINE, POSITION_TYPE, REQUEST_TYPE, Device,  # noqa: E402
                   Gateway, Namespaces, bind_until_answered, print_table, summary,
                   wait_until)

RABBIT_BIN = "/usr/lib/rabbitmq/bin"
NODE_ADDRESSES = ("198.18.0.11", "198.18.0.12", "198.18.0.13")
MQTT_PORT = 1883

RENEW_LINE = "重新订阅全部主题。"
RECONNECT_AFTER_RENEW_LINE = "重新订阅后代理仍没有投递网关自己的探测消息"
FALLBACK_LINE = "以 MQTT 3.1.1 连接成功"

# What a node logs when it finds no queue for a subscription it delivers to.
NO_QUEUE_TEXT = "no queue 'mqtt-subscription-"


class RabbitNode:
    """One RabbitMQ node in its own namespace: its directory, configuration and log."""

    def __init__(self, workdir, index, address, netns, cookie, cpus=None):
        self.index = index
        self.address = address
        self.port = MQTT_PORT
        self.netns = netns
        self.name = f"rabbit@{address}"
        self.dir = os.path.join(workdir, f"node{index + 1}")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "rabbitmq.conf"), "w") as f:
            f.write(f"listeners.tcp.default = {address}:5672\n"
                    f"mqtt.listeners.tcp.default = {address}:{MQTT_PORT}\n"
                    "mqtt.allow_anonymous = true\n"
                    "loopback_users = none\n"
                    "mqtt.tcp_listen_options.backlog = 1024\n"
                    "log.file.level = info\n")
        with open(os.path.join(self.dir, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        cookie_path = os.path.join(self.dir, ".erlang.cookie")
        with open(cookie_path, "w") as f:
            f.write(cookie)
        os.chmod(cookie_path, 0o400)
        self.log_path = os.path.join(self.dir, "log", f"{self.name}.log")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.dir,
            "RABBITMQ_NODENAME": self.name,
            "RABBITMQ_USE_LONGNAME": "true",
            "RABBITMQ_BASE": self.dir,
            "RABBITMQ_MNESIA_BASE": os.path.join(self.dir, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(self.dir, "log"),
            "RABBITMQ_CONFIG_FILE": os.path.join(self.dir, "rabbitmq"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(self.dir, "enabled_plugins"),
            "RABBITMQ_PID_FILE": os.path.join(self.dir, "pid"),
        })
        self.cpus = cpus
        self.proc = None

    def _in_namespace(self, command):
        if self.cpus:
            command = ["taskset", "-c", self.cpus, *command]
        return ["ip", "netns", "exec", self.netns, *command]

    def start(self):
        out = open(os.path.join(self.dir, "server.out"), "ab")
        self.proc = subprocess.Popen(self._in_namespace([f"{RABBIT_BIN}/rabbitmq-server"]),
                                     env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()

    def ctl(self, *args, timeout=120):
        return subprocess.run(self._in_namespace([f"{RABBIT_BIN}/rabbitmqctl", "-n", self.name,
                                                  *args]),
                              env=self.env, capture_output=True, text=True, timeout=timeout)

    def wait_up(self, timeout=120):
        # await_startup waits for a node that runs, and fails at once before it has registered.
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"node {self.name} exited: see {self.dir}/server.out")
            done = self.ctl("await_startup", "--timeout", "30", timeout=60)
            if done.returncode == 0:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"node {self.name} did not start: {done.stderr[-500:]}")
            time.sleep(1)
        if not wait_until(self.accepting, 30, 0.2):
            raise RuntimeError(f"node {self.name} takes no MQTT connections")

    def accepting(self):
        try:
            socket.create_connection((self.address, self.port), timeout=0.5).close()
            return True
        except OSError:
            return False

    def join(self, first):
        for args in (("stop_app",), ("join_cluster", first.name), ("start_app",)):
            done = self.ctl(*args)
            if done.returncode != 0:
                raise RuntimeError(f"{self.name} {' '.join(args)}: {done.stdout} {done.stderr}")

    def beam_pid(self):
        with open(self.env["RABBITMQ_PID_FILE"]) as f:
            return int(f.read().strip())

    def crash(self):
        """kill -9 of the node's Erlang VM, as a crash or the kernel's OOM killer does."""
        os.kill(self.beam_pid(), signal.SIGKILL)
        return time.monotonic()

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()

    def log_count(self, text):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return sum(text in line for line in f)
        except OSError:
            return 0


class ClusterApp:
    """One gateway's application on one node: binds, requests, and every position message
    checked against the tag bound last."""

    def __init__(self, index, device_id, tag, node):
        self.index = index
        self.device_id = device_id
        self.app_id = f"fleet-app-{index}"
        self.node = node
        self._lock = threading.Lock()
        self.tag = tag
        self.answers = []  # (time, tag)
        self.requests = 0
        self.connected = threading.Event()
        self.client = mqtt.Client(client_id=f"{self.app_id}", clean_session=True)
        self.client.reconnect_delay_set(min_delay=0.2, max_delay=1)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.connect_async(node.address, node.port, keepalive=60)
        self.client.loop_start()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(f"positioning/{self.device_id}")
            self.connected.set()

    def _on_message(self, client, userdata, message):
        try:
            body = json.loads(message.payload)
            tag = body["body"]["id"] if body["head"]["message_type"] == POSITION_TYPE else None
        except (ValueError, KeyError, TypeError):
            tag = None
        with self._lock:
            self.answers.append((time.monotonic(), tag))

    def bind(self, tag=None):
        """Binds `tag`, or the tag bound last."""
        with self._lock:
            self.tag = self.tag if tag is None else tag
            tag = self.tag
        payload = json.dumps({"head": {"message_type": BIND_TYPE},
                              "body": {"dev_id": self.app_id, "id": str(tag)}})
        self.client.publish(f"ser2dev/{self.device_id}", payload)

    def request(self):
        self.client.publish(f"app2dev/{self.app_id}", json.dumps({"head": {"message_type":
                                                                           REQUEST_TYPE}}))
        with self._lock:
            self.requests += 1

    def answered(self, start, end=float("inf"), tag=None):
        """Position messages of `tag` (the bound one if None) that arrived in (start, end]."""
        with self._lock:
            want = self.tag if tag is None else tag
            return sum(1 for t, got in self.answers if start < t <= end and got == want)

    def first_answer(self, after):
        with self._lock:
            return next((t for t, got in self.answers if t > after and got == self.tag), None)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()
        # paho 1.6 keeps its wake-up socket pair open after the loop stops; the next run's
        # sockets must stay below 1024.
        self.client._reset_sockets()


class Cluster:
    """The namespaces, the three nodes as one cluster, the devices, gateways and applications."""

    def __init__(self, options, number):
        self.options = options
        self.workdir = tempfile.mkdtemp(prefix="cluster-", dir=options.workdir)
        self.network = Namespaces(options.gateways, f"{os.getpid() % 10000}{number}")
        self.nodes, self.devices, self.gateways, self.apps = [], [], [], []
        self.requester = None
        try:
            cookie = os.urandom(16).hex()
            for k, address in enumerate(NODE_ADDRESSES[:options.nodes]):
                netns = self.network.add_host(f"n{k + 1}", address)
                self.nodes.append(RabbitNode(self.workdir, k, address, netns, cookie,
                                             options.cpus))
            for node in self.nodes:
                node.start()
            for node in self.nodes:
                node.wait_up()
            for node in self.nodes[1:]:
                node.join(self.nodes[0])
            status = self.nodes[0].ctl("cluster_status", "--formatter", "json")
            running = json.loads(status.stdout).get("running_nodes", [])
            if len(running) != len(self.nodes):
                raise RuntimeError(f"the cluster runs {running}")
            # The applications first: the library's network loop selects, which takes only
            # descriptors below 1024, and each gateway's output pipes would push theirs past it.
            others = self.nodes[1:] or self.nodes
            for i in range(options.gateways):
                self.apps.append(ClusterApp(i, f"fleet-dev-{i}", 1 + i % 3,
                                            others[i % len(others)]))
            hosts = [f"{n.address}:{n.port}" for n in self.nodes]
            env = {"GATEWAY_MQTT_VERSION": options.mqtt_version,
                   "GATEWAY_BROKER_ORDER": "shuffled" if options.shuffled else "ordered"}
            for i in range(options.gateways):
                gw_dir = os.path.join(self.workdir, f"gw{i}")
                os.makedirs(gw_dir)
                device = Device(options.simulator, gw_dir, [1, 2, 3], options.sim_rate)
                self.devices.append(device)
                self.gateways.append(Gateway(options.gateway, gw_dir, i, self.network, device,
                                             hosts, f"fleet-dev-{i}", extra_env=env))
        except BaseException:
            self.close()
            raise

    def wait_ready(self, timeout=120):
        wait_until(lambda: all(g.ready() or g.proc.poll() is not None for g in self.gateways),
                   timeout, 0.2)
        not_ready = [g for g in self.gateways if not g.ready()]
        if not_ready:
            first = not_ready[0]
            raise RuntimeError(f"{len(not_ready)} gateways not ready after {timeout} s; gateway "
                               f"{first.index} printed: {first.log.lines()[-12:]}")

    def start_serving(self, timeout=90):
        if not wait_until(lambda: all(a.connected.is_set() for a in self.apps), 60, 0.1):
            missing = [a.index for a in self.apps if not a.connected.is_set()]
            raise RuntimeError(f"applications not connected after 60 s: {missing[:20]} "
                               f"(descriptors open: {len(os.listdir('/proc/self/fd'))})")
        self.requester, silent = bind_until_answered(self.apps, self.options.rate, timeout)
        if silent:
            raise RuntimeError(f"gateways not answering after {timeout} s: {silent[:20]}")

    def close(self):
        if self.requester:
            self.requester.stop()
        for app in self.apps:
            app.close()
        for g in self.gateways:
            g.stop()
            # A later run's application sockets must stay below 1024 (the library selects).
            for stream in (g.proc.stdout, g.proc.stderr):
                stream.close()
        for d in self.devices:
            d.stop()
        for node in self.nodes:
            node.stop()
        self.network.close()


def connected_node(gateway, nodes):
    """The node a gateway's last connection line names, or None."""
    lines = gateway.log.lines(fleet.CONNECTED_TO_LINE)
    if not lines:
        return None
    text = lines[-1][1]
    return next((n.index + 1 for n in nodes if f"//{n.address}:" in text), None)


def one_run(options, number):
    cluster = Cluster(options, number)
    try:
        cluster.wait_ready()
        cluster.start_serving()
        time.sleep(options.before)
        victim = cluster.nodes[0]
        on_victim = sum(connected_node(g, cluster.nodes) == 1 for g in cluster.gateways)
        killed = victim.crash()
        time.sleep(options.after)
        end = time.monotonic()
        window = (end - 20, end)
        in_window = [a.answered(*window) for a in cluster.apps]  # before the tags change
        answering = sum(count > 0 for count in in_window)
        first_after = [a.first_answer(killed) for a in cluster.apps]
        back = [None if t is None else t - killed for t in first_after]
        cluster.requester.stop()
        cluster.requester = None
        # Every application binds another tag; its answer is a position message of that tag.
        bound = time.monotonic()
        for app in cluster.apps:
            app.bind(1 + app.tag % 3)
        wait_until(lambda: all(a.answered(bound) for a in cluster.apps), options.bind_wait, 0.2)
        binds = sum(a.answered(bound) > 0 for a in cluster.apps)
        losses = sum(bool(g.log.times(LOSS_LINE, killed)) for g in cluster.gateways)
        renewed = sum(bool(g.log.times(RENEW_LINE, killed)) for g in cluster.gateways)
        reconnected = sum(bool(g.log.times(RECONNECT_AFTER_RENEW_LINE, killed))
                          for g in cluster.gateways)
        fallbacks = sum(bool(g.log.times(FALLBACK_LINE)) for g in cluster.gateways)
        nodes_now = [connected_node(g, cluster.nodes) for g in cluster.gateways]
        died = sum(g.proc.poll() is not None for g in cluster.gateways)
        n = len(cluster.gateways)
        rows = [
            ("gateways on node 1 at the kill", f"{on_victim}/{n}"),
            ("gateways_answering_in_last_20s_of_load", f"{answering}/{n} "
             f"({options.after - 20:g}-{options.after:g} s after the kill)"),
            ("binds afterwards answered", f"{binds}/{n} (within {options.bind_wait:g} s)"),
            ("first answer after the kill", summary(back)),
            ("loss lines after the kill", f"{losses}"),
            ("delivery probe: subscriptions renewed", f"{renewed}"),
            ("delivery probe: reconnected after renewing", f"{reconnected}"),
            ("gateways on node 2 / node 3 at the end",
             f"{nodes_now.count(2)} / {nodes_now.count(3)}"),
            ("3.1.1 fallback lines (whole run)", f"{fallbacks}"),
            (f"'{NO_QUEUE_TEXT}…' lines on nodes 2, 3",
             ", ".join(str(node.log_count(NO_QUEUE_TEXT)) for node in cluster.nodes[1:])),
            ("gateways that exited", f"{died}"),
            ("requests sent", f"{sum(a.requests for a in cluster.apps)}"),
        ]
        print_table(f"run {number}: {n} gateways, {len(cluster.nodes)} nodes, kill -9 of node 1, "
                    f"{options.rate:g} requests/s each, MQTT version {options.mqtt_version}", rows)
        if options.keep:  # each gateway's lines, timed from the kill
            for g, app, count in zip(cluster.gateways, cluster.apps, in_window):
                with open(os.path.join(g.workdir, "gateway.log"), "w") as f:
                    for t, line in g.log.lines():
                        f.write(f"{t - killed:9.3f} {line}\n")
                    last = max((t for t, _ in app.answers), default=None)
                    f.write(f"# last answer at {'-' if last is None else f'{last - killed:.3f}'}"
                            f", answers in the last 20 s of the load {count}\n")
            print(f"cluster: the kill was at {time.time() - (time.monotonic() - killed):.3f} "
                  "(Unix time; the nodes' logs are in UTC)")
        return answering, binds, n
    finally:
        cluster.close()
        if options.keep:
            print(f"cluster: the run's directory is kept: {cluster.workdir}")
        else:
            shutil.rmtree(cluster.workdir, ignore_errors=True)


def parse_args(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--n", "--gateways", dest="gateways", type=int, default=250,
                   help="gateways (1 to 250)")
    p.add_argument("--nodes", type=int, default=3, help="RabbitMQ nodes (2 or 3)")
    p.add_argument("--rate", type=float, default=2, help="requests per second per application")
    p.add_argument("--runs", type=int, default=1, help="runs, each on a fresh cluster")
    p.add_argument("--before", type=float, default=10, help="seconds of load before the kill")
    p.add_argument("--after", type=float, default=40,
                   help="seconds of load after the kill (the last 20 are counted)")
    p.add_argument("--bind-wait", type=float, default=15,
                   help="seconds each bind after the load has for its answer")
    p.add_argument("--mqtt-version", default="auto", choices=("auto", "5", "3.1.1"),
                   help="the gateways' GATEWAY_MQTT_VERSION")
    p.add_argument("--shuffled", action="store_true",
                   help="GATEWAY_BROKER_ORDER=shuffled (default: every gateway starts on node 1)")
    p.add_argument("--cpus", default=None,
                   help="pin the nodes to these CPUs (taskset list), as on a busy machine")
    p.add_argument("--gateway", default=os.path.join(root, "build/plain/positioning_gateway"),
                   help="the gateway executable to measure")
    p.add_argument("--simulator",
                   default=os.path.join(root, "build/plain/tools/positioning_master_sim"),
                   help="the positioning master simulator")
    p.add_argument("--sim-rate", type=float, default=10,
                   help="reports per second of each simulator (tags 1 to 3 in turn)")
    p.add_argument("--workdir", default=None, help="where the run's directory is made")
    p.add_argument("--keep", action="store_true", help="keep the run's directory")
    options = p.parse_args(argv)
    if not 1 <= options.gateways <= 250:
        p.error("--n must be 1 to 250")
    if not 1 <= options.runs <= 20:
        p.error("--runs must be 1 to 20")
    if not 2 <= options.nodes <= 3:
        p.error("--nodes must be 2 or 3")
    if options.after < 20:
        p.error("--after must be at least 20")
    options.gateway = os.path.abspath(options.gateway)
    options.simulator = os.path.abspath(options.simulator)
    for path in (options.gateway, options.simulator, f"{RABBIT_BIN}/rabbitmq-server"):
        if not os.access(path, os.X_OK):
            p.error(f"not an executable: {path} (RabbitMQ: scripts/lib/packages.sh's "
                    "ensure_fleet_cluster_packages)")
    if os.geteuid() != 0 or shutil.which("ip") is None:
        p.error("the cluster's nodes and the gateways run in network namespaces: this needs "
                "root and the ip command")
    return options


def main(argv=None):
    options = parse_args(sys.argv[1:] if argv is None else argv)
    print(f"cluster: {options.gateway}, {options.gateways} gateways on {options.nodes} RabbitMQ "
          f"nodes, {options.rate:g} requests/s each, {options.runs} run(s)")
    results = []
    for k in range(options.runs):
        results.append(one_run(options, k + 1))
        print(f"cluster: descriptors open after run {k + 1}: {len(os.listdir('/proc/self/fd'))}")
    if len(results) > 1:
        print_table("all runs", [
            ("gateways_answering_in_last_20s_of_load",
             ", ".join(f"{a}/{n}" for a, _, n in results)),
            ("binds afterwards answered", ", ".join(f"{b}/{n}" for _, b, n in results)),
            ("median answering", f"{statistics.median(a for a, _, _ in results):g}"),
        ])
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())

#!/usr/bin/python3
"""Hostile requests and a bind flood against the real gateway (run by hand, not a test).

  bench/hostile_requests.py --gateway build/plain/positioning_gateway            # both, about 2.5 min
  bench/hostile_requests.py --gateway PATH --scenarios binds --seconds 60
  bench/hostile_requests.py --gateway PATH --scenarios requests --rate 1000

It starts its own mosquitto on loopback (max_packet_size 70000, as the lock-down guide sets) and
the gateway on a pseudo-terminal with a stub sudo first on PATH, in a work directory of its own
on the disk (not a tmpfs: the disk's bytes are what is measured), and prints one Markdown table
per scenario:

- requests: position requests at --rate a second for --seconds, each naming a Response Topic
  from the table below in turn (every gateway namespace, the status topic, $, a wildcard, and
  answers at and one byte over the broker's Maximum Packet Size), beside an honest application
  asking 10 times a second with Response Topic answers/honest and a Correlation Data of its
  own. A watcher subscribed to # counts every answer by topic: answers outside the position
  topic and answers/..., the gateway's losses of the connection, and the honest answers back.
- binds: binds at --bind-rate a second for --seconds, each rebinding one of 20 tags of about
  60 kB to a new application topic (the table changes with every bind: a 1.2 MB file), and
  the bytes the gateway wrote to the disk (/proc/<pid>/io write_bytes) meanwhile.
"""

import argparse
import json
import os
import queue
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", required=True, help="the gateway executable")
    parser.add_argument("--scenarios", default="requests,binds")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=float, default=1000, help="hostile requests a second")
    parser.add_argument("--bind-rate", type=float, default=386, help="binds a second")
    parser.add_argument("--tag-bytes", type=int, default=60000)
    parser.add_argument("--dir", default=None, help="work directory (default: one under the "
                        "current directory, on its disk)")
    return parser.parse_args()


ARGS = parse_args()
os.environ["GATEWAY_BIN"] = os.path.abspath(ARGS.gateway)

import paho.mqtt.client as mqtt  # noqa: E402
from paho.mqtt.packettypes import PacketTypes  # noqa: E402
from paho.mqtt.properties import Properties  # noqa: E402

from conftest import Broker, Device, Gateway  # noqa: E402

BROKER_MAXIMUM = 70000
DEVICE = "gw-bench"
LOSS = "连接已丢失"


class Paced:
    """Calls at a steady rate, catching up after a slow call."""

    def __init__(self, rate):
        self.period = 1.0 / rate
        self.next = time.monotonic()

    def wait(self):
        self.next += self.period
        delay = self.next - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def client(port, name, on_message=None, subscribe=None):
    c = mqtt.Client(client_id=f"bench-{name}-{os.getpid()}", protocol=mqtt.MQTTv5)
    subscribed = threading.Event()
    c.on_subscribe = lambda *a: subscribed.set()
    if on_message:
        c.on_message = on_message
    c.max_queued_messages_set(0)
    c.connect("127.0.0.1", port)
    c.loop_start()
    if subscribe:
        c.subscribe(subscribe, 0)
        assert subscribed.wait(10), name
    return c


def request(c, dev_id, response_topic, correlation):
    properties = Properties(PacketTypes.PUBLISH)
    properties.ResponseTopic = response_topic
    if correlation:
        properties.CorrelationData = correlation
    c.publish(f"app2dev/{dev_id}", '{"head":{"message_type":3}}', qos=0, properties=properties)


def bind(c, dev_id, tag):
    c.publish(f"ser2dev/{DEVICE}", json.dumps(
        {"head": {"message_type": 5000}, "body": {"dev_id": dev_id, "id": tag}}), qos=0)


def packet_bytes(topic, payload_bytes, correlation_bytes):
    def varint(n):
        size = 1
        while n >= 128:
            n //= 128
            size += 1
        return size
    properties = 3 + correlation_bytes if correlation_bytes else 0
    remaining = 2 + len(topic.encode()) + varint(properties) + properties + payload_bytes
    return 1 + varint(remaining) + remaining


def start(workdir, broker, env):
    device = Device()
    gateway = Gateway(workdir, broker.port, device.path, device_id=DEVICE, env=env)
    gateway.wait_ready()
    return device, gateway


def wait_bound(gateway, app_client, dev_id, tag):
    before = sum("指令解析成功" in line for line in gateway.out())
    for _ in range(100):
        bind(app_client, dev_id, tag)
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:
            if sum("指令解析成功" in line for line in gateway.out()) > before:
                time.sleep(0.3)  # the subscription reaches the broker
                return
            time.sleep(0.01)
    raise RuntimeError("the gateway never bound")


def scenario_requests(workdir):
    broker = Broker(workdir, name="requests")
    with open(broker.conf, "a") as f:
        f.write(f"max_packet_size {BROKER_MAXIMUM}\n")
    broker.start()
    device, gateway = start(workdir, broker, {"GATEWAY_STATUS_TOPIC": "positioning/{id}/status"})
    seen = {}
    honest = set()
    lock = threading.Lock()

    def on_message(c, u, m):
        if b"resX" not in m.payload:
            return
        with lock:
            seen[m.topic] = seen.get(m.topic, 0) + 1
            if m.topic == "answers/honest":
                honest.add(bytes(getattr(m.properties, "CorrelationData", b"")))

    watcher = client(broker.port, "watch", on_message, "#")
    asker = client(broker.port, "asker")
    wait_bound(gateway, asker, "H", "3")
    wait_bound(gateway, asker, "X", "4")
    # The answer's payload, for the sizes at the broker's limit.
    payload_bytes = len(json.dumps({"body": {"id": 4, "resHeight": 500, "resWidth": 500,
                                             "resX": 0, "resY": 0, "resZ": 0},
                                    "head": {"message_type": 1}}, separators=(",", ":")))
    big = "answers/" + "t" * 30000
    at_limit = BROKER_MAXIMUM - packet_bytes(big, payload_bytes, 0)
    while packet_bytes(big, payload_bytes, at_limit) > BROKER_MAXIMUM:
        at_limit -= 1
    cases = [
        ("command topic, own", f"ser2dev/{DEVICE}", b"c"),
        ("command topic, another gateway's", "ser2dev/gw-other", b"c"),
        ("application topic", "app2dev/H", b"c"),
        ("position topic, another gateway's", "positioning/gw-other", b"c"),
        ("status topic", f"positioning/{DEVICE}/status", b"c"),
        ("health topic", f"positioning/{DEVICE}/health", b"c"),
        ("probe topic", f"positioning/{DEVICE}/probe", b"c"),
        ("zones", f"positioning/{DEVICE}/zones/dock", b"c"),
        ("Home Assistant status", "homeassistant/status", b"c"),
        ("$SYS", "$SYS/broker/x", b"c"),
        ("wildcard", "answers/+", b"c"),
        ("answer at the broker's limit", big, b"x" * at_limit),
        ("answer 1 byte over the limit", big, b"x" * (at_limit + 1)),
    ]
    sent = {name: 0 for name, _, _ in cases}
    honest_sent = 0
    pace = Paced(ARGS.rate)
    started = time.monotonic()
    next_honest = started
    k = 0
    while time.monotonic() - started < ARGS.seconds:
        name, topic, correlation = cases[k % len(cases)]
        request(asker, "X", topic, correlation)
        sent[name] += 1
        k += 1
        if time.monotonic() >= next_honest:
            request(asker, "H", "answers/honest", b"h%d" % honest_sent)
            honest_sent += 1
            next_honest += 0.1
        pace.wait()
    time.sleep(3)
    err = gateway.err()
    losses = sum(LOSS in line for line in err)
    gateway.stop()
    device.close()
    watcher.disconnect()
    asker.disconnect()
    broker.stop()

    allowed = {f"positioning/{DEVICE}", "answers/honest", big}
    outside = sum(n for topic, n in seen.items() if topic not in allowed)
    print(f"\n`bench/hostile_requests.py --scenarios requests --seconds {ARGS.seconds:g} "
          f"--rate {ARGS.rate:g}` (broker max_packet_size {BROKER_MAXIMUM})\n")
    print("| Response Topic | requests | answers there |")
    print("|---|---:|---:|")
    for name, topic, _ in cases:
        print(f"| {name} | {sent[name]} | {seen.get(topic, 0) if topic != big else '-'} |")
    print(f"| answers on {big[:12]}… (at the limit only) | {sent[cases[-2][0]]} | "
          f"{seen.get(big, 0)} |")
    print()
    print("| total | value |")
    print("|---|---:|")
    print(f"| hostile requests | {sum(sent.values())} |")
    print(f"| answers on the position topic | {seen.get(f'positioning/{DEVICE}', 0)} |")
    print(f"| publications outside the allowed topics | {outside} |")
    print(f"| disconnections (lines \"{LOSS}\") | {losses} |")
    print(f"| honest requests answered on their Response Topic | {len(honest)} of {honest_sent} "
          f"({100.0 * len(honest) / max(honest_sent, 1):.1f} %) |")
    print(f"| the gateway's refusal lines | "
          f"{sum('响应主题' in line for line in err)} |")


def write_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    raise RuntimeError("no write_bytes")


def scenario_binds(workdir):
    broker = Broker(workdir, name="binds")
    broker.start()
    bindings = os.path.join(workdir, "bindings")
    device, gateway = start(workdir, broker, {"GATEWAY_BINDINGS_FILE": bindings})
    answers = [0]
    app = client(broker.port, "binder", lambda c, u, m: answers.__setitem__(0, answers[0] + 1),
                 f"positioning/{DEVICE}")
    tags = [str(n) + "x" * (ARGS.tag_bytes - len(str(n))) for n in range(1, 21)]
    before = write_bytes(gateway.proc.pid)
    pace = Paced(ARGS.bind_rate)
    started = time.monotonic()
    sent = 0
    while time.monotonic() - started < ARGS.seconds:
        bind(app, f"D{sent}", tags[sent % len(tags)])
        sent += 1
        pace.wait()
    flood_seconds = time.monotonic() - started
    during = write_bytes(gateway.proc.pid) - before
    time.sleep(5)
    after = write_bytes(gateway.proc.pid) - before
    size = os.path.getsize(bindings) if os.path.exists(bindings) else 0
    err = gateway.err()
    gateway.stop()
    device.close()
    app.disconnect()
    broker.stop()
    print(f"\n`bench/hostile_requests.py --scenarios binds --seconds {ARGS.seconds:g} "
          f"--bind-rate {ARGS.bind_rate:g} --tag-bytes {ARGS.tag_bytes}`\n")
    print("| bind flood | value |")
    print("|---|---:|")
    print(f"| binds sent | {sent} in {flood_seconds:.1f} s |")
    print(f"| bind answers received | {answers[0]} |")
    print(f"| bindings file at the end | {size} bytes |")
    print(f"| disk bytes written during the flood (write_bytes) | {during} ({during / 1e6:.2f} MB) |")
    print(f"| and until 5 s after it | {after} ({after / 1e6:.2f} MB) |")
    print(f"| answers sent before their table was on the disk (lines) | "
          f"{sum('已先行应答' in line for line in err)} |")


def main():
    base = ARGS.dir or os.getcwd()
    with tempfile.TemporaryDirectory(prefix="hostile-", dir=base) as workdir:
        for name in ARGS.scenarios.split(","):
            {"requests": scenario_requests, "binds": scenario_binds}[name](workdir)


if __name__ == "__main__":
    main()

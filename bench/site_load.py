#!/usr/bin/env python3
"""The site against the real gateway, its own mosquitto on loopback and a pseudo-terminal as
the device (run by hand, not a test; prints Markdown tables):

- latency: a tag crossing the dock's edge (reports every 10 ms), each enter and leave event
  from the frame that began the dwell to the subscriber, less the dwell, p50/p99/max;
- outage: the broker cut off (through a relay) while the tag makes 50 zone changes, then back:
  how many events arrive, in order, replayed, with their own ts.

    python3 bench/site_load.py --gateway build/plain/positioning_gateway --cycles 20 \
        --outage-s 300
"""

import argparse
import json
import os
import queue
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import paho.mqtt.client as mqtt  # noqa: E402

import conftest  # noqa: E402
from mqtt_proxy import MqttProxy  # noqa: E402

DEVICE_ID = conftest.DEVICE_ID
EVENTS = f"positioning/{DEVICE_ID}/zones/dock/events"
INSIDE, OUTSIDE = (300, 200), (900, 200)  # (3, 2) m in the dock, (9, 2) m 3 m out of it


def site(dwell_ms):
    return {"frame": {"metres_per_unit": 0.01},
            "zones": [{"id": "dock", "polygon_m": [[1, 1], [6, 1], [6, 4], [1, 4]]}],
            "hysteresis": {"margin_m": 0.3, "dwell_ms": dwell_ms}}


class Events:
    def __init__(self, port):
        self.arrived = queue.Queue()
        ready = threading.Event()
        self.client = mqtt.Client(client_id=f"site-load-{os.getpid()}")
        self.client.on_message = lambda c, u, m: self.arrived.put(
            (time.monotonic(), json.loads(m.payload)))
        self.client.on_subscribe = lambda *a: ready.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(EVENTS, qos=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert ready.wait(10)

    def take(self, count, timeout):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            try:
                got.append(self.arrived.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                break
        return got


def report_for(device, point, seconds, every=0.01):
    """Frames of tag 3 at `point` every `every` s; returns when the first was written."""
    first = time.monotonic()
    end = first + seconds
    next_at = first
    while time.monotonic() < end:
        device.write(conftest.report_frame(3, *point))
        next_at += every
        time.sleep(max(0.0, next_at - time.monotonic()))
    return first


def start(workdir, broker_port, device, dwell_ms):
    path = os.path.join(workdir, "site.json")
    with open(path, "w") as f:
        json.dump(site(dwell_ms), f)
    gateway = conftest.Gateway(workdir, broker_port, device.path,
                               env={"GATEWAY_SITE_FILE": path, "GATEWAY_STREAM": "on",
                                    "GATEWAY_TAG_ABSENT_S": "30"})
    gateway.wait_ready()
    return gateway


def latency(args, workdir, broker, device):
    gateway = start(workdir, broker.port, device, args.dwell_ms)
    events = Events(broker.port)
    hold = args.dwell_ms / 1000 + 0.5
    starts = []
    for _ in range(args.cycles):
        starts.append(report_for(device, INSIDE, hold))
        starts.append(report_for(device, OUTSIDE, hold))
    got = events.take(2 * args.cycles, 10)
    gateway.stop()
    delays = sorted((arrived - began) * 1000 - args.dwell_ms
                    for (arrived, _), began in zip(got, starts))
    kinds = [e["event"] for _, e in got]
    print(f"\n## Event latency ({args.cycles} crossings, dwell {args.dwell_ms} ms, reports "
          f"every 10 ms)\n")
    print("| events | in order | p50 − dwell (ms) | p99 − dwell (ms) | max − dwell (ms) |")
    print("|---|---|---|---|---|")
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    print(f"| {len(got)} of {2 * args.cycles} | "
          f"{kinds == ['enter', 'leave'] * args.cycles} | {statistics.median(delays):.1f} | "
          f"{p99:.1f} | {delays[-1]:.1f} |")


def outage(args, workdir, broker, device):
    proxy = MqttProxy(broker.port, refuse_5=False)
    gateway = start(workdir, proxy.port, device, args.dwell_ms)
    events = Events(broker.port)
    hold = args.dwell_ms / 1000 + 0.3
    report_for(device, OUTSIDE, 0.5)
    proxy.close_all = True
    proxy.drop_connections()
    gateway.wait_err("MQTT连接已丢失")
    went = time.monotonic()
    went_wall = time.time_ns() // 1_000_000
    for change in range(args.changes):
        report_for(device, INSIDE if change % 2 == 0 else OUTSIDE, hold)
    report_for(device, OUTSIDE, max(0.0, args.outage_s - (time.monotonic() - went)), every=0.1)
    healed_wall = time.time_ns() // 1_000_000
    healed = time.monotonic()
    proxy.close_all = False
    got = events.take(args.changes, 120)
    after = time.monotonic() - healed
    if len(got) < args.changes:
        print("\n".join(["gateway:", *gateway.out()[-8:], *gateway.err()[-8:]]))
        print("seqs:", [e["seq"] for _, e in got])
    gateway.stop()
    proxy.close()
    seqs = [e["seq"] for _, e in got]
    in_order = seqs == list(range(seqs[0], seqs[0] + len(seqs))) if seqs else False
    replayed = all(e.get("replayed") is True for _, e in got)
    own_ts = all(went_wall <= e["ts"] <= healed_wall for _, e in got)
    print(f"\n## Outage ({time.monotonic() - went - after:.0f} s, {args.changes} zone changes)\n")
    print("| delivered | in order | all replayed | ts within the outage | last arrived after "
          "the heal (s) |")
    print("|---|---|---|---|---|")
    print(f"| {len(got)} of {args.changes} | {in_order} | {replayed} | {own_ts} | {after:.1f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gateway", default=os.path.join(HERE, "..", "build", "plain",
                                                          "positioning_gateway"))
    parser.add_argument("--dwell-ms", type=int, default=1000)
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--changes", type=int, default=50)
    parser.add_argument("--outage-s", type=float, default=300)
    parser.add_argument("--scenarios", default="latency,outage")
    args = parser.parse_args()
    conftest.GATEWAY_BIN = os.path.abspath(args.gateway)
    print("    " + " ".join(["python3", "bench/site_load.py", *sys.argv[1:]]))
    for scenario in args.scenarios.split(","):
        workdir = tempfile.mkdtemp(prefix="site-load-")
        broker = conftest.Broker(workdir)
        broker.start()
        device = conftest.Device()
        try:
            {"latency": latency, "outage": outage}[scenario](args, workdir, broker, device)
        finally:
            device.close()
            broker.stop()


if __name__ == "__main__":
    main()

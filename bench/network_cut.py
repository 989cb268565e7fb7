#!/usr/bin/python3
"""Network cuts between the gateway and its broker, and the time to serve once they heal (run by
hand as root, not a test).

  sudo bench/network_cut.py --gateway build/plain/positioning_gateway            # about 4 min
  sudo bench/network_cut.py --gateway PATH --cuts 2 --seconds 10 --versions 3.1.1

It makes a network namespace of its own joined to this one by a veth pair (198.18.0.1 here,
198.18.0.2 there), starts mosquitto with a second listener on 198.18.0.1 and the gateway inside
the namespace, binds one tag, then cuts the link --cuts times for --seconds each. A cut drops
every frame silently, both ways, as a cable cut beyond a switch does: each side's neighbour
entry for the other is pointed at a MAC address nobody has, so that established connections
stall and new ones wait on their SYNs (no error comes back). After each heal a fresh application
on loopback asks for the tag every 100 ms: the time from the heal to the answer is the figure.
Prints one Markdown table. Needs root for the namespace; removes it on any exit.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

NS = f"pgcut{os.getpid() % 10000}"
HOST_IF, NS_IF = f"{NS}h", f"{NS}n"
HOST_IP, NS_IP = "198.18.0.1", "198.18.0.2"
NOBODY_MAC = "02:00:5e:00:53:99"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", required=True, help="the gateway executable")
    parser.add_argument("--cuts", type=int, default=3, help="cuts for each MQTT version")
    parser.add_argument("--seconds", type=float, default=30, help="how long each cut lasts")
    parser.add_argument("--versions", default="5,3.1.1", help="GATEWAY_MQTT_VERSION values")
    parser.add_argument("--limit", type=float, default=30, help="seconds to serve again")
    return parser.parse_args()


def run(*command, ns=False):
    prefix = ["ip", "netns", "exec", NS] if ns else []
    subprocess.run(prefix + list(command), check=True, capture_output=True)


def mac(interface, ns=False):
    prefix = ["ip", "netns", "exec", NS] if ns else []
    out = subprocess.run(prefix + ["cat", f"/sys/class/net/{interface}/address"], check=True,
                         capture_output=True, text=True).stdout
    return out.strip()


def make_namespace():
    run("ip", "netns", "add", NS)
    run("ip", "link", "add", HOST_IF, "type", "veth", "peer", "name", NS_IF)
    run("ip", "link", "set", NS_IF, "netns", NS)
    run("ip", "addr", "add", f"{HOST_IP}/30", "dev", HOST_IF)
    run("ip", "link", "set", HOST_IF, "up")
    run("ip", "addr", "add", f"{NS_IP}/30", "dev", NS_IF, ns=True)
    run("ip", "link", "set", NS_IF, "up", ns=True)
    run("ip", "link", "set", "lo", "up", ns=True)


def remove_namespace():
    subprocess.run(["ip", "link", "del", HOST_IF], capture_output=True)
    subprocess.run(["ip", "netns", "del", NS], capture_output=True)


def neighbours(host_side_mac, ns_side_mac):
    run("ip", "neigh", "replace", NS_IP, "lladdr", ns_side_mac, "dev", HOST_IF, "nud", "permanent")
    run("ip", "neigh", "replace", HOST_IP, "lladdr", host_side_mac, "dev", NS_IF, "nud",
        "permanent", ns=True)


ARGS = parse_args()
os.environ["GATEWAY_BIN"] = os.path.abspath(ARGS.gateway)

from served_again import served_after  # noqa: E402

from conftest import App, Broker, Device, Gateway, bind_and_sync, free_port  # noqa: E402

DEVICE = "gw-cut"


class CutBroker(Broker):
    """The test broker with a second listener on this side of the veth pair."""

    def __init__(self, workdir, name):
        self.cut_port = free_port()
        super().__init__(workdir, name=name)

    def _write_conf(self):
        super()._write_conf()
        with open(self.conf, "a") as f:
            f.write(f"listener {self.cut_port} {HOST_IP}\n")


def run_version(workdir, version, macs):
    broker = CutBroker(workdir, name=f"cut-{version}")
    broker.start()
    device = Device()
    gateway = Gateway(workdir, broker.cut_port, device.path, device_id=DEVICE,
                      env={"GATEWAY_MQTT_VERSION": version, "GATEWAY_BROKER_HOST": HOST_IP})
    rows = []
    try:
        gateway.wait_ready()
        app = App(broker.port, device_id=DEVICE)
        bind_and_sync(gateway, app, "A", "4")
        app.close()
        for cut in range(ARGS.cuts):
            neighbours(NOBODY_MAC, NOBODY_MAC)
            time.sleep(ARGS.seconds)
            neighbours(*macs)
            served = served_after(broker.port, DEVICE, ARGS.limit)
            rows.append((version, cut + 1, f"{ARGS.seconds:g} s",
                         f"{served:.2f}" if served is not None else f"not within {ARGS.limit:g} s"))
            time.sleep(2)
    finally:
        gateway.stop()
        device.close()
        broker.stop()
    return rows


def main():
    if os.geteuid() != 0:
        sys.exit("network_cut: needs root for its network namespace")
    remove_namespace()
    make_namespace()
    try:
        macs = (mac(HOST_IF), mac(NS_IF, ns=True))
        neighbours(*macs)
        with tempfile.TemporaryDirectory(prefix="cut-") as workdir:
            wrapper = os.path.join(workdir, "in-namespace")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\nexec ip netns exec {NS} \"$@\"\n")
            os.chmod(wrapper, 0o755)
            import conftest
            conftest.GATEWAY_EMULATOR[:] = [wrapper]
            rows = []
            for version in ARGS.versions.split(","):
                rows += run_version(workdir, version, macs)
    finally:
        remove_namespace()
    print("| MQTT | cut | lasting | served again after the heal, s |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(str(v) for v in row) + " |")


if __name__ == "__main__":
    main()

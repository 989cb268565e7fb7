#!/usr/bin/python3
"""Broker restarts and a real takeover against the real gateway (run by hand, not a test).

  bench/broker_restarts.py --gateway build/plain/positioning_gateway             # about 8 min
  bench/broker_restarts.py --gateway PATH --gaps 2 --times 3 --versions 3.1.1

It starts its own mosquitto on loopback and the gateway on a pseudo-terminal with a stub sudo
first on PATH, binds one tag, then restarts mosquitto (SIGTERM, started again at once on the
same port) --times times at each gap of --gaps seconds, for each MQTT version of --versions.
After each restart a fresh application client asks for the tag's position every 100 ms until
the gateway answers: the time from the broker accepting again to that answer is the figure.
The gateway's identity clash warnings are counted meanwhile. Last, a second client connects with
the gateway's client identifier and keeps reconnecting (a real takeover): the time to the
warning is the figure. Prints one Markdown table.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", required=True, help="the gateway executable")
    parser.add_argument("--gaps", default="2,5,12", help="seconds between restarts")
    parser.add_argument("--times", type=int, default=10, help="restarts at each gap")
    parser.add_argument("--versions", default="5,3.1.1", help="GATEWAY_MQTT_VERSION values")
    parser.add_argument("--limit", type=float, default=10, help="seconds to serve again")
    return parser.parse_args()


ARGS = parse_args()
os.environ["GATEWAY_BIN"] = os.path.abspath(ARGS.gateway)

import paho.mqtt.client as mqtt  # noqa: E402

from served_again import served_after  # noqa: E402

from conftest import App, Broker, Device, Gateway, bind_and_sync  # noqa: E402

DEVICE = "gw-restarts"
CLIENT_ID = "bench-restarts-gateway"
CLASH = "同一客户端标识"


def clashes(gateway):
    return sum(CLASH in line for line in gateway.err())


def takeover_warned_after(port, gateway, limit=30):
    """Seconds from a second client with the gateway's identifier to the gateway's warning."""
    before = clashes(gateway)
    intruder = mqtt.Client(client_id=CLIENT_ID)
    intruder.reconnect_delay_set(min_delay=1, max_delay=1)
    started = time.monotonic()
    intruder.connect("127.0.0.1", port)
    intruder.loop_start()
    try:
        while time.monotonic() - started < limit:
            if clashes(gateway) > before:
                return time.monotonic() - started
            time.sleep(0.05)
        return None
    finally:
        intruder.disconnect()
        intruder.loop_stop()


def run_version(workdir, version):
    broker = Broker(workdir, name=f"restarts-{version}")
    broker.start()
    device = Device()
    gateway = Gateway(workdir, broker.port, device.path, device_id=DEVICE,
                      env={"GATEWAY_MQTT_VERSION": version, "GATEWAY_MQTT_CLIENT_ID": CLIENT_ID})
    rows = []
    try:
        gateway.wait_ready()
        app = App(broker.port, device_id=DEVICE)
        bind_and_sync(gateway, app, "A", "4")
        app.close()
        for gap in [float(g) for g in ARGS.gaps.split(",")]:
            before = clashes(gateway)
            times = []
            for _ in range(ARGS.times):
                broker.stop()
                broker.start()
                restarted = time.monotonic()
                times.append(served_after(broker.port, DEVICE, ARGS.limit))
                left = gap - (time.monotonic() - restarted)
                if left > 0:
                    time.sleep(left)
            served = [t for t in times if t is not None]
            rows.append((version, f"{gap:g} s", len(times), len(served),
                         f"{max(served):.2f}" if served else "-",
                         f"{sum(served) / len(served):.2f}" if served else "-",
                         clashes(gateway) - before))
        warned = takeover_warned_after(broker.port, gateway)
        rows.append((version, "takeover", 1, "-", "-", "-",
                     f"warned after {warned:.1f} s" if warned is not None else "not warned"))
    finally:
        gateway.stop()
        device.close()
        broker.stop()
    return rows


def main():
    with tempfile.TemporaryDirectory(prefix="restarts-") as workdir:
        rows = []
        for version in ARGS.versions.split(","):
            rows += run_version(workdir, version)
    print(f"| MQTT | restarts apart | restarts | served within {ARGS.limit:g} s | slowest s "
          "| mean s | clash warnings |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(str(v) for v in row) + " |")


if __name__ == "__main__":
    main()

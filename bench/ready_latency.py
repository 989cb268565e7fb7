#!/usr/bin/python3
"""How long after the gateway could first answer a bind systemd hears READY=1.

Runs the real gateway (each binary given) RUNS times against a mosquitto of its own on loopback,
a pseudo-terminal as the device and a datagram socket as NOTIFY_SOCKET; an application binds a
tag every 5 ms from the start until the first answer. Prints one Markdown table: READY=1 less
the first answer's arrival (negative: READY came first), median and worst, per binary.

    bench/ready_latency.py [--runs N] GATEWAY [GATEWAY ...]
"""

import argparse
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def one_run(conftest, gateway_bin):
    conftest.GATEWAY_BIN = gateway_bin
    workdir = tempfile.mkdtemp(prefix="ready-latency-")
    broker = conftest.Broker(workdir)
    broker.start()
    device = conftest.Device()
    notify_path = os.path.join(workdir, "notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(0.05)
    app = conftest.App(broker.port)
    ready_at = []
    done = threading.Event()

    def listen():
        while not done.is_set():
            try:
                if b"READY=1" in notify.recv(4096).split(b"\n"):
                    ready_at.append(time.monotonic())
            except socket.timeout:
                pass

    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    gateway = conftest.Gateway(workdir, broker.port, device.path, env={"NOTIFY_SOCKET": notify_path})
    answered_at = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and answered_at is None:
        app.bind("ready", "3")
        try:
            app.positions.get(timeout=0.005)
            answered_at = time.monotonic()
        except Exception:
            pass
    end = time.monotonic() + 2
    while not ready_at and time.monotonic() < end:
        time.sleep(0.01)
    done.set()
    listener.join()
    gateway.stop()
    app.close()
    broker.stop()
    device.close()
    notify.close()
    if answered_at is None or not ready_at:
        return None
    return (ready_at[0] - answered_at) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("gateways", nargs="+")
    args = parser.parse_args()
    import conftest  # the e2e tests' broker, device, gateway and application

    print(f"`{' '.join(sys.argv)}` (load average {os.getloadavg()[0]:.1f})\n")
    print("| gateway | runs | READY after the first answer, median ms | worst ms | missed |")
    print("|---|---:|---:|---:|---:|")
    for gateway_bin in args.gateways:
        delays = []
        missed = 0
        for _ in range(args.runs):
            delay = one_run(conftest, os.path.abspath(gateway_bin))
            if delay is None:
                missed += 1
            else:
                delays.append(delay)
        median = statistics.median(delays) if delays else float("nan")
        worst = max(delays) if delays else float("nan")
        print(f"| {gateway_bin} | {len(delays)} | {median:.1f} | {worst:.1f} | {missed} |",
              flush=True)


if __name__ == "__main__":
    main()

"""Whether a gateway serves: the time until a fresh application's request is answered."""

import json
import os
import queue
import threading
import time

import paho.mqtt.client as mqtt


def served_after(port, device_id, limit):
    """Seconds until a request on app2dev/A, asked every 100 ms by a fresh client on loopback,
    is answered on positioning/<device_id>, or None after `limit` seconds."""
    started = time.monotonic()
    answers = queue.Queue()
    subscribed = threading.Event()
    c = mqtt.Client(client_id=f"bench-served-{os.getpid()}-{time.monotonic_ns()}")
    c.on_message = lambda cl, u, m: answers.put(m.payload)
    c.on_subscribe = lambda *a: subscribed.set()
    c.on_connect = lambda cl, u, f, rc: cl.subscribe(f"positioning/{device_id}")
    c.connect("127.0.0.1", port)
    c.loop_start()
    try:
        while time.monotonic() - started < limit:
            if subscribed.is_set():
                c.publish("app2dev/A", json.dumps({"head": {"message_type": 3}}))
            try:
                answers.get(timeout=0.1)
                return time.monotonic() - started
            except queue.Empty:
                continue
        return None
    finally:
        c.disconnect()
        c.loop_stop()

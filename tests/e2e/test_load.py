"""Volume through the real executable: many distinct binds keep the subscriptions bounded, and a
burst of requests is answered in full."""

import queue
import threading
import time

import paho.mqtt.client as mqtt

from conftest import bind_and_sync, drain, wait_until


class SubscriptionCount:
    """The broker's subscription count, from $SYS (published every second)."""

    def __init__(self, port):
        self.values = []
        self._lock = threading.Lock()
        self.client = mqtt.Client(client_id=f"e2e-sys-{time.monotonic_ns()}")
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("$SYS/broker/subscriptions/count")
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        with self._lock:
            self.values.append(int(message.payload))

    def samples(self):
        with self._lock:
            return list(self.values)

    def close(self):
        # Disconnecting first ends the network loop at once; stopping it first waits out its
        # one-second poll.
        self.client.disconnect()
        self.client.loop_stop()


def received_commands(gateway):
    return sum("收到来自指令主题" in line for line in gateway.out())


def test_distinct_binds_keep_the_subscriptions_bounded(live, broker):
    gateway, app = live
    counter = SubscriptionCount(broker.port)
    try:
        assert wait_until(lambda: counter.samples(), 10), "no $SYS subscription count"
        before = received_commands(gateway)
        binds, batch = 20000, 500
        for start in range(0, binds, batch):
            for k in range(start, start + batch):
                app.bind(f"S{k}", str(k % 21))
            # Paced by batches, so that the broker's queue for the gateway stays short.
            assert wait_until(lambda: received_commands(gateway) >= before + start + batch, 60)
        # Tags 0 to 19 fill the table of 20, and every later bind of them releases a topic; tag
        # 20 finds the table full. Besides the gateway's subscriptions, the broker counts the
        # application's position subscription and this counter's.
        others = 2
        assert wait_until(lambda: counter.samples()[-1] - others == 22, 60), counter.samples()
        time.sleep(2.5)  # two more counts: it stays there
        samples = counter.samples()
        assert max(samples) - others <= 23, samples
        # 20 bindings, the command topic and the delivery probe's
        assert samples[-1] - others == 22, samples
    finally:
        counter.close()
    drain(app)
    bind_and_sync(gateway, app, "after", "5")
    assert not any("连接已丢失" in line for line in gateway.err())


def test_a_burst_of_requests_is_answered_in_full(live):
    gateway, app = live
    bind_and_sync(gateway, app, "burst", "4")
    requests = 10000
    payload = b'{"head":{"message_type":3}}'
    for _ in range(requests):
        app.client.publish("app2dev/burst", payload, qos=0)
    answers = 0
    deadline = time.monotonic() + 60
    while answers < requests and time.monotonic() < deadline:
        try:
            app.positions.get(timeout=1)
            answers += 1
        except queue.Empty:
            pass
    assert answers == requests
    assert not any("No more messages can be buffered" in line for line in gateway.err())

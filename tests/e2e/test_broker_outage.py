"""A long broker outage: once the broker is back, the gateway serves again within 10 s, however
long it was away. Kept in a file of its own so that its wait runs beside the other tests.

GATEWAY_E2E_OUTAGE_S sets the length of the outage (default 90 s). The pause between attempts
stops growing after the fifth failure (about 8 s into an outage, each pause drawn between half
and one and a half of its step), so any outage of 20 s or more shows the capped pause; a longer
one only adds attempts of the same kind."""

import os
import time

from conftest import App, bind_and_sync, position

OUTAGE_S = float(os.environ.get("GATEWAY_E2E_OUTAGE_S", "90"))
RECONNECT_FAILED = "错误：重新连接失败 - "


def test_serving_again_within_10_s_after_a_long_outage(live, broker):
    gateway, app = live
    bind_and_sync(gateway, app, "A", "6")
    app.close()

    broker.stop()
    gateway.wait_err("错误：连接已丢失。原因: ")
    went = time.monotonic()
    time.sleep(OUTAGE_S)
    broker.start()
    back = time.monotonic()

    app = App(broker.port)
    try:
        answered = None
        while time.monotonic() - back < 60:
            app.request("A")
            try:
                assert app.next_position(timeout=0.25) == position(6, 0, 0)
                answered = time.monotonic() - back
                break
            except AssertionError:
                pass
        assert answered is not None, (gateway.out()[-5:], gateway.err()[-5:])
        print(f"outage {OUTAGE_S:.0f} s: serving again {answered:.1f} s after the broker was back")
        assert answered < 10, f"serving again only {answered:.1f} s after the broker was back"
    finally:
        app.close()

    # One line per failed attempt, each with its reason, and the pause between them capped.
    failures = [line for line in gateway.err() if line.startswith(RECONNECT_FAILED)]
    assert failures and all("（未建立连接：" in line for line in failures), failures
    times = [t for t in gateway.err_times(RECONNECT_FAILED) if went <= t <= back]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) >= 2 and max(gaps) < 8, gaps  # at most 1.5 × 5 s
    assert min(gaps) > 0.25, gaps  # paused, not spinning
    assert gateway.proc.poll() is None

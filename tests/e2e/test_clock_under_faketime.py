"""The clock under libfaketime, against the real gateway and a private mosquitto: the wall clock
faked and stepped by libfaketime (a decade behind at the start, as on a board without a
real-time clock), the kernel's clock state injected by a preloaded library of the tests' own
(clock_state_shim.cpp). While the state says unsynchronised every stream and health message is
marked "synced":false, once it says synchronised none is; a step of the wall clock back is one
line and one count, and leaves no tag's ts lower than before."""

import glob
import json
import os
import time

import pytest

from conftest import GATEWAY_EMULATOR, GATEWAY_SANITIZE, report_frame, sync_commands, wait_until
from test_time_and_quality import HEALTH, STREAM, TAGS, Listener

TAG_IDS = range(1, 21)
ROUNDS = 3  # of a report from every tag, in each phase


def preloads_or_skip():
    """libfaketime and the clock state library, or the reason they cannot be preloaded."""
    if GATEWAY_EMULATOR:
        pytest.skip("the gateway runs under an emulator: host libraries cannot be preloaded")
    if GATEWAY_SANITIZE:
        pytest.skip("a sanitizer's runtime must come first in the process, before libfaketime")
    shim = os.environ.get("CLOCK_STATE_SHIM", "")
    if not os.path.exists(shim):
        pytest.skip("the clock state library is not built")
    faketime = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
    if not faketime:
        pytest.skip("libfaketime is not installed (scripts/lib/packages.sh lists faketime)")
    return faketime[0], shim


def write(path, text):
    with open(path, "w", encoding="ascii") as f:
        f.write(text + "\n")


def one_round(device, tags, x):
    """A report from every tag at `x`; every stream message until each tag's with it."""
    device.write(b"".join(report_frame(tag, x, tag) for tag in TAG_IDS))
    got, waiting = [], set(TAG_IDS)
    while waiting:
        body = json.loads(tags.next(timeout=10)[1])
        got.append(body)
        if body["x"] == x:
            waiting.discard(body["id"])
    return got


def test_marks_follow_the_clock_state_and_ts_never_goes_back(start_gateway, app, device, broker,
                                                             workdir):
    faketime, shim = preloads_or_skip()
    state = os.path.join(workdir, "clock-state")
    offset = os.path.join(workdir, "faketime-offset")
    write(state, "unsynced")
    write(offset, "-3650d")
    tags = Listener(broker.port, TAGS + "+")
    health = Listener(broker.port, HEALTH)
    try:
        gateway = start_gateway(env=dict(
            STREAM, GATEWAY_CLOCK_CHECK="kernel", GATEWAY_HEALTH_INTERVAL_S="5",
            LD_PRELOAD=f"{faketime}:{shim}", CLOCK_STATE_FILE=state,
            FAKETIME_TIMESTAMP_FILE=offset, FAKETIME_NO_CACHE="1",
            FAKETIME_DONT_FAKE_MONOTONIC="1"))
        gateway.wait_ready()
        sync_commands(gateway, app)
        assert any("系统时钟未同步" in line for line in gateway.out()), gateway.out()

        unsynced = [m for k in range(ROUNDS) for m in one_round(device, tags, 100 + k)]
        assert len(unsynced) >= ROUNDS * len(TAG_IDS)
        assert all(m.get("synced") is False for m in unsynced), unsynced
        # The gateway's wall clock is libfaketime's: a decade behind this test's.
        assert unsynced[0]["ts"] < (time.time() - 3600 * 24 * 3000) * 1000, unsynced[0]
        decade_ago_ms = (unsynced[0]["ts"] // 1000 + 3600 * 24 * 3650) * 1000
        body = json.loads(health.until(lambda m: True)[1])
        assert body["synced"] is False and body["clock"]["synced"] is False, body

        # Synchronised: the state says so and the clock is set right (a step forward).
        write(offset, "+0")
        write(state, "synced")
        assert wait_until(lambda: any("系统时钟已同步" in line for line in gateway.out()), 10)
        synced = [m for k in range(ROUNDS) for m in one_round(device, tags, 200 + k)]
        assert all("synced" not in m for m in synced), synced
        assert synced[0]["ts"] >= decade_ago_ms - 60_000, (synced[0], decade_ago_ms)
        body = json.loads(health.until(lambda m: json.loads(m[1]).get("clock", {}).get("synced"))[1])
        assert "synced" not in body, body

        # The wall clock steps 5 s back: no tag's ts goes back with it.
        latest = {m["id"]: m["ts"] for m in synced}
        write(offset, "-5")
        assert wait_until(lambda: any("向后跳变" in line for line in gateway.out()), 10)
        after = [m for k in range(ROUNDS) for m in one_round(device, tags, 300 + k)]
        for m in after:
            assert m["ts"] >= latest[m["id"]], (m, latest[m["id"]])
            latest[m["id"]] = m["ts"]
        assert all("synced" not in m for m in after), after
        body = json.loads(health.until(lambda m: json.loads(m[1]).get("clock_steps", 0) >= 2)[1])
        assert body["clock_steps"] == 2, body  # forward at the synchronisation, then back
    finally:
        health.close()
        tags.close()

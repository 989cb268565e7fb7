"""The metrics file (GATEWAY_METRICS_FILE) through Debian's node_exporter: its textfile collector
on a directory of the test's own serves the gateway's figures, and they are the health
message's of the same moment, field for field; Debian's promtool accepts the file."""

import os
import re
import shutil
import subprocess
import urllib.request

import pytest

from conftest import report_frame, wait_until
from gateway_process import free_port, stop_process
from test_health import HealthWatcher, broken

NODE_EXPORTER = shutil.which("prometheus-node-exporter")
PROMTOOL = shutil.which("promtool")
SAMPLE = re.compile(r"^(positioning_gateway_[a-z_]+)(\{[^}]*\})? (\S+)$")


def samples(text):
    """{'name{labels}': value} of the gateway's samples in an exposition."""
    found = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match:
            # node_exporter serves the labels in an order of its own.
            labels = ",".join(sorted(re.findall(r'[a-z_]+="[^"]*"', match.group(2) or "")))
            found[match.group(1) + (f"{{{labels}}}" if labels else "")] = float(match.group(3))
    return found


def expected_from(health):
    """The samples the health message's fields make."""
    expected = {
        "positioning_gateway_health_timestamp_seconds": health["ts"] / 1000,
        "positioning_gateway_uptime_seconds": health["uptime_s"],
        "positioning_gateway_broker_connected": 1 if health["broker"]["connected_s"] >= 0 else 0,
        "positioning_gateway_broker_connections_total": health["broker"]["connections"],
        "positioning_gateway_broker_losses_total": health["broker"]["losses"],
        "positioning_gateway_serial_reports_total": health["serial"]["reports"],
        "positioning_gateway_serial_crc_errors_total": health["serial"]["crc_errors"],
        "positioning_gateway_serial_dropped_bytes_total": health["serial"]["dropped_bytes"],
        "positioning_gateway_serial_reopens_total": health["serial"]["reopens"],
        "positioning_gateway_requests_answered_total": health["requests"]["answered"],
        "positioning_gateway_requests_refused_total": health["requests"]["refused"],
        "positioning_gateway_requests_oversized_total": health["requests"]["oversized"],
        "positioning_gateway_tags_seen": health["tags"]["seen"],
        "positioning_gateway_tags_present": health["tags"]["present"],
        "positioning_gateway_bindings": health["bindings"],
        "positioning_gateway_resident_memory_bytes": health["rss_kb"] * 1024,
    }
    if health["broker"]["connected_s"] >= 0:
        expected["positioning_gateway_broker_connected_seconds"] = health["broker"]["connected_s"]
    if health["serial"]["last_report_age_ms"] >= 0:
        expected["positioning_gateway_serial_last_report_age_seconds"] = \
            health["serial"]["last_report_age_ms"] / 1000
    for state in ("opening", "streaming", "silent", "lost", "stopped"):
        expected[f'positioning_gateway_serial_state{{state="{state}"}}'] = \
            1 if health["serial"]["state"] == state else 0
    expected["positioning_gateway_serial_cut_frames_total"] = health["serial"]["cut_frames"]
    if "clock" in health:
        expected["positioning_gateway_clock_synced"] = 1 if health["clock"]["synced"] else 0
        expected["positioning_gateway_clock_steps_total"] = health["clock_steps"]
    for tag, link in health.get("links", {}).items():
        expected[f'positioning_gateway_tag_rate_hz{{tag="{tag}"}}'] = link["rate_hz"]
        expected[f'positioning_gateway_tag_gap_max_seconds{{tag="{tag}"}}'] = \
            link["gap_max_ms"] / 1000
        expected[f'positioning_gateway_tag_last_report_age_seconds{{tag="{tag}"}}'] = \
            link["age_ms"] / 1000
    for tag, count in health.get("filter", {}).get("rejected", {}).items():
        expected[f'positioning_gateway_tag_filter_rejected_total{{tag="{tag}"}}'] = count
    if "zone_replay" in health:
        expected["positioning_gateway_zone_events_held"] = health["zone_replay"]["held"]
        expected["positioning_gateway_zone_events_dropped_total"] = \
            health["zone_replay"]["dropped"]
    return expected


@pytest.fixture
def node_exporter(workdir):
    if not NODE_EXPORTER:
        pytest.skip("prometheus-node-exporter is not installed (scripts/lib/packages.sh)")
    directory = os.path.join(workdir, "textfile")
    os.makedirs(directory)
    port = free_port()
    log = open(os.path.join(workdir, "node-exporter.log"), "wb")
    proc = subprocess.Popen([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                             "--collector.disable-defaults", "--collector.textfile",
                             f"--collector.textfile.directory={directory}"],
                            stdout=log, stderr=subprocess.STDOUT)

    def scrape():
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
            return answer.read().decode()

    def answers():
        try:
            scrape()
            return True
        except OSError:
            return False

    assert wait_until(answers, 10), "node_exporter did not answer"
    yield directory, scrape
    stop_process(proc)
    log.close()


def test_node_exporter_serves_the_health_messages_figures(
        node_exporter, broker, device, start_gateway):
    directory, scrape = node_exporter
    path = os.path.join(directory, "positioning_gateway.prom")
    watcher = HealthWatcher(broker.port)
    gateway = start_gateway(env={"GATEWAY_HEALTH_INTERVAL_S": "5",
                                 "GATEWAY_METRICS_FILE": path})
    gateway.wait_ready()
    device.write(broken(report_frame(4, 1, 2)) * 3 + report_frame(1, 100, 200)
                 + report_frame(2, 300, 400))
    # The interval's message: the file was written from its facts just before it went out.
    _, _, health = watcher.next(timeout=10, where=lambda h: h["serial"]["reports"] == 2)
    with open(path) as f:
        text = f.read()
    watcher.close()
    assert oct(os.stat(path).st_mode & 0o777) == "0o644"
    assert not [name for name in os.listdir(directory) if name != "positioning_gateway.prom"]

    in_file = samples(text)
    expected = expected_from(health)
    assert {k: v for k, v in in_file.items() if k in expected} == expected, text
    assert set(in_file) - set(expected) == {
        next(k for k in in_file if k.startswith("positioning_gateway_info{"))}, sorted(in_file)
    assert in_file["positioning_gateway_serial_crc_errors_total"] == 3

    scraped = samples(scrape())
    assert {k: v for k, v in scraped.items() if k in in_file} == in_file
    assert set(in_file) <= set(scraped)

    if not PROMTOOL:
        pytest.skip("promtool (Debian's prometheus) is not installed: the lint is not run")
    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=30)
    assert lint.returncode == 0 and lint.stdout.strip() == "" and lint.stderr.strip() == "", \
        (lint.returncode, lint.stdout, lint.stderr)
    gateway.interrupt()

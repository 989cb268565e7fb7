"""tools/map/fetch_mqtt_client.py, which fetches the map page's MQTT client where npm is not
installed, against a registry of the test's own on loopback: the pinned archive gives its bundle;
an archive that does not match the lock file's integrity, a registry that does not answer within
the time-out, and one that refuses, each end with exit 1 and one line."""

import base64
import hashlib
import http.server
import io
import json
import os
import socket
import subprocess
import sys
import tarfile
import threading

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "map",
                      "fetch_mqtt_client.py")
BUNDLE = b"/* mqtt.min.js */ var mqtt = {};"


def archive():
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        info = tarfile.TarInfo("package/dist/mqtt.min.js")
        info.size = len(BUNDLE)
        tar.addfile(info, io.BytesIO(BUNDLE))
    return data.getvalue()


class Registry(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        if self.path != "/mqtt/-/mqtt-5.17.0.tgz":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def registry():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()


def fetch(tmp_path, registry_url, pinned, timeout=3):
    lock = tmp_path / "package-lock.json"
    integrity = "sha512-" + base64.b64encode(hashlib.sha512(pinned).digest()).decode()
    lock.write_text(json.dumps({"packages": {"node_modules/mqtt": {
        "version": "5.17.0", "integrity": integrity}}}))
    return subprocess.run([sys.executable, SCRIPT, str(lock), str(tmp_path), "--timeout", str(timeout)],
                          env={**os.environ, "npm_config_registry": registry_url},
                          capture_output=True, text=True, timeout=30)


def test_the_pinned_archive_gives_the_bundle(tmp_path, registry):
    Registry.body = archive()
    result = fetch(tmp_path, f"http://127.0.0.1:{registry.server_port}/", Registry.body)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "node_modules" / "mqtt" / "dist" / "mqtt.min.js").read_bytes() == BUNDLE


def test_an_archive_other_than_the_pinned_one_is_refused(tmp_path, registry):
    Registry.body = archive()
    result = fetch(tmp_path, f"http://127.0.0.1:{registry.server_port}/", b"another archive")
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and "does not match the integrity" in result.stderr
    assert not (tmp_path / "node_modules").exists()


def test_a_registry_that_does_not_answer_or_refuses_ends_in_one_line(tmp_path):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)  # takes the connection, never answers
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))  # nothing listens
    try:
        for port, words in ((silent.getsockname()[1], "timed out"),
                            (closed.getsockname()[1], "refused")):
            result = fetch(tmp_path, f"http://127.0.0.1:{port}/", b"x", timeout=1)
            assert result.returncode == 1
            assert result.stderr.count("\n") == 1 and words in result.stderr, result.stderr
    finally:
        silent.close()
        closed.close()

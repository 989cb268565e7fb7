"""Removing the package never breaks the broker: the broker example's copy, which serves the
page from the package's directory, is renamed aside by postrm (mosquitto then starts without
the page's listener) and put back by postinst. The maintainer scripts' own functions, run with
DPKG_ROOT on a directory of the test's own, and a real mosquitto reading that conf.d."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gateway_process import free_port, wait_until  # noqa: E402
from mosquitto_process import accepts, mosquitto_conf, stop_broker  # noqa: E402

SOURCE_DIR = os.environ["GATEWAY_SOURCE_DIR"]


def script_function(script, name):
    """The text of one shell function of a maintainer script."""
    with open(os.path.join(SOURCE_DIR, "packaging", script)) as f:
        text = f.read()
    match = re.search(rf"^{name}\(\) {{\n.*?^}}\n", text, re.M | re.S)
    assert match, f"no {name} in {script}"
    return match.group(0)


def run_function(script, name, root):
    return subprocess.run(["sh", "-ec", script_function(script, name) + name + "\n"],
                          env=dict(os.environ, DPKG_ROOT=root), capture_output=True, text=True,
                          check=True).stdout


def mosquitto_starts(conf_dir):
    """Whether a mosquitto with conf_dir as include_dir starts and accepts."""
    work = tempfile.mkdtemp(prefix="gateway-removal-broker-")
    port = free_port()
    main = os.path.join(work, "mosquitto.conf")
    with open(main, "w") as f:
        f.write(mosquitto_conf(port) + f"include_dir {conf_dir}\n")
    broker = subprocess.Popen(["mosquitto", "-c", main], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    try:
        ended_or_accepting = wait_until(
            lambda: broker.poll() is not None or accepts("127.0.0.1", port), 5)
        return ended_or_accepting and broker.poll() is None
    finally:
        stop_broker(broker)
        shutil.rmtree(work)


def test_removal_renames_the_map_snippet_aside_and_the_broker_still_starts():
    if shutil.which("mosquitto") is None:
        pytest.skip("mosquitto is not installed")
    root = tempfile.mkdtemp(prefix="gateway-removal-")
    try:
        conf_d = os.path.join(root, "etc", "mosquitto", "conf.d")
        os.makedirs(conf_d)
        snippet = os.path.join(conf_d, "positioning-map.conf")
        with open(os.path.join(SOURCE_DIR, "packaging", "mosquitto-positioning-map.conf")) as f:
            example = f.read()
        # The page's listener alone, on a free port: the page's directory is gone.
        port = free_port()
        with open(snippet, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nprotocol websockets\n" +
                    re.search(r"^http_dir .*\n", example, re.M).group(0))
        other = os.path.join(conf_d, "site.conf")
        with open(other, "w") as f:
            f.write("# the site's own, untouched\n")
        assert not mosquitto_starts(conf_d), "the broken snippet should stop mosquitto"

        said = run_function("postrm", "disable_map_snippet", root)
        assert "renamed to" in said, said
        # The guide it points at is one the package installs, with that heading.
        guide = re.search(r"see /usr/share/doc/positioning-gateway/(\S+), (\w+)\)", said)
        assert guide, said
        with open(os.path.join(SOURCE_DIR, guide.group(1))) as f:
            assert re.search(rf"^## {guide.group(2)}$", f.read(), re.M), said
        assert sorted(os.listdir(conf_d)) == ["positioning-map.conf.removed", "site.conf"]
        assert mosquitto_starts(conf_d)
        # Once more (a purge after the removal): nothing left to do.
        assert run_function("postrm", "disable_map_snippet", root) == ""

        said = run_function("postinst", "restore_map_snippet", root)
        assert "is back" in said, said
        assert sorted(os.listdir(conf_d)) == ["positioning-map.conf", "site.conf"]
    finally:
        shutil.rmtree(root)


def test_a_snippet_that_serves_no_page_of_the_package_is_left_alone():
    root = tempfile.mkdtemp(prefix="gateway-removal-")
    try:
        conf_d = os.path.join(root, "etc", "mosquitto", "conf.d")
        os.makedirs(conf_d)
        snippet = os.path.join(conf_d, "positioning-map.conf")
        with open(snippet, "w") as f:
            f.write("listener 9001\nprotocol websockets\nhttp_dir /srv/map\n")
        assert run_function("postrm", "disable_map_snippet", root) == ""
        assert os.listdir(conf_d) == ["positioning-map.conf"]
    finally:
        shutil.rmtree(root)

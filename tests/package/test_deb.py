"""The .deb built from this tree: its files and their modes, its control fields and maintainer
scripts, lintian, its units through systemd-analyze (verify, and the sandbox's exposure) and the
settings template. What they do on a booted system is tests/package/container_test.sh."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gateway_process import free_port  # noqa: E402

DEB_DIR = os.environ["GATEWAY_DEB_DIR"]
SOURCE_DIR = os.environ["GATEWAY_SOURCE_DIR"]
VERSION = os.environ["GATEWAY_PROJECT_VERSION"]
ARCH = os.environ.get("GATEWAY_DEB_ARCHITECTURE") or subprocess.run(
    ["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
DEB = os.path.join(DEB_DIR, f"positioning-gateway_{VERSION}_{ARCH}.deb")
UNIT_DIR = "lib/systemd/system"
UNIT = f"{UNIT_DIR}/positioning-gateway.service"
REBOOT_PATH = f"{UNIT_DIR}/positioning-gateway-reboot.path"
REBOOT_SERVICE = f"{UNIT_DIR}/positioning-gateway-reboot.service"
TEMPLATE = "usr/share/positioning-gateway/gateway.env"
MAP_DIR = "usr/share/positioning-gateway/map"
MAP_FILES = ("index.html", "map.css", "map.js", "mqtt.min.js")
# A build that could not fetch the page's MQTT client (GATEWAY_MAP_PAGE=AUTO, no registry) makes
# a package without the page; scripts/package builds with the page required.
MAP_BUILT = os.environ.get("GATEWAY_MAP_PAGE_BUILT", "1") == "1"
MAP_EXAMPLE = "usr/share/doc/positioning-gateway/examples/mosquitto-positioning-map.conf"
MAP_ACL_EXAMPLE = "usr/share/doc/positioning-gateway/examples/mosquitto-positioning.acl"
SITE_EXAMPLE = "usr/share/doc/positioning-gateway/examples/site.json"
# What systemd-analyze security --offline=yes may rate the gateway's unit at most (0 to 10).
MAX_EXPOSURE = 2.5


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=240, **kwargs)


@pytest.fixture(scope="module")
def extracted():
    root = tempfile.mkdtemp(prefix="gateway-deb-")
    control = os.path.join(root, "DEBIAN")
    assert run("dpkg-deb", "-R", DEB, root).returncode == 0
    yield root, control
    shutil.rmtree(root)


def test_package_file_is_named_by_version_and_architecture():
    assert glob.glob(os.path.join(DEB_DIR, "*.deb")) == [DEB]


def test_contents_owners_and_modes():
    listing = run("dpkg-deb", "-c", DEB, check=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.removeprefix("./")] = (mode, owner)
    expected = {
        "usr/bin/positioning_gateway": "-rwxr-xr-x",
        UNIT: "-rw-r--r--",
        REBOOT_PATH: "-rw-r--r--",
        REBOOT_SERVICE: "-rw-r--r--",
        # The template holds no secrets; the operator's copy in /etc is 0640 (the postinst).
        TEMPLATE: "-rw-r--r--",
        "usr/share/doc/positioning-gateway/copyright": "-rw-r--r--",
        "usr/share/doc/positioning-gateway/changelog.gz": "-rw-r--r--",
        "usr/share/doc/positioning-gateway/README.md": "-rw-r--r--",
        # Every guide of docs/, beside the README as in the repository.
        **{f"usr/share/doc/positioning-gateway/docs/{name}": "-rw-r--r--"
           for name in os.listdir(os.path.join(SOURCE_DIR, "docs")) if name.endswith(".md")},
        "usr/share/lintian/overrides/positioning-gateway": "-rw-r--r--",
        "usr/share/man/man8/positioning_gateway.8.gz": "-rw-r--r--",
        "usr/share/doc/positioning-gateway/NEWS.Debian.gz": "-rw-r--r--",
        MAP_EXAMPLE: "-rw-r--r--",
        MAP_ACL_EXAMPLE: "-rw-r--r--",
        SITE_EXAMPLE: "-rw-r--r--",
        **({f"{MAP_DIR}/{name}": "-rw-r--r--" for name in MAP_FILES} if MAP_BUILT else {}),
    }
    for path, mode in expected.items():
        assert entries.get(path) == (mode, "root/root"), path
    files = {path for path, (mode, _) in entries.items() if not mode.startswith("d")}
    assert files == set(expected)
    # Nothing under /etc: the operator's files there are the maintainer scripts' and the operator's.
    assert not [path for path in entries if path.startswith("etc/")]


def test_control_fields():
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Maintainer"):
        fields[name] = run("dpkg-deb", "-f", DEB, name, check=True).stdout.strip()
    assert fields["Package"] == "positioning-gateway"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == ARCH
    assert fields["Section"] == "net"
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"])
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    # Computed from the binary, plus what the maintainer scripts use; the reboot needs no sudo.
    for package in ("adduser", "procps", "libc6", "libstdc++6", "libpaho-mqttpp3-1", "libpaho-mqtt1.3"):
        assert package in depends, fields["Depends"]
    assert "sudo" not in depends, fields["Depends"]


def test_no_conffiles_and_maintainer_scripts_parse(extracted):
    _, control = extracted
    # The settings file is the maintainer scripts' (never a conffile prompt on upgrade).
    assert not os.path.exists(os.path.join(control, "conffiles"))
    for script in ("preinst", "postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        assert os.stat(path).st_mode & 0o777 == 0o755, script
        assert run("sh", "-n", path).returncode == 0, script
        with open(path) as f:
            text = f.read()
        # Without a running systemd (a chroot, a container) the scripts must not call it.
        if "systemctl" in text or "deb-systemd-invoke" in text:
            assert "[ -d /run/systemd/system ]" in text, script


def test_lintian_reports_no_errors():
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed (scripts/lib/packages.sh: ensure_packaging_packages)")
    result = run("lintian", "--no-tag-display-limit", DEB)
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert not [t for t in tags if t.startswith("E: ")], result.stdout
    assert tags == [], result.stdout


@pytest.fixture(scope="module")
def unit_dir(extracted):
    """The package's units, with only the program's path pointing into the extracted package
    (systemd-analyze checks that ExecStart's program exists and runs on this machine; for a
    foreign architecture, a host program of the same name stands in)."""
    root, _ = extracted
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    program = os.path.join(root, "usr/bin/positioning_gateway")
    if ARCH != run("dpkg", "--print-architecture").stdout.strip():
        program = shutil.which("true")
    directory = tempfile.mkdtemp(prefix="gateway-units-")
    for unit in (UNIT, REBOOT_PATH, REBOOT_SERVICE):
        with open(os.path.join(root, unit)) as f:
            text = f.read()
        if unit == UNIT:
            assert "ExecStart=/usr/bin/positioning_gateway " in text
            text = text.replace("ExecStart=/usr/bin/positioning_gateway ", f"ExecStart={program} ")
            text = text.replace("ExecReload=/usr/bin/positioning_gateway ", f"ExecReload={program} ")
        with open(os.path.join(directory, os.path.basename(unit)), "w") as f:
            f.write(text)
    yield directory
    shutil.rmtree(directory)


def test_every_unit_passes_systemd_analyze_verify(unit_dir, extracted):
    units = sorted(os.path.join(unit_dir, name) for name in os.listdir(unit_dir))
    assert len(units) == 3
    # Documentation= names the package's manual page: verify finds it there.
    root, _ = extracted
    result = run("systemd-analyze", "verify", *units,
                 env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
    assert result.returncode == 0 and result.stderr == "", result.stderr


def test_gateway_unit_exposure_is_at_most_the_goal(unit_dir):
    result = run("systemd-analyze", "security", "--offline=yes",
                 os.path.join(unit_dir, "positioning-gateway.service"))
    match = re.search(r"Overall exposure level for positioning-gateway.service: ([0-9.]+)",
                      result.stdout)
    assert match, result.stdout + result.stderr
    exposure = float(match.group(1))
    print(f"systemd-analyze security --offline=yes: {exposure}")
    left = [line.strip() for line in result.stdout.splitlines() if line.lstrip().startswith("✗")]
    assert exposure <= MAX_EXPOSURE, "\n".join(left)
    # The operator's guide states the rating: it is the one measured here.
    with open(os.path.join(SOURCE_DIR, "docs", "operator.md"), encoding="utf-8") as f:
        stated = re.search(r"rates the unit ([0-9.]+)", f.read())
    assert stated and float(stated.group(1)) == exposure, \
        f"docs/operator.md says {stated and stated.group(1)}, systemd-analyze {exposure}"


def unit_settings(root, unit):
    settings = {}
    with open(os.path.join(root, unit)) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#"):
                settings.setdefault(key, []).append(value)
    return settings


def test_gateway_unit_is_supervised_and_stops_cleanly(extracted):
    root, _ = extracted
    settings = unit_settings(root, UNIT)
    expected = {
        "After": ["network-online.target",
                  "modprobe@usbserial.service modprobe@cdc_acm.service"],
        "Wants": ["network-online.target", "positioning-gateway-reboot.path",
                  "modprobe@usbserial.service modprobe@cdc_acm.service"],
        "Type": ["notify"], "NotifyAccess": ["main"], "WatchdogSec": ["30"],
        "KillSignal": ["SIGINT"], "SuccessExitStatus": ["2 15 129 131"],
        # SIGHUP and reload bring it back; reload checks the settings first.
        "RestartForceExitStatus": ["129 SIGHUP"],
        "ExecReload": ["/usr/bin/positioning_gateway --reload-check /dev/ttyUSB0", "/bin/kill -HUP $MAINPID"],
        "Documentation": ["man:positioning_gateway(8) file:///usr/share/doc/positioning-gateway/README.md"],
        "Restart": ["on-failure"], "RestartPreventExitStatus": ["78"], "LogLevelMax": ["info"],
        "User": ["positioning-gateway"], "SupplementaryGroups": ["dialout"],
        "RuntimeDirectory": ["positioning-gateway"], "StateDirectory": ["positioning-gateway"],
        # The operator's file, optional, after the unit's own values.
        "EnvironmentFile": ["-/etc/positioning-gateway/gateway.env"],
        "NoNewPrivileges": ["yes"], "CapabilityBoundingSet": [""], "ProtectSystem": ["strict"],
        "PrivateUsers": ["yes"],
        "DevicePolicy": ["closed"], "DeviceAllow": ["char-ttyUSB rw", "char-ttyACM rw"],
    }
    for key, value in expected.items():
        assert sorted(settings.get(key, [])) == sorted(value), key
    # A late broker is served within seconds of its arrival: a short wait and a short restart.
    assert 1 <= int(settings["RestartSec"][0]) <= 3
    environment = dict(item.split("=", 1) for item in settings["Environment"])
    assert float(environment["GATEWAY_STARTUP_DELAY_S"]) <= 2
    assert environment["GATEWAY_DEVICE_ID_DIR"] == "/etc/positioning-gateway"
    assert environment["GATEWAY_BINDINGS_FILE"].startswith("/var/lib/positioning-gateway/")
    # The reboot's bound holds across boots: its stamp in the state directory.
    assert environment["GATEWAY_REBOOT_STAMP_FILE"].startswith("/var/lib/positioning-gateway/")
    assert int(environment["GATEWAY_REBOOT_MIN_INTERVAL_S"]) >= 60
    # A memory ceiling that a message behind a 3.1.1 broker can reach only by a restart, well
    # above the gateway's peaks under load (README: Broker connection), the soft one below it.
    mebibytes = {key: int(settings[key][0].removesuffix("M")) for key in ("MemoryHigh", "MemoryMax")}
    assert 64 <= mebibytes["MemoryHigh"] < mebibytes["MemoryMax"] <= 256, mebibytes


def test_reboot_request_goes_from_the_gateway_to_the_path_unit(extracted):
    root, _ = extracted
    gateway = unit_settings(root, UNIT)
    request = dict(item.split("=", 1) for item in gateway["Environment"])[
        "GATEWAY_REBOOT_REQUEST_FILE"]
    # In the gateway's runtime directory, which only it can write to.
    assert os.path.dirname(request) == "/run/" + gateway["RuntimeDirectory"][0]
    path = unit_settings(root, REBOOT_PATH)
    assert path["PathExists"] == [request]
    assert path["Unit"] == ["positioning-gateway-reboot.service"]
    assert path["PartOf"] == ["positioning-gateway.service"]
    service = unit_settings(root, REBOOT_SERVICE)
    assert service["Type"] == ["oneshot"]
    # The request is removed before the reboot is queued, so it is carried out once.
    assert service["ExecStart"] == [f"/bin/rm -f {request}", "/bin/systemctl --no-block reboot"]


def test_settings_template_sets_nothing_and_lists_every_setting(extracted):
    root, _ = extracted
    with open(os.path.join(root, TEMPLATE)) as f:
        template = f.read().splitlines()
    with open(os.path.join(SOURCE_DIR, "packaging/gateway.env")) as f:
        source = f.read().splitlines()
    # The source with each setting commented out: only what the operator uncomments is set.
    assert template == [("#" + line if line.startswith("GATEWAY_") else line) for line in source]
    assert not [line for line in template if line.strip() and not line.startswith("#")]


def test_the_broker_example_serves_the_shipped_map_page(extracted):
    """The example configuration as an operator would use it, on loopback ports, with the access
    rules it suggests: mosquitto starts with it and serves the packaged page, byte for byte."""
    root, _ = extracted
    if shutil.which("mosquitto") is None:
        pytest.skip("mosquitto is not installed")
    if not MAP_BUILT:
        print("skipped: this build has no map page (its MQTT client could not be fetched)")
        pytest.skip("this build has no map page (its MQTT client could not be fetched)")
    with open(os.path.join(root, MAP_EXAMPLE)) as f:
        example = f.read()
    assert "http_dir /usr/share/positioning-gateway/map\n" in example
    work = tempfile.mkdtemp(prefix="gateway-map-broker-")
    mqtt_port, websockets_port = free_port(), free_port()
    passwd, acl = os.path.join(work, "passwd"), os.path.join(work, "acl")
    run("mosquitto_passwd", "-c", "-b", passwd, "map-viewer", "secret", check=True)
    # The access rules the package ships beside the example, as they are.
    with open(os.path.join(root, MAP_ACL_EXAMPLE)) as f:
        rules = f.read()
    assert "user map-viewer\ntopic read positioning/+/tags/+\n" in rules, rules
    with open(acl, "w") as f:
        f.write(rules)
    # Listeners on loopback only, as the example has them.
    assert "listener 1883 127.0.0.1\n" in example and "listener 9001 127.0.0.1\n" in example
    assert not re.search(r"^listener \d+\s*$", example, re.M), "a listener on every address"
    conf = (example.replace("listener 1883 127.0.0.1\n", f"listener {mqtt_port} 127.0.0.1\n")
            .replace("listener 9001 127.0.0.1\n", f"listener {websockets_port} 127.0.0.1\n")
            .replace("/usr/share/positioning-gateway/map", os.path.join(root, MAP_DIR))
            .replace("/etc/mosquitto/passwd", passwd)
            .replace("/etc/mosquitto/positioning.acl", acl))
    if os.geteuid() == 0:
        conf += "user root\n"
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(conf)
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for name in ("", *MAP_FILES):
            for _ in range(50):
                try:
                    with urllib.request.urlopen(
                            f"http://127.0.0.1:{websockets_port}/{name}", timeout=5) as answer:
                        body = answer.read()
                    break
                except OSError:
                    assert broker.poll() is None, broker.stdout.read().decode()
                    time.sleep(0.1)
            else:
                raise AssertionError(f"nothing served at /{name}")
            with open(os.path.join(root, MAP_DIR, name or "index.html"), "rb") as f:
                assert body == f.read(), name
    finally:
        broker.terminate()
        broker.wait(10)
        shutil.rmtree(work)

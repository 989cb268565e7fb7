"""The .deb built from this tree: its files and their modes, its control fields and maintainer
scripts, lintian, the unit through systemd-analyze verify and the sudoers rule through visudo."""

import glob
import os
import re
import shutil
import subprocess
import tempfile

import pytest

DEB_DIR = os.environ["GATEWAY_DEB_DIR"]
SOURCE_DIR = os.environ["GATEWAY_SOURCE_DIR"]
VERSION = os.environ["GATEWAY_PROJECT_VERSION"]
ARCH = os.environ.get("GATEWAY_DEB_ARCHITECTURE") or subprocess.run(
    ["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
DEB = os.path.join(DEB_DIR, f"positioning-gateway_{VERSION}_{ARCH}.deb")
UNIT = "lib/systemd/system/positioning-gateway.service"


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
        "etc/positioning-gateway/gateway.env": "-rw-r-----",
        "etc/sudoers.d/positioning-gateway": "-r--r-----",
        "usr/share/doc/positioning-gateway/copyright": "-rw-r--r--",
        "usr/share/doc/positioning-gateway/changelog.gz": "-rw-r--r--",
        "usr/share/doc/positioning-gateway/README.md": "-rw-r--r--",
    }
    for path, mode in expected.items():
        assert entries.get(path) == (mode, "root/root"), path
    files = {path for path, (mode, _) in entries.items() if not mode.startswith("d")}
    assert files - set(expected) == {"usr/share/lintian/overrides/positioning-gateway"}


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
    # Computed from the binary, plus what the maintainer scripts and the reboot command use.
    for package in ("adduser", "sudo", "libc6", "libstdc++6", "libpaho-mqttpp3-1",
                    "libpaho-mqtt1.3"):
        assert package in depends, fields["Depends"]


def test_conffiles_and_maintainer_scripts(extracted):
    _, control = extracted
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == ["/etc/positioning-gateway/gateway.env",
                                    "/etc/sudoers.d/positioning-gateway"]
    for script in ("postinst", "prerm", "postrm"):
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
    # The one warning left: no manual page; --help and the README document the program.
    assert tags == [f"W: positioning-gateway: no-manual-page [usr/bin/positioning_gateway]"], \
        result.stdout


def test_unit_passes_systemd_analyze_verify(extracted):
    root, _ = extracted
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    # verify checks that ExecStart's program exists and runs on this machine: the unit is
    # checked as packaged, with only the program's path pointing into the extracted package
    # (for a foreign architecture, at a host program of the same name).
    program = os.path.join(root, "usr/bin/positioning_gateway")
    if ARCH != run("dpkg", "--print-architecture").stdout.strip():
        program = shutil.which("true")
    with open(os.path.join(root, UNIT)) as f:
        unit = f.read()
    assert "ExecStart=/usr/bin/positioning_gateway " in unit
    unit_dir = tempfile.mkdtemp(prefix="gateway-unit-")
    try:
        path = os.path.join(unit_dir, "positioning-gateway.service")
        with open(path, "w") as f:
            f.write(unit.replace("ExecStart=/usr/bin/positioning_gateway ", f"ExecStart={program} "))
        result = run("systemd-analyze", "verify", path)
        assert result.returncode == 0 and result.stderr == "", result.stderr
    finally:
        shutil.rmtree(unit_dir)


def test_unit_stops_cleanly_and_is_supervised(extracted):
    root, _ = extracted
    with open(os.path.join(root, UNIT)) as f:
        settings = {}
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#"):
                settings.setdefault(key, []).append(value)
    expected = {
        "After": ["network-online.target"], "Wants": ["network-online.target"],
        "EnvironmentFile": ["/etc/positioning-gateway/gateway.env"],
        "KillSignal": ["SIGINT"], "SuccessExitStatus": ["2 15"], "Restart": ["on-failure"],
        "User": ["positioning-gateway"], "SupplementaryGroups": ["dialout"],
    }
    for key, value in expected.items():
        assert settings.get(key) == value, key
    assert 1 <= int(settings["RestartSec"][0]) <= 10
    # sudo (the reboot command) needs new privileges; these would forbid them.
    for key in ("NoNewPrivileges", "PrivateDevices", "SystemCallFilter", "RestrictNamespaces",
                "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
                "ProtectClock", "ProtectHostname", "RestrictAddressFamilies", "RestrictRealtime",
                "RestrictSUIDSGID", "LockPersonality", "MemoryDenyWriteExecute", "DynamicUser",
                "SystemCallArchitectures"):
        assert key not in settings, key


def test_sudoers_rule_passes_visudo_and_allows_only_reboot(extracted):
    root, _ = extracted
    if shutil.which("visudo") is None:
        pytest.skip("visudo is not installed (package sudo)")
    path = os.path.join(root, "etc/sudoers.d/positioning-gateway")
    result = run("visudo", "-c", "-f", path)
    assert result.returncode == 0, result.stdout + result.stderr
    with open(path) as f:
        rules = [line for line in f if line.strip() and not line.startswith("#")]
    assert rules == ['positioning-gateway ALL=(root) NOPASSWD: /usr/sbin/reboot "", '
                     '/sbin/reboot ""\n']

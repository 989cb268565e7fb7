"""The settings table of docs/operator.md, --help and the packaged settings file list the same
settings, in the same order, with the same defaults; --version gives the project's version."""

import os
import re
import subprocess

SOURCE_DIR = os.environ["GATEWAY_SOURCE_DIR"]
GATEWAY = ([os.environ["GATEWAY_TEST_EMULATOR"]] if os.environ.get("GATEWAY_TEST_EMULATOR")
           else []) + [os.environ["GATEWAY_BIN"]]

# Values the package sets on purpose instead of the default.
PACKAGE_VALUES = {"GATEWAY_DEVICE_ID_DIR": "/etc/positioning-gateway", "GATEWAY_HEALTH_INTERVAL_S": "60",
                  "GATEWAY_WAIT_AT_START": "yes",
                  "GATEWAY_STATUS_TOPIC": "positioning/{id}/status",
                  "GATEWAY_REBOOT_MIN_INTERVAL_S": "600"}


def read(relative):
    with open(os.path.join(SOURCE_DIR, relative), encoding="utf-8") as f:
        return f.read()


def literal(default_text):
    """`value` is that value; words ("empty", "working directory") mean an empty value."""
    match = re.fullmatch(r"`([^`]*)`", default_text)
    return match.group(1) if match else ""


# The settings table lives in the operator's guide; the README links to it.
SETTINGS_TABLE = "docs/operator.md"


def readme_settings():
    rows = re.findall(r"^\| `(GATEWAY_[A-Z0-9_]+)` \| ([^|]+?) \|", read(SETTINGS_TABLE), re.M)
    return [(name, default.strip()) for name, default in rows]


def help_settings():
    out = subprocess.run(GATEWAY + ["--help"], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    return re.findall(r"^  (GATEWAY_[A-Z0-9_]+) \(default: (.*)\)$", out, re.M)


def env_file_settings():
    """(name, value, the comment line above it)"""
    lines = read("packaging/gateway.env").splitlines()
    settings = []
    for k, line in enumerate(lines):
        if line.startswith("GATEWAY_"):
            name, _, value = line.partition("=")
            comment = lines[k - 1] if k > 0 else ""
            settings.append((name, value, comment))
    return settings


def test_readme_and_help_list_the_same_settings_and_defaults():
    readme = readme_settings()
    assert readme, f"no settings table in {SETTINGS_TABLE}"
    assert help_settings() == readme


def test_settings_file_has_every_setting_with_its_default_and_one_comment_line():
    readme = readme_settings()
    env = env_file_settings()
    assert [name for name, _, _ in env] == [name for name, _ in readme]
    for (name, default_text), (_, value, comment) in zip(readme, env):
        assert value == PACKAGE_VALUES.get(name, literal(default_text)), name
        assert comment.startswith("# "), (name, comment)
        shown = literal(default_text) or default_text
        assert f"(default: {shown}" in comment, (name, comment)


def test_version_is_the_projects():
    version = re.search(r"project\(positioning_gateway VERSION ([0-9.]+)", read("CMakeLists.txt"))
    out = subprocess.run(GATEWAY + ["--version"], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    assert out == f"positioning_gateway {version.group(1)}\n"

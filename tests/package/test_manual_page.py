"""The manual page positioning_gateway(8) as the build writes it: it lints clean with mandoc and
groff, renders, and lists every setting of --help with its default, every exit status, and the
options."""

import os
import re
import subprocess

import pytest

PAGE = os.environ["GATEWAY_MANUAL_PAGE"]
GATEWAY = ([os.environ["GATEWAY_TEST_EMULATOR"]] if os.environ.get("GATEWAY_TEST_EMULATOR")
           else []) + [os.environ["GATEWAY_BIN"]]


def rendered():
    return subprocess.run(["man", "-l", "-P", "cat", PAGE], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8"), check=True).stdout


@pytest.mark.parametrize("command", [["mandoc", "-T", "lint", "-W", "all"],
                                     ["groff", "-ww", "-z", "-man"]])
def test_it_lints_clean(command):
    result = subprocess.run(command + [PAGE], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout == "" and result.stderr == "", \
        result.stdout + result.stderr


def test_it_names_every_setting_with_its_default_and_every_exit_status():
    help_text = subprocess.run(GATEWAY + ["--help"], capture_output=True, text=True,
                               check=True).stdout
    settings = re.findall(r"^  (GATEWAY_[A-Z0-9_]+) \(default: (.*)\)$", help_text, re.M)
    statuses = re.findall(r"^  (\d+)  ", help_text, re.M)
    page = re.sub(r"\s+", " ", rendered())
    assert settings and statuses
    for name, default in settings:
        shown = default.replace("`", "")
        assert re.search(rf"{name} .*?Default: {re.escape(shown)}\.", page), name
    for status in statuses:
        assert re.search(rf"EXIT STATUS.* {status} ", page), status
    for option in ("--check", "--help", "--version"):
        assert option in page, option
    for section in ("SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "TOPICS", "SIGNALS",
                    "EXAMPLES"):
        assert section in page, section

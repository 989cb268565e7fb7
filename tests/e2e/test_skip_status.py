"""The CTest tests that run a pytest file report SKIPPED when none of its tests could run here:
tests/support/skip_status.py turns a run of skips only into exit status 77 (their
SKIP_RETURN_CODE), and leaves every other outcome's status as pytest gives it."""

import os
import subprocess
import sys

import pytest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")

PASS = "def test_passes():\n    pass\n"
SKIP = "import pytest\n\ndef test_skips():\n    pytest.skip('no such tool here')\n"
FAIL = "def test_fails():\n    assert False\n"
SKIP_IN_FIXTURE = ("import pytest\n\n@pytest.fixture\ndef tool():\n    pytest.skip('no tool')\n\n"
                   "def test_a(tool):\n    pass\n\ndef test_b(tool):\n    pass\n")


@pytest.mark.parametrize("tests, status", [
    ((SKIP,), 77),
    ((SKIP_IN_FIXTURE,), 77),
    ((PASS, SKIP), 0),   # something ran: passed, with its skips counted by pytest
    ((PASS,), 0),
    ((FAIL, SKIP), 1),   # a failure stays a failure
    ((), 5),             # nothing collected stays pytest's own status
])
def test_only_skips_end_in_the_skip_status(tmp_path, tests, status):
    for number, text in enumerate(tests):
        (tmp_path / f"test_case{number}.py").write_text(text)
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "skip_status",
         str(tmp_path)],
        env={**os.environ, "PYTHONPATH": SUPPORT}, capture_output=True, text=True, timeout=60)
    assert result.returncode == status, result.stdout + result.stderr
    if status == 77:
        assert "SKIPPED: no" in result.stdout, result.stdout

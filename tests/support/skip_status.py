"""A pytest plugin for the CTest tests that run a pytest file (loaded with -p skip_status): when
every test of the run was skipped (nothing passed, nothing failed), the run ends with exit status
77, which those CTest tests take as SKIPPED (SKIP_RETURN_CODE), so that a file that cannot run
here is reported skipped, not passed. The reasons are printed in one line each."""

import pytest

SKIP_STATUS = 77


class _Outcomes:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = []

    def record(self, report):
        if report.skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
            self.skipped.append(reason.removeprefix("Skipped: "))
        elif report.failed:
            self.failed += 1
        elif report.passed and report.when == "call":
            self.passed += 1


_outcomes = _Outcomes()


def pytest_runtest_logreport(report):
    _outcomes.record(report)


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _outcomes.skipped and _outcomes.passed == 0 and _outcomes.failed == 0:
        for reason in dict.fromkeys(_outcomes.skipped):
            print(f"\nSKIPPED: {reason}")
        session.exitstatus = SKIP_STATUS

"""Suite-wide checks."""

import sys

import pytest

from e2e_support import SECRET
from loopback_provider import LoopbackProvider


@pytest.fixture
async def provider():
    """A loopback provider on an ephemeral port, stopped after the test."""
    async with LoopbackProvider() as p:
        yield p


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test whose captured standard output or error holds the provider key
    of the end-to-end runs fails."""
    outcome = yield
    report = outcome.get_result()
    # Each phase checks what it captured itself ("Captured stderr call").
    captured = "".join(text for name, text in report.sections
                       if name.startswith("Captured std") and name.endswith(" " + report.when))
    if report.passed and SECRET in captured:
        report.outcome = "failed"
        report.longrepr = f"the provider key {SECRET!r} appeared in the captured output of {item.nodeid}"


@pytest.fixture
def long_switch_interval():
    """A thread that waits for the interpreter lock gets it only when the
    thread holding it lets go by itself: with the usual 5 ms, the lock may
    change hands between a call's start (after the run's last look at its
    stop mark) and the callable's first line, and a call made before the
    cancellation would show up after it."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(5)
    yield
    sys.setswitchinterval(old)

"""An awaitable method returns at once, whatever its set-up reads: a run
whose session, system prompt or context is large does its set-up (the
prompt, the session's checks, the first request's messages and body) on
the package's own threads, not in the host's call, so the host's loop goes
on meanwhile.

Not timed against a fixed figure: the call's own span is compared with the
span of the whole run, measured in the same run (a run's set-up of 10 MB
takes a good part of the run, and the call a tiny part of it)."""

import asyncio
import json
import time

import pytest

from e2e_support import BOUND, agent, connected, literal
from loopback_provider import LoopbackProvider, Reply

BIG = 10 << 20


def big_session(obj):
    session = json.loads(obj.export_session())
    session["turns"] = [{"input": "x" * BIG, "model_response": "Noted."}]
    obj.import_session(json.dumps(session))


CASES = {
    "session": lambda provider: _with(connected(provider, agent()), big_session),
    "system prompt": lambda provider: connected(provider, agent(prompt=literal("y" * BIG))),
    "context": lambda provider: _with(connected(provider, agent()),
                                      lambda obj: obj.set_context(json.dumps({"notes": "z" * BIG}))),
}


def _with(obj, change):
    change(obj)
    return obj


@pytest.mark.parametrize("case", list(CASES))
async def test_a_run_returns_at_once_whatever_its_set_up_reads(case):
    async with LoopbackProvider() as provider:
        provider.responder = lambda record: Reply.chat("Done.")
        obj = CASES[case](provider)
        started = time.perf_counter()
        future = obj.run("hello", None)
        call = time.perf_counter() - started
        session = await asyncio.wait_for(future, BOUND)
        whole = time.perf_counter() - started
        assert json.loads(session)["turns"][-1]["model_response"] == "Done."
        # Before, the call did the set-up itself: more than half the run.
        assert call < 0.1 * whole, f"the call took {call * 1e3:.1f} ms of a run of {whole * 1e3:.1f} ms"

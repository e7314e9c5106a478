"""Runs cancelled at chosen kinds of points, many times over: before the
request (in the run_start or llm_start middleware), mid-stream (the provider
holding the rest, or the whole answer there at once and the run reading it),
inside a tool, in the pause before an empty answer is asked again, or at a
random moment. Eight objects with tool, intent, partial and middleware
callables go through the runs side by side, one run at a time each.

For every cancelled run: its awaitable raises CancelledError; once it let go
of its object, the session is exactly what it was when the cancellation was
delivered (the export taken right then), so no turn of a run that had not
started its turn lands in it, nor anything else the run would have written;
at most the one host call already on its way starts after the cancellation.
No "error" event fires anywhere, nothing is reported as unraisable and no
coroutine of an async callable is left unawaited (its RuntimeWarning is an
error here). At the
end every object runs to completion, its export reads back as itself, and the
process's threads, descriptors and memory are back at rest.

The number of runs: ORVALIN_STRESS_CANCEL_RUNS (2,000 by default, to keep
./test.sh short; 10,000 for the full test, by hand:
  ORVALIN_STRESS_CANCEL_RUNS=10000 .venv/bin/python -m pytest -q \\
      tests/python/test_stress_cancel_points.py).

Not a timed test: the bounds only guard against hangs."""

import asyncio
import json
import os
import random
import sys
import threading

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply, until

RUNS = int(os.environ.get("ORVALIN_STRESS_CANCEL_RUNS", "2000"))
OBJECTS = 8
WARM_UP = 25  # runs per object before the resting figures are taken
POINTS = ("run_start", "llm_start", "held_stream", "stream_ahead", "tool", "empty_pause", "random")
# A bound against hangs only.
BOUND = 60
# What memory may have grown by over the whole test (allocator caches and
# the like); a leak of a few hundred bytes per run shows beyond it at the
# full count.
MEMORY_SLACK = 24 << 20

CALL = "[tool_call: search]\nq: x\n[/tool_call]"


def agent(index):
    config = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                                 "prompt": {"type": "literal", "value": f"Agent {index}."}}}]
    return json.dumps({"name": "worker", "modelConfig": config,
                       "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}]})


def run_input(body):
    """The input of the run a request belongs to: its last user message that
    is a run's input ("run <object> <n> <point> <k>")."""
    for m in reversed(body["messages"]):
        if m["role"] == "user" and isinstance(m["content"], str) and m["content"].startswith("run "):
            return m["content"]
    raise AssertionError(f"no run input in {body['messages']}")


def answer(record):
    body = record["body"]
    _, _, _, point, k = run_input(body).split(" ")
    k = int(k)
    last = body["messages"][-1]["content"]
    if isinstance(last, str) and last.startswith("[result]"):
        return Reply.chat("Found ", "it.")
    if point == "held_stream":
        return Reply.chat(*[f"p{j} " for j in range(8)], hold_after=k)
    if point == "stream_ahead":
        return Reply.chat(*[f"p{j} " for j in range(200)])
    if point == "empty_pause":
        return Reply.chat("")
    if point in ("tool", "random", "finish"):
        return Reply.chat("Looking. ", CALL[:12], CALL[12:])
    return Reply.chat("Fine.")


class Run:
    """One run: its point, its future, what it saw after its cancellation."""

    def __init__(self, point, k, delay=0.0):
        self.point = point
        self.k = k
        self.delay = delay  # from the first partial to the cancellation
        self.future = None
        self.partials = 0
        self.cancelled = False  # set once the cancellation was delivered
        self.snapshot = None    # the export at that moment
        self.late = []          # host calls begun after it
        self.lock = threading.Lock()
        self.delivered = threading.Event()

    def host_call(self, what):
        with self.lock:
            if self.cancelled:
                self.late.append(what)


class Subject:
    """One object and its callables, which act on its current run."""

    def __init__(self, index, loop, errors):
        self.index = index
        self.loop = loop
        self.obj = OrvalinNative(agent(index))
        self.current = None
        obj = self.obj

        def cancel(run):
            run.future.cancel()

        def tool(args):
            run = self.current
            run.host_call("tool")
            if run.point == "tool":
                # Still inside when the cancellation arrives.
                loop.call_soon_threadsafe(cancel, run)
                run.delivered.wait(BOUND)
            return json.dumps("hit")

        async def intent(kind, payload, name):
            self.current.host_call("intent " + kind)

        def partial(kind, payload, name):
            run = self.current
            run.host_call("partial")
            run.partials += 1
            if run.point == "held_stream" and run.partials == 1:
                loop.call_soon_threadsafe(loop.call_later, run.delay, cancel, run)
            elif run.point == "stream_ahead" and run.partials == 1:
                # The rest of the answer is there already: the run reads on
                # without a wait once this returns.
                loop.call_soon_threadsafe(cancel, run)
                run.delivered.wait(BOUND)

        async def middleware(text):
            run = self.current
            kind = json.loads(text)["type"]
            run.host_call("event " + kind)
            if kind == "error":
                errors.append(text)
            if kind == run.point:
                run.future.cancel()
            elif kind == "llm_end" and run.point == "empty_pause":
                loop.call_later(random.random() * 0.003, cancel, run)

        obj.register_tool("search", tool)
        obj.on_intent(intent)
        obj.on_intent_partial(partial)
        obj.on_middleware_event(middleware)

    async def one_run(self, n, point, rng, span):
        # The provider holds the stream after k pieces.
        run = Run(point, rng.randint(1, 5), rng.random() * 0.003)
        k = run.k
        self.current = run
        obj = self.obj

        def delivered(future):
            # Right after the callback that hands the cancellation on.
            if future.cancelled():
                run.snapshot = obj.export_session()
                with run.lock:
                    run.cancelled = True
            run.delivered.set()

        run.future = obj.run(f"run {self.index} {n} {point} {k}", None)
        run.future.add_done_callback(delivered)
        if point == "random":
            self.loop.call_later(rng.random() * span, run.future.cancel)
        try:
            result = await asyncio.wait_for(run.future, BOUND)
        except asyncio.CancelledError:
            result = None
        # Queued behind the run: returns once it let go of the object.
        await asyncio.wait_for(obj.process_intents(), BOUND)
        where = (self.index, n, point, k)
        if run.future.cancelled():
            assert run.snapshot is not None, where
            assert obj.export_session() == run.snapshot, where
            assert len(run.late) <= 1, (where, run.late)
        else:
            # Only a run cancelled at a random moment may finish first.
            assert point == "random", (where, result)
            assert json.loads(result)["turns"][-1]["model_response"] == "Found it.", where
        obj.clear_session()
        return run.future.cancelled()


def native_threads():
    return len(os.listdir("/proc/self/task"))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(repr(u.exc_value)))
    return seen


# A coroutine of an async callable left unawaited by a cancelled run warns
# when it is collected: as an error, that reaches the unraisable hook and
# fails the test.
@pytest.mark.filterwarnings("error::RuntimeWarning")
async def test_runs_cancelled_at_every_kind_of_point(unraisable):
    seed = random.randrange(1 << 30)
    loop = asyncio.get_running_loop()
    errors = []
    async with LoopbackProvider(responder=answer) as provider:
        subjects = [Subject(i, loop, errors) for i in range(OBJECTS)]
        for s in subjects:
            s.obj.set_openai_driver("k", provider.base_url)

        # How long a whole run with a tool call takes: the span of the
        # random moments.
        subjects[0].current = Run("finish", 1)
        started = loop.time()
        run = subjects[0].obj.run("run 0 -1 finish 1", None)
        await asyncio.wait_for(run, BOUND)
        span = loop.time() - started
        subjects[0].obj.clear_session()

        async def go(subject, first, count, rng):
            cancelled = 0
            for n in range(first, first + count):
                cancelled += await subject.one_run(n, rng.choice(POINTS), rng, span)
                # The provider's record of each request is the test's, not
                # the process's, memory.
                provider.requests.clear()
            return cancelled

        rngs = [random.Random(seed + i) for i in range(OBJECTS)]
        await asyncio.gather(*(go(s, 0, WARM_UP, r) for s, r in zip(subjects, rngs)))
        threads, fds, memory = native_threads(), descriptors(), resident_bytes()

        per_object = max(1, RUNS // OBJECTS - WARM_UP)
        counts = await asyncio.gather(*(go(s, WARM_UP, per_object, r) for s, r in zip(subjects, rngs)))
        assert sum(counts) > per_object * OBJECTS // 2, f"seed {seed}: {counts}"

        # Every object runs to its end, and its export reads back.
        for s in subjects:
            s.current = Run("finish", 1)
            text = await asyncio.wait_for(s.obj.run(f"run {s.index} last finish 1", None), BOUND)
            assert json.loads(text)["turns"][-1]["model_response"] == "Found it.", f"seed {seed}"
            s.obj.import_session(text)
            assert s.obj.export_session() == text, f"seed {seed}"
    assert errors == [], f"seed {seed}"
    assert unraisable == [], f"seed {seed}"

    # Back at rest (the bounds only guard against hangs: pools shrink when
    # idle, connections close).
    await until(lambda: native_threads() <= threads, BOUND)
    await until(lambda: descriptors() <= fds, BOUND)
    assert resident_bytes() - memory < MEMORY_SLACK, (seed, resident_bytes() - memory)

"""Many runs cancelled at random moments: 200 objects with tool, intent,
partial and middleware callables run together round after round, each run
cancelled at a random time (or left to finish), while a Python thread
streams host text into one of them with `write_chunk`. Nothing may hang,
fail, fire an error or leave a coroutine unawaited, a cancelled run goes no further than the request
already on its way, and a last round on the same objects completes in full.

Not a timed test: the bounds only guard against hangs."""

import asyncio
import contextvars
import json
import random
import sys
import threading
import time

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply

OBJECTS = 200
CANCEL_ROUNDS = 3
# A bound against hangs only.
BOUND = 60


def agent(index):
    # The index in the prompt tells the provider whose request it reads.
    config = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                                 "prompt": {"type": "literal", "value": f"Agent {index}."}}}]
    return json.dumps({"name": "worker", "modelConfig": config,
                       "tools": [{"name": "step", "params": {"q": {"type": "string"}}, "returns": None}]})


def call(q):
    return f"[tool_call: step]\nq: {q}\n[/tool_call]"


# The run whose task calls an intent or middleware callable: set before each
# `run`, whose captured context those awaitables run in.
current_run = contextvars.ContextVar("current_run", default=None)


class Log:
    """What happened, in order, as (what, run) pairs, a run being (object
    index, run input); appended from the loop thread and native threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def add(self, what, run):
        with self.lock:
            self.entries.append((what, run))


def owner(body):
    """(object index, run input) of a chat request: the index from the system
    prompt, the run from the last user message that is a run's input."""
    messages = body["messages"]
    index = int(messages[0]["content"].split("Agent ", 1)[1].split(".", 1)[0])
    for m in reversed(messages):
        if m["role"] == "user" and isinstance(m["content"], str) and m["content"].startswith("run "):
            return index, m["content"]
    raise AssertionError(f"no run input in {messages}")


def conversation(log):
    """Three model calls per run, each streamed in several pieces: a call of
    step "a", after its result a call of step "b", after that the answer."""

    def reply(body):
        log.add("request", owner(body))
        last = body["messages"][-1]["content"]
        if "b!" in last:
            return Reply.chat("all ", "steps ", "done")
        text = call("b") if "a!" in last else call("a")
        return Reply.chat(*[text[i:i + 7] for i in range(0, len(text), 7)])

    return reply


def register(obj, log):
    """Callables that answer the steps and log what they see. Tools and
    partials are plain calls on native threads, outside the run's context:
    they are counted, not placed."""
    counts = {"tool": 0, "partial": 0}

    def tool(args):
        counts["tool"] += 1
        return json.dumps(json.loads(args)["q"] + "!")

    async def intent(kind, payload, name):
        log.add("intent " + kind, current_run.get())
        await asyncio.sleep(0)

    def partial(kind, payload, name):
        counts["partial"] += 1

    async def middleware(event):
        log.add("event " + json.loads(event)["type"], current_run.get())

    obj.register_tool("step", tool)
    obj.on_intent(intent)
    obj.on_intent_partial(partial)
    obj.on_middleware_event(middleware)
    return counts


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(repr(u.exc_value)))
    return seen


async def run_round(objects, log, name, cancel_at):
    """One run per object, object i's cancelled `cancel_at[i]` seconds after
    the start (None: never); then, for every object, a `process_intents` call
    that queues behind the run's task and so returns once that task let go
    of the object (a cancelled future returns at once, its task later).
    Returns the runs' outcomes and the indices of the cancelled ones."""
    loop = asyncio.get_running_loop()
    futures, runs = [], []
    for i, obj in enumerate(objects):
        runs.append((i, f"run {name} {i}"))
        token = current_run.set(runs[i])
        futures.append(obj.run(runs[i][1], None))
        current_run.reset(token)
    cancelled = set()

    def cancel(i):
        if futures[i].cancel():
            cancelled.add(i)
            # Logged by a done-callback, which runs right after the one that
            # hands the cancellation to the native task.
            futures[i].add_done_callback(lambda _: log.add("cancel", runs[i]))

    for i, delay in enumerate(cancel_at):
        if delay is not None:
            loop.call_later(delay, cancel, i)
    outcomes = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), BOUND)
    await asyncio.wait_for(asyncio.gather(*(o.process_intents() for o in objects)), BOUND)
    return outcomes, cancelled


def completed(session, run_input):
    """Whether the session ends with the whole conversation of `run_input`:
    its turn, two results turns, the answer."""
    turns = json.loads(session)["turns"]
    return ([t["input"] for t in turns[-3:]][0] == run_input
            and all(t["input"].startswith("[result]") for t in turns[-2:])
            and turns[-1]["model_response"] == "all steps done")


def streamer(obj, stop, written):
    """Host text into one object until told to stop."""
    while not stop.is_set():
        obj.write_chunk("host text ")
        written.append(1)
        time.sleep(0.0005)


def after_cancellation(entries, run):
    """What the log holds of `run` after its cancellation."""
    mine = [what for what, who in entries if who == run]
    return mine[mine.index("cancel") + 1:]


# A coroutine of an async callable left unawaited by a cancelled run warns
# when it is collected: as an error, that reaches the unraisable hook and
# fails the test.
@pytest.mark.filterwarnings("error::RuntimeWarning")
async def test_runs_cancelled_at_random_times_leave_every_object_able_to_run(unraisable):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    log = Log()
    async with LoopbackProvider() as provider:
        provider.chats.extend([conversation(log)] * (OBJECTS * 3 * (CANCEL_ROUNDS + 2)))
        objects, counts = [], []
        for i in range(OBJECTS):
            obj = OrvalinNative(agent(i))
            obj.set_openai_driver("k", provider.base_url)
            counts.append(register(obj, log))
            objects.append(obj)

        # An uncancelled round: its length spans the cancellation times.
        started = time.monotonic()
        outcomes, _ = await run_round(objects, log, "warm", [None] * OBJECTS)
        span = time.monotonic() - started
        assert all(isinstance(o, str) for o in outcomes), outcomes

        stop, written = threading.Event(), []
        thread = threading.Thread(target=streamer, args=(objects[0], stop, written), daemon=True)
        thread.start()
        cancelled_runs, finished = [], 0
        for r in range(CANCEL_ROUNDS):
            # Spread evenly over the span and a little past it, in a random
            # order: some runs are cancelled before they start, some finish.
            slots = [span * 1.2 * k / OBJECTS for k in range(OBJECTS)]
            rng.shuffle(slots)
            outcomes, cancelled = await run_round(objects, log, f"r{r}", slots)
            for i, o in enumerate(outcomes):
                where = f"seed {seed}, round {r}, object {i}"
                if i in cancelled:
                    assert isinstance(o, asyncio.CancelledError), (where, o)
                    cancelled_runs.append((i, f"run r{r} {i}"))
                else:
                    assert isinstance(o, str), (where, o)
                    if i:  # object 0's answers also hold what the host wrote
                        assert completed(o, f"run r{r} {i}"), where
                    finished += 1
        stop.set()
        await asyncio.get_running_loop().run_in_executor(None, thread.join, BOUND)
        assert not thread.is_alive(), "write_chunk never returned"
        assert written
        assert finished and cancelled_runs, f"seed {seed}: {finished} finished, {len(cancelled_runs)} cancelled"

        # The same objects once more, nothing cancelled.
        outcomes, _ = await run_round(objects, log, "last", [None] * OBJECTS)
        for i, o in enumerate(outcomes):
            assert isinstance(o, str), (f"seed {seed}, object {i}", o)
            if i:
                assert completed(o, f"run last {i}"), f"seed {seed}, object {i}"

    with log.lock:
        entries = list(log.entries)
    # Once its task was told, a cancelled run makes at most the one request
    # already on its way, and calls no intent callable after it: its answer
    # is not acted on. (What it had received before goes on until the task
    # next suspends, which is where the cancellation takes it.)
    for run in cancelled_runs:
        later = after_cancellation(entries, run)
        where = (f"seed {seed}", run, [what for what, who in entries if who == run])
        assert later.count("request") <= 1, where
        if "request" in later:
            assert not [k for k in later[later.index("request"):] if k.startswith("intent ")], where
    # No error anywhere, and every tool and partial callable kept working.
    assert not [what for what, _ in entries if "error" in what], f"seed {seed}"
    assert all(c["tool"] >= 4 and c["partial"] for c in counts)
    assert unraisable == []

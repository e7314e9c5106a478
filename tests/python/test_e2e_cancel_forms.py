"""Cancelling an awaitable of the package is final from the moment the host
has its cancellation, whichever way the host cancels it: no callable of the
host is entered after that (a call already under way finishes), no request
is sent and nothing more is written to the session.

The ways of cancelling: `task.cancel()` on a task awaiting the awaitable,
`fut.cancel()` on the returned future itself and then `await fut` (which
raises at once, before the loop runs any done-callback), `asyncio.wait_for`
and `asyncio.timeout` running out, a cancelled `asyncio.gather` and
`TaskGroup`, `loop.call_soon_threadsafe(task.cancel)` from another thread,
and the run's loop closed under it by `asyncio.run` ending.

The interpreter's switch interval is raised to 5 s meanwhile: a thread that
waits for the interpreter lock then gets it only when the thread holding it
lets go of it by itself, so a callable recorded as entered after the host
had its cancellation was also called after it, not merely slow to show.

Not timed: the bounds only guard against hangs."""

import asyncio
import json
import random
import sys
import threading
import time

import pytest

from e2e_support import BOUND, literal, model_config
from loopback_provider import LoopbackProvider, Reply, long_answer
from orvalin_sdk._orvalin_sdk import OrvalinNative

TWO_CALLS = "[tool_call: search]\nq: a\n[/tool_call]\n[tool_call: search]\nq: b\n[/tool_call]"
FLOW_CALL = "[workflow_call: flow]\n[/workflow_call]"
HELPER_CALL = "[helper_call: planner]\ninput: a trip\n[/helper]"
DEFINITION = json.dumps({
    "name": "main", "modelConfig": model_config(prompt="Route.", embedding={"type": "openai", "modelName": "e"}),
    "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None},
              {"name": "work", "params": {}, "returns": None},
              {"name": "later", "params": {}, "returns": None}],
    "workflows": [{"flowName": "flow", "returns": None, "body": [
        {"type": "functionCall", "value": "work", "args": []},
        {"type": "functionCall", "value": "later", "args": []}]}],
    "helpers": [{"name": "planner", "modelConfig": model_config(prompt=literal("Plan."))}],
})


# The interpreter lock changes hands only when its holder lets go
# (conftest.py).
pytestmark = pytest.mark.usefixtures("long_switch_interval")


def held_embedding(host):
    """An embeddings answer held back until the provider is released; its
    request arriving (not host code) is the trigger."""
    def reply(parsed):
        host.signal("request")
        body = json.dumps({"data": [{"index": 0, "embedding": [0.5]}, {"index": 1, "embedding": [0.5]}]}).encode()
        return Reply(content_type="application/json", pieces=[None, body])
    return reply


class Host:
    """The host's callables, all registered. Each notes its entries; the
    `at`-th entry of the kind `trigger` signals the host's loop (`fire`),
    and every entry after the host noted its cancellation is late."""

    def __init__(self, obj, provider, trigger, at=1):
        self.trigger, self.at = trigger, at
        # The agent's and the helper's requests so far, other objects'
        # included.
        self.requests_before = len(agent_requests(provider))
        self.helper_requests_before = len(helper_requests(provider))
        self.sub_starts_returned = 0
        self.loop = None
        self.fire = None
        self.cancelled = False
        self.late = []
        self.counts = {}
        self.snapshot = None

        def partial(kind, payload, name):
            self.enter("partial")
            time.sleep(0.003)

        async def middleware(text):
            self.enter(json.loads(text)["type"])
            await asyncio.sleep(0.01)

        async def intent(kind, payload, name):
            self.enter("intent")
            await asyncio.sleep(0.01)

        async def sub_start(name, session):
            self.enter("sub_engine_start")
            await asyncio.sleep(0.01)
            self.sub_starts_returned += 1

        async def sub_complete(name, session):
            self.enter("sub_engine_complete")

        def tool(name):
            def call(args):
                self.enter(name)
                time.sleep(0.02)
                return '"found"'
            return call

        obj.on_intent_partial(partial)
        obj.on_middleware_event(middleware)
        obj.on_intent(intent)
        obj.on_sub_engine_start(sub_start)
        obj.on_sub_engine_complete(sub_complete)
        for name in ("search", "work", "later"):
            obj.register_tool(name, tool(name))

    def enter(self, kind):
        if self.cancelled:
            self.late.append(kind)
        self.signal(kind)

    def signal(self, kind):
        self.counts[kind] = self.counts.get(kind, 0) + 1
        if kind == self.trigger and self.counts[kind] == self.at and self.fire is not None:
            try:
                self.loop.call_soon_threadsafe(self.fire.set)
            except RuntimeError:
                pass  # the loop is closed already

    def has_cancellation(self, obj):
        """Called the moment the host has its cancellation: from now on
        nothing may be entered, sent or written."""
        self.cancelled = True
        self.snapshot = (self.requests_entered(), self.sub_starts_returned, obj.export_session())

    def requests_entered(self):
        """The agent's requests that the host code entered so far allows:
        the run's first request follows its "llm_start" event, every later
        one the "llm_end" event of the turn before it."""
        return self.counts.get("llm_start", 0) + self.counts.get("llm_end", 0)

    def check_nothing_after(self, obj, provider, where):
        """No callable entered, no request sent and nothing written since
        the host had its cancellation. The provider may read a request sent
        before the cancellation only after it (the host held the loop): the
        agent's requests are bounded instead by the host code the run
        enters before each (`requests_entered`), and its helper's by the
        "sub_engine_start" calls that had returned: the helper sends its
        request only after that."""
        assert self.late == [], (where, self.late)
        allowed, helper_allowed, session = self.snapshot
        assert len(agent_requests(provider)) - self.requests_before <= allowed, where
        assert len(helper_requests(provider)) - self.helper_requests_before <= helper_allowed, where
        assert obj.export_session() == session, where


def agent_requests(provider):
    return [r for r in provider.chat_requests() if r["body"]["messages"][0]["content"].startswith("Route.")]


def helper_requests(provider):
    return [r for r in provider.chat_requests() if r["body"]["messages"][0]["content"].startswith("Plan.")]


# -- The ways of cancelling ---------------------------------------------------------------
#
# Each starts the awaitable, cancels it when the host is signalled (or the
# time measured for it has run out), notes the cancellation the moment the
# host has it, and then keeps the loop busy for 20 ms, as a host that logs
# the cancellation does. Each returns whether the awaitable was cancelled
# (it may have finished first).


async def first_of(fire, awaitable):
    signal = asyncio.ensure_future(fire.wait())
    await asyncio.wait({signal, awaitable}, return_when=asyncio.FIRST_COMPLETED)
    signal.cancel()


async def awaiting(fut):
    return await fut


def busy_host():
    time.sleep(0.02)


async def cancelled_by(awaitable, note, raised=asyncio.CancelledError):
    """Awaits `awaitable`; when it raises `raised`, notes the cancellation at
    once and keeps the host busy. Whether it was cancelled."""
    try:
        await awaitable
        return False
    except raised:
        note()
        busy_host()
        return True


async def by_task_cancel(start, host, note, _):
    task = asyncio.ensure_future(awaiting(start()))
    await first_of(host.fire, task)
    task.cancel()
    return await cancelled_by(task, note)


async def by_future_cancel(start, host, note, _):
    fut = start()
    await first_of(host.fire, fut)
    fut.cancel()
    return await cancelled_by(fut, note)


async def by_wait_for(start, host, note, span):
    return await cancelled_by(asyncio.wait_for(start(), span), note, asyncio.TimeoutError)


async def by_timeout(start, host, note, _):
    fut = start()

    async def expire(scope):
        await host.fire.wait()
        scope.reschedule(asyncio.get_running_loop().time())

    async def within_timeout():
        async with asyncio.timeout(None) as scope:
            expiry = asyncio.ensure_future(expire(scope))
            await fut
        expiry.cancel()

    return await cancelled_by(within_timeout(), note, TimeoutError)


async def by_gather(start, host, note, _):
    gathered = asyncio.gather(start())
    await first_of(host.fire, gathered)
    gathered.cancel()
    return await cancelled_by(gathered, note)


async def by_task_group(start, host, note, _):
    async def group():
        async with asyncio.TaskGroup() as tg:
            tg.create_task(awaiting(start()))

    outer = asyncio.ensure_future(group())
    await first_of(host.fire, outer)
    outer.cancel()
    return await cancelled_by(outer, note)


async def by_other_thread(start, host, note, _):
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(awaiting(start()))
    await first_of(host.fire, task)
    threading.Thread(target=loop.call_soon_threadsafe, args=(task.cancel,)).start()
    return await cancelled_by(task, note)


async def by_closing_the_loop(start, host, note, _):
    """The awaitable runs on a loop of its own thread, awaited by a task;
    once signalled, `asyncio.run` ends, which cancels the task and closes
    that loop."""
    outcome = {}

    async def main():
        host.loop, host.fire = asyncio.get_running_loop(), asyncio.Event()
        task = asyncio.ensure_future(awaiting(start()))
        await first_of(host.fire, task)
        outcome["finished"] = task.done()

    def thread():
        asyncio.run(main())
        if not outcome["finished"]:
            note()
            busy_host()

    await asyncio.get_running_loop().run_in_executor(None, thread)
    return not outcome["finished"]


FORMS = {
    "task.cancel": by_task_cancel,
    "fut.cancel": by_future_cancel,
    "wait_for": by_wait_for,
    "timeout": by_timeout,
    "gather": by_gather,
    "TaskGroup": by_task_group,
    "other thread": by_other_thread,
    "loop closed": by_closing_the_loop,
}
NEEDS_311 = {"timeout", "TaskGroup"}

# The host code a cancellation meets: the kind whose entry signals the
# host, at which entry, the awaitable, and the model's answer.
KINDS = {
    "tool": ("search", 1, "run", TWO_CALLS),
    "workflow tool": ("work", 1, "run", FLOW_CALL),
    "intent": ("intent", 1, "run", TWO_CALLS),
    "partial": ("partial", 1, "run", TWO_CALLS),
    "middleware": ("llm_end", 1, "run", TWO_CALLS),
    "sub-engine": ("sub_engine_start", 1, "run", HELPER_CALL),
    "process_intents": ("search", 1, "process_intents", TWO_CALLS),
    "embed": ("request", 1, "embed", None),
    "embed_batch": ("request", 1, "embed_batch", None),
}


def answers(kind_tail):
    def answer(record):
        body = record["body"]
        if body["messages"][0]["content"].startswith("Plan."):
            return Reply.chat("A plan.")
        if body["messages"][-1]["content"].startswith("[result]"):
            return Reply.chat("Done.")
        return long_answer(256 << 10, 16 << 10, kind_tail)
    return answer


def starter(obj, method, text):
    if method == "run":
        return lambda: obj.run(text, None)
    if method == "process_intents":
        return obj.process_intents
    if method == "embed":
        return lambda: obj.embed(text)
    return lambda: obj.embed_batch([text, text])


async def cancel_once(provider, form, kind, span):
    """One cancellation of `kind`'s awaitable by `form`; returns the host and
    whether it was cancelled."""
    trigger, at, method, tail = KINDS[kind]
    obj = OrvalinNative(DEFINITION)
    obj.set_openai_driver("k", provider.base_url)
    host = Host(obj, provider, trigger, at)
    host.loop, host.fire = asyncio.get_running_loop(), asyncio.Event()
    provider.responder = answers(tail)
    provider.released.clear()
    if method.startswith("embed"):
        provider.embeddings.append(held_embedding(host))
    if method == "process_intents":
        obj.write_chunk(TWO_CALLS)
        obj.end_stream()
    cancelled = await asyncio.wait_for(
        FORMS[form](starter(obj, method, "go"), host, lambda: host.has_cancellation(obj), span), BOUND)
    # What the run would do late, it does within this time (late calls were
    # seen 70 to 125 ms after the cancellation).
    await asyncio.sleep(0.3)
    provider.release()
    await asyncio.sleep(0.05)
    if cancelled:
        host.check_nothing_after(obj, provider, (form, kind))
    return host, cancelled


async def time_to_trigger(provider, kind):
    """How long a run of `kind` takes to its signal, when not cancelled."""
    trigger, at, method, tail = KINDS[kind]
    obj = OrvalinNative(DEFINITION)
    obj.set_openai_driver("k", provider.base_url)
    host = Host(obj, provider, trigger, at)
    loop = asyncio.get_running_loop()
    host.loop, host.fire = loop, asyncio.Event()
    provider.responder = answers(tail)
    if method.startswith("embed"):
        provider.embeddings.append(held_embedding(host))
    if method == "process_intents":
        obj.write_chunk(TWO_CALLS)
        obj.end_stream()
    started = loop.time()
    fut = starter(obj, method, "warm")()
    await asyncio.wait_for(host.fire.wait(), BOUND)
    span = loop.time() - started
    provider.release()
    await asyncio.wait_for(fut, BOUND)
    provider.released.clear()
    return span


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("form", list(FORMS))
async def test_no_host_code_request_or_session_write_after_the_host_has_its_cancellation(form, kind):
    if form in NEEDS_311 and sys.version_info < (3, 11):
        pytest.skip("asyncio.timeout and TaskGroup came with Python 3.11")
    async with LoopbackProvider() as provider:
        span = await time_to_trigger(provider, kind) if form == "wait_for" else None
        # Timed out a little early or late, wait_for may miss the signal's
        # moment: it has a second try.
        cancelled = 0
        for _ in range(2 if form == "wait_for" else 1):
            _, c = await cancel_once(provider, form, kind, span)
            cancelled += c
    assert cancelled >= 1, (form, kind)


# -- Cancelling the returned future at random moments ----------------------------------------


async def cancel_futures_at_random(responder, want, latest, host_work):
    """Runs of an object with every callable of `Host` until `want` of them
    were cancelled (at most three times as many runs), each future cancelled
    at a random moment of the first `latest` of a whole run's span, then
    awaited at once; `host_work()` follows the host's CancelledError before
    it returns to its loop. Checks that nothing was entered, sent or written
    after it; returns how many were cancelled. A run that finished before its
    cancellation came measures the span anew, so that a slow first run does
    not push the later moments past the end of the faster ones."""
    rng = random.Random()
    seed = rng.randrange(1 << 30)
    rng.seed(seed)
    loop = asyncio.get_running_loop()
    async with LoopbackProvider(responder=responder) as provider:
        obj = OrvalinNative(DEFINITION)
        obj.set_openai_driver("k", provider.base_url)
        host = Host(obj, provider, trigger=None)
        started = loop.time()
        await asyncio.wait_for(obj.run("warm", None), BOUND)
        span = loop.time() - started
        cancelled = 0
        for n in range(3 * want):
            if cancelled >= want:
                break
            host.cancelled = False
            started = loop.time()
            fut = obj.run(f"run {n}", None)
            delay = rng.uniform(0.05, latest) * span
            await asyncio.sleep(delay)
            if fut.done():
                span = min(span, loop.time() - started)
            fut.cancel()
            try:
                await fut
            except asyncio.CancelledError:
                host.has_cancellation(obj)
                cancelled += 1
                host_work()
            await asyncio.sleep(0.1)
            if host.cancelled:
                host.check_nothing_after(obj, provider, f"seed {seed}, run {n}, after {delay:.3f} s")
    return cancelled, seed


async def test_cancelling_the_returned_future_stops_the_run_before_the_host_goes_on():
    """Scenario cancel_the_returned_future: a 2 MB answer in 16 KiB pieces, a
    3 ms partial callable and a tool; the host cancels the future `run`
    returned at a random moment, awaits it, and then does 300 ms of work
    (half of it without the interpreter lock). No partial callable, tool or
    request comes after, and the finished run is not written to the
    session."""
    def work():
        busy_until = time.perf_counter() + 0.15
        while time.perf_counter() < busy_until:
            pass
        time.sleep(0.15)

    responder = lambda record: (  # noqa: E731
        Reply.chat("Done.") if record["body"]["messages"][-1]["content"].startswith("[result]")
        else long_answer(2 << 20, 16 << 10, "[tool_call: search]\nq: x\n[/tool_call]"))
    cancelled, seed = await cancel_futures_at_random(responder, 10, 0.9, work)
    assert cancelled >= 10, f"seed {seed}: only {cancelled} runs were cancelled"


async def test_a_bare_future_cancelled_calls_no_host_code_after_the_cancellation():
    """Scenario bare_future_cancel_calls_host_after_cancel: a 2 MB answer, a
    3 ms partial callable and an async middleware handler; the host cancels
    the future at a random moment, awaits it and logs the cancellation for
    20 ms (without the interpreter lock) before it returns to its loop. No
    partial or middleware call ("intent", "llm_end", ...) is entered after
    the host has its CancelledError."""
    cancelled, seed = await cancel_futures_at_random(
        lambda record: long_answer(2 << 20, 16 << 10, ""), 16, 1.0, lambda: time.sleep(0.02))
    assert cancelled >= 16, f"seed {seed}: only {cancelled} runs were cancelled"

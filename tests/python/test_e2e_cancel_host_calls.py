"""What a run does around the host's own code when it is cancelled, and in
which order a streamed answer reaches the partial callable:

- a cancelled run enters no callable once the host has its CancelledError,
  not even a call it had queued for the host before the cancellation
  (a long answer, a slow partial callable, async middleware, cancelled at
  random moments around the end of the stream);
- a cancelled run keeps the intents the host queued itself (`write_chunk`,
  `end_stream`) for the host's `process_intents`;
- every partial of an answer is delivered before anything that follows the
  end of that answer: its session write, the next request, the run's
  outcome;
- an async callable whose coroutine was made but never started (its loop
  closed first) leaves no "never awaited" warning behind.

Not timed: the bounds only guard against hangs."""

import asyncio
import gc
import json
import random
import threading
import time
import warnings

import pytest

from e2e_support import BOUND, SEARCH_TOOL, agent, connected
from loopback_provider import LoopbackProvider, Reply, delta_chunk, long_answer, sse, usage_chunk
from orvalin_sdk._orvalin_sdk import OrvalinNative

CALL = "[tool_call: search]\nq: x\n[/tool_call]"


# -- No callable after the cancellation -------------------------------------------




class Host:
    """The callables of one object, which note every call they enter once the
    host has seen its run cancelled."""

    def __init__(self, obj):
        self.cancelled = False
        self.late = []
        self.partials = 0

        def partial(kind, payload, name):
            if self.cancelled:
                self.late.append("partial")
            self.partials += 1
            # Slow: the run's partials queue up behind it.
            time.sleep(0.002)

        async def middleware(text):
            if self.cancelled:
                self.late.append(json.loads(text)["type"])

        async def intent(kind, payload, name):
            if self.cancelled:
                self.late.append("intent " + kind)

        def tool(args):
            if self.cancelled:
                self.late.append("tool")
            return '"found"'

        obj.on_intent_partial(partial)
        obj.on_middleware_event(middleware)
        obj.on_intent(intent)
        obj.register_tool("search", tool)



async def test_a_cancelled_run_enters_no_callable_after_the_host_has_its_cancellation(long_switch_interval):
    """Scenario cancelled_run_calls_host_after_cancel: a 2 MB answer in
    16 KiB pieces, all there at once, and a partial callable of 2 ms, so the
    run is up to a batch of partials ahead of the callable; middleware and
    intent callables are async. Each run is cancelled at a random moment of
    its answer or of what follows it (its "llm_end" and "intent" events, the
    tool), and the host keeps its loop busy right before it cancels, so that
    calls the run queued meanwhile wait for the interpreter lock. Once the
    host has the CancelledError, no callable may be entered."""
    rng = random.Random()
    seed = rng.randrange(1 << 30)
    rng.seed(seed)
    loop = asyncio.get_running_loop()
    async with LoopbackProvider() as provider:
        provider.responder = lambda record: (
            Reply.chat("Done.") if record["body"]["messages"][-1]["content"].startswith("[result]")
            else long_answer(2 << 20, 16 << 10, CALL))
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        host = Host(obj)
        # The span of a whole run (the shorter of two): the cancellations
        # fall within it.
        spans = []
        for _ in range(2):
            started = loop.time()
            await asyncio.wait_for(obj.run("warm", None), BOUND)
            spans.append(loop.time() - started)
        span = min(spans)
        cancelled = 0
        for n in range(60):
            host.partials = 0
            run = obj.run(f"run {n}", None)

            async def awaiting():
                try:
                    await run
                except asyncio.CancelledError:
                    host.cancelled = True
                    raise

            task = asyncio.ensure_future(awaiting())
            delay = rng.uniform(0.05, 0.9) * span
            await asyncio.sleep(delay)
            # The loop holds the interpreter lock for a while, as a busy host
            # does, with the run's calls waiting for it.
            busy_until = time.perf_counter() + 0.006
            while time.perf_counter() < busy_until:
                pass
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                cancelled += run.cancelled()
            # Queued behind the run: returns once it let go of the object.
            await asyncio.wait_for(obj.process_intents(), BOUND)
            # Calls the run had handed to the host's threads have ended.
            await asyncio.sleep(0.02)
            assert host.late == [], (f"seed {seed}, run {n}, after {delay:.3f} s", host.late)
            host.cancelled = False
        # Most are; a busy machine lets some finish first.
        assert cancelled >= 10, f"seed {seed}: only {cancelled} runs were cancelled"


# -- The host's queue stays --------------------------------------------------------


@pytest.mark.parametrize("where, kept", [("llm_start", True), ("intent", False)])
async def test_what_a_cancelled_run_leaves_of_the_intents_the_host_queued(where, kept):
    """The host queues a tool call with `write_chunk` and `end_stream`.
    Scenario cancel_keeps_host_queue: a run cancelled before its first text
    delta (from its "llm_start" middleware) leaves it queued, so the host's
    `process_intents` calls the tool. Scenario cancel_after_first_delta:
    after its first text delta a run takes the whole queue, the host's
    intents with it, and decides each through the intent callable;
    cancelled there, it leaves the host's call neither made nor queued."""
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        calls = []
        obj.register_tool("search", lambda args: calls.append(json.loads(args)) or '"found"')
        provider.chats.append(Reply.chat("Hello", " there."))
        runs = []

        async def middleware(text):
            if where == "llm_start" and json.loads(text)["type"] == "llm_start":
                runs[0].cancel()

        async def intent(kind, payload, name):
            if where == "intent" and kind == "tool_call":
                runs[0].cancel()

        obj.on_middleware_event(middleware)
        obj.on_intent(intent)
        obj.write_chunk(CALL)
        obj.end_stream()
        runs.append(obj.run("hi", None))
        try:
            await runs[0]
            raise AssertionError("the run was not cancelled")
        except asyncio.CancelledError:
            pass
        obj.clear_listeners()
        flags = json.loads(await asyncio.wait_for(obj.process_intents(), BOUND))
        assert flags == {"terminal": False, "actions": kept, "hard_stop": False}
        assert calls == ([{"q": "x"}] if kept else [])


# -- Every partial before what follows the answer -----------------------------------


def burst(text):
    """`text` in pieces of 8 bytes sent at once, each followed by a usage
    report, so that the run writes each piece on its own (rather than all
    it has received as one text) and a partial follows each."""
    docs = []
    for i in range(0, len(text), 8):
        docs += [sse(delta_chunk({"content": text[i:i + 8]})), sse(usage_chunk(1, 1))]
    return Reply.stream(docs + [sse(delta_chunk({}, "stop")), b"data: [DONE]\n\n"])


async def test_every_partial_of_an_answer_is_delivered_before_what_follows_it():
    """Scenario partial_sees_saved_answer: a partial callable of 20 ms that
    reads `export_session()` and `get_metadata()`. The answer (text, then a
    tool call) comes in one burst of pieces, so the run streams ahead of the
    callable; yet no partial of it sees the answer saved, the call recorded,
    the tool called or the next request sent, and the run's outcome comes
    after the last partial of its last answer."""
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        provider.chats.append(burst("Let me look that up for you, it will only take a moment. " * 4 + CALL))
        provider.chats.append(burst("The cat sleeps on the mat."))
        tool_calls = []
        obj.register_tool("search", lambda args: tool_calls.append(args) or '"found"')
        seen = []

        def partial(kind, payload, name):
            session = json.loads(obj.export_session())
            seen.append({"turns": len(session["turns"]),
                         "response": session["turns"][-1]["model_response"],
                         "calls": len(json.loads(obj.get_metadata()).get("turns", [])),
                         "tools": len(tool_calls),
                         "requests": len(provider.requests),
                         "delta": json.loads(payload).get("delta", "")})
            time.sleep(0.02)

        obj.on_intent_partial(partial)
        session = json.loads(await asyncio.wait_for(obj.run("hi", None), BOUND))
        delivered = len(seen)

    first = [s for s in seen if s["turns"] == 1]
    second = [s for s in seen if s["turns"] == 2]
    assert len(first) > 2 and second and len(first) + len(second) == delivered
    for s in first:
        assert (s["response"], s["calls"], s["tools"], s["requests"]) == ("", 0, 0, 1), s
    for s in second:
        assert (s["response"], s["calls"], s["tools"], s["requests"]) == ("", 1, 1, 2), s
    assert "".join(s["delta"] for s in second) == "The cat sleeps on the mat."
    assert session["turns"][-1]["model_response"] == "The cat sleeps on the mat."


# -- No coroutine left unawaited --------------------------------------------------------


def test_a_coroutine_whose_loop_closed_before_it_started_is_closed():
    """The middleware callable returns its coroutine on the run's thread;
    the loop that was to run it is closed before it runs any callback. The
    coroutine is closed, not dropped unawaited, and the orphaned run is
    cancelled all the same, so the object's next call goes ahead."""
    made = threading.Event()

    async def body(text):
        raise AssertionError("never started")

    def middleware(text):
        made.set()
        return body(text)

    # The run never gets as far as a request.
    obj = OrvalinNative(agent())
    obj.set_openai_driver("k", "http://127.0.0.1:9/v1")
    obj.on_middleware_event(middleware)

    async def start():
        return obj.run("hi", None)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loop = asyncio.new_event_loop()
        future = loop.run_until_complete(start())
        # The run calls the middleware on a thread of its own while the loop
        # is idle, and schedules what it returned on the loop.
        assert made.wait(BOUND)
        time.sleep(0.05)
        loop.close()
        del future
        gc.collect()
        obj.clear_listeners()
        # Queued behind the orphaned run: returns once it let go of the object.
        async def after():
            return await asyncio.wait_for(obj.process_intents(), BOUND)

        flags = asyncio.run(after())
        gc.collect()
    assert json.loads(flags) == {"terminal": False, "actions": False, "hard_stop": False}
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)] == []

"""A call whose event loop is gone ends with it: nothing can deliver its
outcome or run what it waits for on that loop.

- A loop closed while a call of it is pending and nothing awaits it: from
  the moment `close()` returns, the call enters no host callable, and what
  it wrote to the session stays as it was; the object takes its next call.
  A run busy with a long answer, its partials, events, intents and tool,
  and a `process_intents` busy with a queue of tool calls, each closed at
  a random moment.
- A loop dropped without `close()` while a call of it is pending (its
  future dropped too), the call waiting for an async callable that loop
  was to run: once the collector frees the loop, the call ends as one that
  nothing awaits, the object takes its next call, and the loop's
  descriptors are given back.

Under asyncio's own loop and, when it is installed, uvloop's (closed
loops only: uvloop keeps a loop that ran and was not closed, with or
without the package). The host's
loops run on a thread of their own, the provider on the test's loop. Not
timed: the bounds only guard against hangs."""

import asyncio
import gc
import json
import os
import random
import threading
import time
import weakref

import pytest

from e2e_support import BOUND, SEARCH_TOOL, agent, connected, loop_kinds
from loopback_provider import LoopbackProvider, Reply, long_answer
from orvalin_sdk._orvalin_sdk import OrvalinNative

CALL = "[tool_call: search]\nq: x\n[/tool_call]"




def new_loop(kind):
    if kind == "uvloop":
        import uvloop
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()




class Host:
    """The callables of one object, each noting its entry once the host's
    loop is closed (`closed`, set right after `close()` returned);
    middleware and intent callables are async, run by that loop."""

    def __init__(self, obj):
        self.closed = False
        self.late = []
        self.entered = threading.Event()

        def note(what):
            self.entered.set()
            if self.closed:
                self.late.append(what)

        def partial(kind, payload, name):
            note("partial")
            time.sleep(0.002)

        async def middleware(text):
            note(json.loads(text)["type"])

        async def intent(kind, payload, name):
            note("intent " + kind)

        def tool(args):
            note("tool")
            time.sleep(0.01)
            return '"found"'

        obj.on_intent_partial(partial)
        obj.on_middleware_event(middleware)
        obj.on_intent(intent)
        obj.register_tool("search", tool)


def close_while_pending(kind, obj, host, start, delay):
    """On this thread: a loop, run by a thread of its own, on which `start`
    makes the call and returns its future unawaited; after `delay` seconds
    of the call running, the loop is stopped and closed. Returns the
    session as it was right after the close and as it is a while later,
    then the flags of the object's next call, made on a new loop."""
    loop = new_loop(kind)
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    future = asyncio.run_coroutine_threadsafe(start(), loop).result(BOUND)
    assert host.entered.wait(BOUND)
    time.sleep(delay)
    loop.call_soon_threadsafe(loop.stop)
    runner.join(BOUND)
    loop.close()
    host.closed = True
    right_after = obj.export_session()
    time.sleep(0.5)
    later = obj.export_session()
    del future

    async def after():
        return await asyncio.wait_for(obj.process_intents(), BOUND)

    next_loop = new_loop(kind)
    try:
        flags = next_loop.run_until_complete(after())
    finally:
        next_loop.close()
    return right_after, later, json.loads(flags)


@pytest.mark.parametrize("loop_kind", loop_kinds())
async def test_a_call_enters_no_callable_and_writes_nothing_once_its_loop_closed(loop_kind, long_switch_interval):
    rng = random.Random()
    seed = rng.randrange(1 << 30)
    rng.seed(seed)
    async with LoopbackProvider() as provider:
        provider.responder = lambda record: (
            Reply.chat("Done.") if record["body"]["messages"][-1]["content"].startswith("[result]")
            else long_answer(2 << 20, 16 << 10, CALL))
        for n in range(6):
            # A run that streams a long answer, with a tool call after it.
            obj = connected(provider, agent(tools=[SEARCH_TOOL]))
            host = Host(obj)

            async def a_run():
                return obj.run(f"run {n}", None)

            delay = rng.uniform(0.0, 0.3)
            right_after, later, _ = await asyncio.to_thread(close_while_pending, loop_kind, obj, host, a_run, delay)
            assert host.late == [], (f"seed {seed}, run {n}, closed after {delay:.3f} s", host.late)
            assert later == right_after, f"seed {seed}, run {n}: the session changed after the close"

            # `process_intents` over a queue of twenty tool calls.
            obj = connected(provider, agent(tools=[SEARCH_TOOL]))
            host = Host(obj)
            obj.write_chunk("\n".join([CALL] * 20))
            obj.end_stream()

            async def processing():
                return obj.process_intents()

            delay = rng.uniform(0.0, 0.1)
            right_after, later, flags = await asyncio.to_thread(close_while_pending, loop_kind, obj, host, processing,
                                                                delay)
            assert host.late == [], (f"seed {seed}, queue {n}, closed after {delay:.3f} s", host.late)
            assert later == right_after, f"seed {seed}, queue {n}: the session changed after the close"
            assert flags == {"terminal": False, "actions": False, "hard_stop": False}


def descriptors():
    return len(os.listdir("/proc/self/fd"))


# uvloop keeps a loop that ran and was not closed, with or without the
# package: only asyncio's loops are ever collected.
@pytest.mark.parametrize("loop_kind", ["asyncio"])
def test_a_call_of_a_dropped_loop_ends_when_the_loop_is_collected(loop_kind):
    """Eight objects, each with a run pending on a loop of its own, the run
    waiting for its async "run_start" callable, which that loop was to run;
    each loop and future dropped, never closed. Once collected, every loop
    is gone with its descriptors, and every object takes its next call."""
    made = threading.Semaphore(0)

    async def body(text):
        return None

    def middleware(text):
        made.release()
        return body(text)

    objects = []
    for _ in range(8):
        obj = OrvalinNative(agent())
        # The run never gets as far as a request.
        obj.set_openai_driver("k", "http://127.0.0.1:9/v1")
        obj.on_middleware_event(middleware)
        objects.append(obj)
    gc.collect()
    before = descriptors()
    loops = []
    for obj in objects:
        loop = new_loop(loop_kind)

        async def start():
            return obj.run("hi", None)

        future = loop.run_until_complete(start())
        assert made.acquire(timeout=BOUND)
        loops.append(weakref.ref(loop))
        del future, loop
    deadline = time.monotonic() + 10
    while any(ref() is not None for ref in loops) and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.01)
    assert all(ref() is None for ref in loops), "a dropped loop is kept"
    for obj in objects:
        obj.clear_listeners()

        async def after():
            return await asyncio.wait_for(obj.process_intents(), 10)

        assert json.loads(asyncio.run(after())) == {"terminal": False, "actions": False, "hard_stop": False}
    gc.collect()
    # Each loop kept would hold three or four: its selector, its wake-up
    # pipe and the package's eventfd.
    assert descriptors() - before < 8

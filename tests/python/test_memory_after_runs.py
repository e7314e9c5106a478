"""What an object holds once its runs are over: the session it exports and
little else. Answers of 32 KiB to 4 MB, a long stream cancelled halfway
and many runs with `clear_session` between them leave the heap within
1 MB of the object's session, and `clear_session` brings it back within
1 MB of a fresh object.

The object lives in a child process, which measures its own heap with
glibc's `mallinfo2`, its per-thread caches of freed blocks turned off (they
count as in use); the loopback provider runs here, in the test's process,
so that its buffers are not counted. Not a timed test: the bounds only
guard against hangs."""

import asyncio
import json
import os
import sys

from loopback_provider import LoopbackProvider, Reply, pieces_of

# A bound against hangs only.
BOUND = 120

MB = 1_000_000

CHILD = r"""
import asyncio, ctypes, gc, json, sys
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from e2e_support import agent

BASE_URL = sys.argv[2]
MB = 1_000_000


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = Mallinfo2


def heap():
    # Bytes in use, in the arenas and in mapped blocks.
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def make():
    obj = OrvalinNative(agent())
    obj.set_openai_driver("k", BASE_URL)
    return obj


async def settled(held, bound=1 * MB):
    # The heap an object holds, once what its finished run lets go of is
    # gone (an HTTP transfer is released on its I/O thread): polled, so the
    # figure is the settled one, not a moment's.
    for _ in range(500):
        if held() < bound:
            break
        await asyncio.sleep(0.01)
    return held()


def session_size(obj):
    return len(obj.export_session().encode())


async def main():
    # The process-wide parts (threads, pools, caches) are made by a first
    # object's run, before the figures start.
    warm = make()
    await warm.run("answer 1000", None)
    del warm
    before = heap()
    obj = make()
    fresh = heap()
    report = {"fresh object": fresh - before}

    def beyond_session():
        return heap() - fresh - session_size(obj)

    for size in (32 * 1024, 1 * MB, 4 * MB):
        session = await obj.run(f"answer {size}", None)
        assert len(session) > size
        exported = len(session.encode())
        del session
        # Measured without an export, whose text would take the buffer the
        # run left for the next one: that buffer goes once no run follows.
        report[f"after a {size} byte answer"] = await settled(lambda: heap() - fresh - exported)

    # A long stream cancelled once the object has read 8 MB of it, with a
    # partial callable, so that the partial-text state holds it too.
    obj.on_intent_partial(lambda kind, payload, name: None)
    start = heap()
    run = asyncio.ensure_future(obj.run("cancel", None))
    while heap() - start < 8 * MB and not run.done():
        await asyncio.sleep(0.01)
    run.cancel()
    try:
        await run
    except asyncio.CancelledError:
        pass
    report["cancelled"] = run.cancelled()
    obj.on_intent_partial(None)
    report["after a cancelled stream"] = await settled(beyond_session)
    await obj.run("answer 1000", None)
    report["after the run that follows"] = await settled(beyond_session)

    obj.clear_session()
    report["after clear_session"] = await settled(lambda: heap() - fresh)

    # Many runs, the session cleared after each: what the object keeps of
    # runs whose turns are gone (its event log) stays bounded.
    for _ in range(40):
        await obj.run("answer 32768", None)
        obj.clear_session()
    report["after 40 runs and clears"] = await settled(lambda: heap() - fresh)
    print(json.dumps(report))


asyncio.run(main())
"""


def answer(body):
    """"answer N": N bytes of words in 64 KiB pieces. "cancel": 32 MB of
    words whose last piece waits until the test ends."""
    text = [m["content"] for m in body["messages"] if m["role"] == "user"][-1]
    if text == "cancel":
        piece = ("word " * 13108)[:64 * 1024]
        return Reply.chat(*[piece] * 512, hold_after=511)
    size = int(text.split()[1])
    return Reply.chat(*pieces_of(("word " * (size // 5 + 1))[:size], 64 * 1024))


async def test_an_object_holds_its_session_and_little_more_after_its_runs():
    async with LoopbackProvider(responder=lambda record: answer(record["body"])) as provider:
        here = os.path.dirname(os.path.abspath(__file__))
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CHILD, here, provider.base_url,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            env=dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0"))
        out, err = await asyncio.wait_for(child.communicate(), BOUND)
        assert child.returncode == 0, err.decode()
    report = json.loads(out)
    assert report["cancelled"], report
    for name, held in report.items():
        if name.startswith("after"):
            assert held < 1 * MB, (name, report)


async def test_a_finished_result_is_let_go_by_the_next_turn_of_the_loop():
    """Scenario last_result_held: after `await agent.run(...)` of a 20 MB
    answer, with the result and the object dropped, nothing of the module
    holds the future, its result or its callbacks: by the next turn of the
    loop the session text is gone. (Until then, asyncio's own handle that
    woke the awaiting task holds the future, as it holds any future it
    wakes a task for: `loop.create_future()` set from another thread shows
    the same.)"""
    import gc
    import tracemalloc
    import weakref

    from e2e_support import agent, connected

    async with LoopbackProvider() as provider:
        provider.chats.append(Reply.chat("x" * (20 << 20)))
        obj = connected(provider, agent())
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            fut = obj.run("hi", None)
            session = await asyncio.wait_for(fut, BOUND)
            assert len(session) > 20 << 20
            finished = weakref.ref(fut)
            del fut, session, obj
            await asyncio.sleep(0)
            gc.collect()
            held = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
    assert finished() is None
    assert held < 2 * MB, held

"""An event loop the host lets go of is let go: nothing of the package keeps
a loop, its descriptors or its threads alive between calls.

A child process (the installed package, a fresh interpreter) makes a loop
for each call, runs one awaitable method on it and drops the loop without
`close()`, as test helpers, scripts and thread-per-request servers do; a
`gc.collect()` follows (repeated while a cancelled run's task unwinds). Each kind of call is tried: a run, a run cancelled
while its answer streams, a run that fails, `process_intents` and `embed`.
After each, the loop must be gone (a weak reference to it is dead), and
after all of them the process holds the descriptors and threads it held
before. Then 1,000 such calls, with the process's descriptors capped at
256, must all succeed: a loop kept alive costs four descriptors (its
epoll, its self-pipe pair and the package's eventfd).

Under asyncio's own loop and, when it is installed, uvloop's. uvloop keeps
a loop that ran and was not closed, with its descriptors, without the
package too: there each call must leave exactly what the same call without
the package (`asyncio.sleep(0)` on its own loop) leaves, so the package
adds nothing to it, and the 1,000 calls are left out. The provider
runs here, in the test's process. Not a timed test: the bound only guards
against hangs."""

import asyncio
import json
import os
import sys

import pytest

from e2e_support import loop_kinds
from loopback_provider import LoopbackProvider, Reply

# A bound against hangs only.
BOUND = 300

CHILD = r"""
import asyncio, gc, json, os, resource, sys, time, weakref
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from e2e_support import agent

BASE_URL, LOOP, CALLS = sys.argv[2], sys.argv[3], int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
if LOOP == "uvloop":
    import uvloop
    new_loop = uvloop.new_event_loop
else:
    new_loop = asyncio.new_event_loop


def make():
    obj = OrvalinNative(agent(embedding={"type": "openai", "modelName": "m"}))
    obj.set_openai_driver("k", BASE_URL)
    return obj


async def a_run(obj):
    assert "hello there" in await obj.run("hello", None)


async def a_cancelled_run(obj):
    # The provider holds this answer after its first piece: the run is
    # cancelled while it streams.
    try:
        await asyncio.wait_for(obj.run("hold", None), 0.02)
    except asyncio.TimeoutError:
        return
    raise AssertionError("the held run ended")


async def a_failed_run(obj):
    try:
        await obj.run("fail", None)
    except RuntimeError:
        return
    raise AssertionError("the refused run succeeded")


async def process_intents(obj):
    assert json.loads(await obj.process_intents())["terminal"] in (True, False)


async def embed(obj):
    assert await obj.embed("t") == [0.5]


async def bare(obj):
    # Without the package: what the loop keeps of itself.
    await asyncio.sleep(0)


KINDS = [a_run, a_cancelled_run, a_failed_run, process_intents, embed]


def call(kind):
    # One call on a loop of its own, dropped unclosed; true when the loop
    # was collected. A cancelled run's task holds its loop until it has
    # unwound, on a thread of the package, as an executor's thread holds
    # the loop of a cancelled job until the job returns: polled.
    loop = new_loop()
    loop.run_until_complete(kind(make()))
    gone = weakref.ref(loop)
    del loop
    for _ in range(500):
        gc.collect()
        if gone() is None:
            return True
        time.sleep(0.002)
    return False


def counts():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def settled(expected):
    # Threads and descriptors of the package go on their own (a cancelled
    # run's transfer is let go on its I/O thread): polled against a bound.
    for _ in range(200):
        gc.collect()
        if counts() == expected:
            break
        time.sleep(0.01)
    return counts()


def steady():
    # The counts once they have stayed the same for 0.2 s (what the warm-up
    # calls let go, a cancelled run's connection among them, goes on its
    # own thread), within a bound.
    last, still = counts(), 0
    for _ in range(300):
        gc.collect()
        time.sleep(0.01)
        now = counts()
        still = still + 1 if now == last else 0
        if still >= 20:
            break
        last = now
    return counts()


def grown(before, after):
    return [a - b for a, b in zip(after, before)]


# The process-wide parts (pools, I/O threads, the watch of pending loops)
# are made by the first calls, closed as usual, before the figures start.
for kind in KINDS:
    warm = new_loop()
    warm.run_until_complete(kind(make()))
    warm.close()
report = {"collected": {}, "grown": {}}
# What a call without the package leaves (uvloop's loop, left unclosed,
# is never collected and keeps its descriptors), then each kind's.
before = steady()
report["collected"]["bare"] = call(bare)
report["grown"]["bare"] = bare_growth = grown(before, counts())
for kind in KINDS:
    before = counts()
    report["collected"][kind.__name__] = call(kind)
    report["grown"][kind.__name__] = grown(before, settled([b + g for b, g in zip(before, bare_growth)]))
failed = []
if report["collected"]["bare"]:
    start = steady()
    for i in range(CALLS):
        try:
            call(KINDS[i % len(KINDS)])
        except Exception as e:
            failed.append(f"call {i} ({KINDS[i % len(KINDS)].__name__}): {e!r}")
            if len(failed) > 3:
                break
    report["after all calls"] = grown(start, settled(start))
report["failed calls"] = failed
print(json.dumps(report))
"""


def answer(record):
    """Chats by the user's input: "hold" streams one piece and holds the
    rest until the test ends, "fail" is refused, anything else is a short
    answer. Embeddings: one vector."""
    if record["path"].endswith("/embeddings"):
        return Reply.json({"data": [{"index": 0, "embedding": [0.5]}]})
    text = [m["content"] for m in record["body"]["messages"] if m["role"] == "user"][-1]
    if text == "hold":
        return Reply.chat("one ", "two", hold_after=1)
    if text == "fail":
        return Reply.text("refused", 400, "Bad Request")
    return Reply.chat("hello ", "there")




@pytest.mark.parametrize("loop_kind", loop_kinds())
async def test_a_dropped_loop_is_collected_and_holds_no_descriptor_or_thread(loop_kind):
    async with LoopbackProvider(responder=answer) as provider:
        here = os.path.dirname(os.path.abspath(__file__))
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CHILD, here, provider.base_url, loop_kind, "1000",
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(child.communicate(), BOUND)
        assert child.returncode == 0, err.decode()[-4000:]
    report = json.loads(out)
    # Each call leaves what the same call without the package leaves.
    assert all(c == report["collected"]["bare"] for c in report["collected"].values()), report
    assert all(g == report["grown"]["bare"] for g in report["grown"].values()), report
    if loop_kind == "asyncio":
        assert report["collected"]["bare"] and report["grown"]["bare"] == [0, 0], report
        # 1,000 calls with at most 256 descriptors, and nothing left after.
        assert report["failed calls"] == [], report
        assert report["after all calls"] == [0, 0], report

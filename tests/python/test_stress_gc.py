"""Garbage collection with runs in flight: objects are dropped while their
runs stream, with `gc.collect()` called in a loop on another thread. Every
run completes with every callback still working (a collection never clears
a callable that a running task may call), and once the runs have ended one
more collection leaves nothing of the callables.

Not a timed test: the bounds only guard against hangs."""

import asyncio
import gc
import json
import threading
import weakref

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply
from loopback_provider import until as wait_until

OBJECTS = 40
MODEL_CONFIG = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                                   "prompt": {"type": "literal", "value": "Be brief."}}}]
AGENT = json.dumps({"name": "triage", "modelConfig": MODEL_CONFIG,
                    "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}]})
CALL = "[tool_call: search]\nq: x\n[/tool_call]"
# A bound against hangs only.
BOUND = 60


def held_call_then_answer(body):
    """A tool call held after its first piece (text that streams as a
    partial) for a conversation's first request (until the provider is
    released), an answer after."""
    if len(body["messages"]) == 2:
        return Reply.chat("Searching. " + CALL[:9], CALL[9:], hold_after=1)
    return Reply.chat("done")


class Seen:
    """What the callables saw, from the loop thread and native threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tools, self.partials, self.results = [], set(), {}

    def tool(self, i):
        with self.lock:
            self.tools.append(i)

    def partial(self, i):
        with self.lock:
            self.partials.add(i)

    def result(self, i, value):
        with self.lock:
            self.results[i] = value


def connected(provider, i, seen, cycles):
    """An object whose tool, intent and partial callables record what they
    see. With `cycles` "through callables" each of them also calls the
    object itself, so object and callables form cycles that only the
    collector can free."""
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("k", provider.base_url)
    me = obj if cycles == "through callables" else None

    def tool(args):
        if me is not None:
            assert me.get_tool_names() == ["search"]
        seen.tool(i)
        return json.dumps(i)

    async def intent(kind, payload, name):
        if me is not None:
            assert me.get_tool_names() == ["search"]
        await asyncio.sleep(0)
        if kind == "tool_result":
            seen.result(i, json.loads(payload)["result"])

    def partial(kind, payload, name):
        if me is not None:
            assert me.get_tool_names() == ["search"]
        seen.partial(i)

    obj.register_tool("search", tool)
    obj.on_intent(intent)
    obj.on_intent_partial(partial)
    return obj, [weakref.ref(tool), weakref.ref(intent), weakref.ref(partial)]


def collector(stop, rounds):
    while not stop.is_set():
        gc.collect()
        rounds.append(1)
        stop.wait(0.002)


async def until(condition):
    await wait_until(condition, BOUND)


# "through callables": the callables call their object, so object and
# callables form cycles; "elsewhere": the object is garbage held by another
# cycle; "none": the object goes with its last reference.
@pytest.mark.parametrize("cycles", ["through callables", "elsewhere", "none"])
async def test_objects_dropped_while_their_runs_stream_keep_their_callables_until_the_runs_end(cycles):
    seen = Seen()
    async with LoopbackProvider() as provider:
        provider.chats.extend([held_call_then_answer] * (2 * OBJECTS))
        objects, refs = [], []
        for i in range(OBJECTS):
            obj, callables = connected(provider, i, seen, cycles)
            objects.append(obj)
            refs.extend(callables)
        runs = [obj.run(f"run {i}", None) for i, obj in enumerate(objects)]
        # Every stream is held after its first piece: every run is in flight.
        await until(lambda: len(seen.partials) == OBJECTS)
        if cycles == "elsewhere":
            # Each object only in a list that holds itself: garbage that the
            # collector frees by clearing its members, the objects first
            # (they are older, so they come first in its list).
            gc.collect()
            for obj in objects:
                keeper = [obj]
                keeper.append(keeper)
            del keeper
        del obj, objects, callables

        stop, rounds = threading.Event(), []
        thread = threading.Thread(target=collector, args=(stop, rounds), daemon=True)
        thread.start()
        try:
            await until(lambda: len(rounds) >= 20)
            assert all(r() is not None for r in refs)
            provider.release()
            sessions = await asyncio.wait_for(asyncio.gather(*runs), BOUND)
        finally:
            stop.set()
            thread.join(BOUND)

    for i, session in enumerate(sessions):
        turns = json.loads(session)["turns"]
        assert turns[0]["input"] == f"run {i}" and turns[-1]["model_response"] == "done"
    assert sorted(seen.tools) == list(range(OBJECTS))
    assert seen.results == {i: i for i in range(OBJECTS)}
    assert len(provider.requests) == 2 * OBJECTS

    # The runs have ended: their tasks let go of the engines, and one more
    # collection frees the cycles.
    del runs, sessions
    gc.collect()
    assert [r for r in refs if r() is not None] == []

"""The awaitable run among other tasks and threads: cancellation, re-entry
from callbacks, queueing, a host thread streaming meanwhile, many runs at
once, and interpreter exit with runs in flight."""

import asyncio
import json
import os
import subprocess
import sys
import threading

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply, until

REFUSAL = "Evaluation error: re-entrant call on the same engine from its own callback"
MODEL_CONFIG = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                                   "prompt": {"type": "literal", "value": "Be brief."}}}]
AGENT = json.dumps({"name": "triage", "modelConfig": MODEL_CONFIG})
TOOL_AGENT = json.dumps({"name": "triage", "modelConfig": MODEL_CONFIG,
                         "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}]})
CALL = "[tool_call: search]\nq: x\n[/tool_call]"
# A bound against hangs only.
BOUND = 30



def connected(provider, definition=AGENT):
    obj = OrvalinNative(definition)
    obj.set_openai_driver("k", provider.base_url)
    return obj




def on_event(kind, action):
    """A middleware callable that runs `action()` (awaiting what it returns)
    for events of `kind` and answers nothing."""

    async def middleware(event):
        if json.loads(event)["type"] == kind:
            result = action()
            if asyncio.isfuture(result) or asyncio.iscoroutine(result):
                await result

    return middleware


def tool_results(seen):
    async def intent(kind, payload, name):
        if kind == "tool_result":
            seen.append(json.loads(payload)["result"])

    return intent


# -- Cancellation ----------------------------------------------------------------------------


async def test_cancelling_a_streaming_run_aborts_its_transfer_and_keeps_earlier_turns(provider):
    loop = asyncio.get_running_loop()
    obj = connected(provider, TOOL_AGENT)
    obj.register_tool("search", lambda args: '"found"')
    events = []

    async def middleware(event):
        events.append(json.loads(event)["type"])

    obj.on_middleware_event(middleware)
    streaming = asyncio.Event()
    obj.on_intent_partial(lambda kind, payload, name: "Part one" in payload and loop.call_soon_threadsafe(streaming.set))
    provider.chats.append(Reply.chat(CALL))
    provider.chats.append(Reply.chat("Part one", " and the rest", hold_after=1))

    run = obj.run("hi", None)
    await asyncio.wait_for(streaming.wait(), BOUND)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    # The held stream was never released: the client left before the rest.
    await until(lambda: provider.disconnects)
    assert provider.disconnects == ["/v1/chat/completions"]
    await asyncio.sleep(0.2)
    assert len(provider.requests) == 2
    assert "error" not in events and "llm_end" in events
    first = json.loads(obj.export_session())["turns"][0]
    assert first["input"] == "hi" and CALL in first["model_response"]


async def test_cancelling_while_an_intent_awaitable_runs_leaves_it_running_and_drops_its_outcome(provider):
    obj = connected(provider, TOOL_AGENT)
    tool_calls = []
    obj.register_tool("search", lambda args: tool_calls.append(args) or '"found"')
    entered, go = asyncio.Event(), asyncio.Event()
    finished = []

    async def intent(kind, payload, name):
        if kind != "tool_call":
            return None
        entered.set()
        await go.wait()
        finished.append(kind)
        return '{"skip":false,"result":1}'

    obj.on_intent(intent)
    provider.chats.append(Reply.chat(CALL))
    run = obj.run("hi", None)
    await asyncio.wait_for(entered.wait(), BOUND)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    go.set()
    await until(lambda: finished)
    await asyncio.sleep(0.1)
    # The override was dropped with the run: no results turn, no tool call.
    assert tool_calls == [] and len(provider.requests) == 1
    # The run lock was let go: the object runs again.
    obj.clear_listeners()
    provider.chats.append(Reply.chat("again"))
    session = json.loads(await asyncio.wait_for(obj.run("more", None), BOUND))
    assert session["turns"][-1] == {"input": "more", "model_response": "again"}


# -- Re-entry and queueing ---------------------------------------------------------------------


@pytest.mark.parametrize("call", [lambda o: o.run("inner", None), lambda o: o.process_intents()])
async def test_a_middleware_callable_calling_its_own_object_is_refused_at_the_call(provider, call):
    obj = connected(provider)
    outcomes = []

    def reenter():
        try:
            pending = call(obj)
        except RuntimeError as e:
            outcomes.append(str(e))
            return None
        outcomes.append("started")
        return pending

    obj.on_middleware_event(on_event("run_start", reenter))
    provider.chats.append(Reply.chat("ok"))
    session = json.loads(await asyncio.wait_for(obj.run("hi", None), BOUND))
    assert outcomes == [REFUSAL]
    assert session["turns"] == [{"input": "hi", "model_response": "ok"}]


async def test_another_object_runs_from_a_callback_and_its_own_callbacks_cannot_reenter_the_first(provider):
    obj, other = connected(provider), connected(provider)
    outcomes = []

    def reenter_first():
        for call in (lambda: obj.run("x", None), obj.process_intents):
            try:
                call()
                outcomes.append("started")
            except RuntimeError as e:
                outcomes.append(str(e))

    async def run_other():
        outcomes.append(json.loads(await other.run("inner", None))["turns"])

    other.on_middleware_event(on_event("run_start", reenter_first))
    obj.on_middleware_event(on_event("run_start", run_other))
    provider.chats.append(Reply.chat("inner answer"))
    provider.chats.append(Reply.chat("outer answer"))
    session = json.loads(await asyncio.wait_for(obj.run("outer", None), BOUND))
    assert outcomes == [REFUSAL, REFUSAL, [{"input": "inner", "model_response": "inner answer"}]]
    assert session["turns"] == [{"input": "outer", "model_response": "outer answer"}]


async def test_a_tool_running_its_own_object_in_a_new_loop_gets_the_refusal_as_its_error(provider):
    obj = connected(provider, TOOL_AGENT)
    obj.register_tool("search", lambda args: asyncio.run(obj.run("inner", None)))
    seen = []
    obj.on_intent(tool_results(seen))
    provider.chats.append(Reply.chat(CALL))
    provider.chats.append(Reply.chat("done"))
    await asyncio.wait_for(obj.run("hi", None), BOUND)
    assert seen == [{"error": "RuntimeError: " + REFUSAL}]


async def test_a_second_run_from_outside_queues_behind_the_first_and_completes(provider):
    obj = connected(provider)
    provider.chats.append(Reply.chat("first", " answer", hold_after=1))
    provider.chats.append(Reply.chat("second answer"))
    first = obj.run("one", None)
    await until(lambda: len(provider.requests) == 1)
    second = obj.run("two", None)
    await asyncio.sleep(0.1)
    assert len(provider.requests) == 1
    provider.release()
    _, session = await asyncio.wait_for(asyncio.gather(first, second), BOUND)
    assert json.loads(session)["turns"] == [
        {"input": "one", "model_response": "first answer"},
        {"input": "two", "model_response": "second answer"},
    ]


# -- Threads and load --------------------------------------------------------------------------


async def test_a_thread_writing_while_a_run_streams_with_a_partial_callable_finishes(provider):
    loop = asyncio.get_running_loop()
    obj = connected(provider)
    partials = []
    obj.on_intent_partial(lambda kind, payload, name: partials.append(kind))
    provider.chats.append(Reply.chat(*["word "] * 300))

    def write():
        for _ in range(300):
            obj.write_chunk("host text ")

    run = obj.run("hi", None)
    await until(lambda: partials)
    written = loop.run_in_executor(None, write)
    await asyncio.wait_for(asyncio.gather(run, written), BOUND)


def tool_call_then_answer(body):
    """A tool call for a conversation's first request, an answer after."""
    return Reply.chat(CALL) if len(body["messages"]) == 2 else Reply.chat("done")


async def test_two_hundred_runs_on_two_hundred_objects_complete(provider):
    objects, intents, tools = [], [], []
    for i in range(200):
        obj = connected(provider, TOOL_AGENT)
        obj.register_tool("search", lambda args, i=i: tools.append(i) or json.dumps(i))

        async def intent(kind, payload, name, i=i):
            intents.append(i)
            await asyncio.sleep(0)

        obj.on_intent(intent)
        objects.append(obj)
    provider.chats.extend([tool_call_then_answer] * 400)
    sessions = await asyncio.wait_for(asyncio.gather(*(o.run(f"run {i}", None) for i, o in enumerate(objects))),
                                      BOUND * 4)
    assert sorted(tools) == list(range(200))
    assert set(intents) == set(range(200))
    for i, session in enumerate(sessions):
        turns = json.loads(session)["turns"]
        assert turns[0]["input"] == f"run {i}" and turns[-1]["model_response"] == "done"
    assert len(provider.requests) == 400


async def test_tools_that_block_on_each_other_run_at_once_across_runs(provider):
    # Each tool waits until all four are inside a tool call: the runs' tool
    # calls must be able to be in flight together, not one after another.
    barrier = threading.Barrier(4, timeout=BOUND)
    threads = set()

    def tool(args):
        threads.add(threading.get_ident())
        barrier.wait()
        return '"met"'

    objects = [connected(provider, TOOL_AGENT) for _ in range(4)]
    for obj in objects:
        obj.register_tool("search", tool)
    provider.chats.extend([tool_call_then_answer] * 8)
    sessions = await asyncio.wait_for(asyncio.gather(*(o.run("hi", None) for o in objects)), BOUND * 2)
    assert [json.loads(s)["turns"][-1]["model_response"] for s in sessions] == ["done"] * 4
    assert len(threads) == 4 and threading.get_ident() not in threads


async def test_a_tool_that_waits_for_another_run_to_end_holds_up_no_run(provider):
    # The first run's tool waits (bounded) until a second run, started once
    # that tool runs, has ended; round after round, wherever the tool runs.
    def reply(body):
        if body["messages"][-1]["content"] == "other":
            return Reply.chat("other done")
        return tool_call_then_answer(body)

    for round_ in range(5):
        started, other_done = threading.Event(), threading.Event()

        def tool(args):
            started.set()
            return '"met"' if other_done.wait(BOUND) else '"alone"'

        first = connected(provider, TOOL_AGENT)
        first.register_tool("search", tool)
        seen = []
        first.on_intent(tool_results(seen))
        provider.chats.extend([reply] * 3)
        running = asyncio.ensure_future(first.run("hi", None))
        await until(started.is_set)
        other = await asyncio.wait_for(connected(provider).run("other", None), BOUND)
        other_done.set()
        session = await asyncio.wait_for(running, BOUND)
        assert json.loads(other)["turns"][-1]["model_response"] == "other done", round_
        assert json.loads(session)["turns"][-1]["model_response"] == "done", round_
        assert seen == ["met"], round_


async def test_a_tool_finds_what_it_left_in_thread_local_data_on_a_thread_it_ran_on_before(provider):
    # Each thread that runs host calls keeps its thread state from one call
    # to the next (the I/O thread that read a lone answer as much as a pool
    # thread), so thread-local data a tool leaves is there at its next call
    # on that thread. Threads are told apart by their system id, which the
    # system does not give again soon after a thread ends.
    local = threading.local()
    calls = []

    def tool(args):
        calls.append((threading.get_native_id(), getattr(local, "seen", False)))
        local.seen = True
        return '"found"'

    for round_ in range(30):
        obj = connected(provider, TOOL_AGENT)
        obj.register_tool("search", tool)
        provider.chats.extend([tool_call_then_answer] * 2)
        session = await asyncio.wait_for(obj.run("hi", None), BOUND)
        assert json.loads(session)["turns"][-1]["model_response"] == "done", round_
    assert len(calls) == 30 and threading.get_native_id() not in {tid for tid, _ in calls}
    first_calls = {}
    for tid, seen in calls:
        assert seen == (tid in first_calls), calls
        first_calls.setdefault(tid, seen)


# -- Interpreter exit --------------------------------------------------------------------------

EXIT_SCRIPT = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from loopback_provider import LoopbackProvider, Reply

AGENT = sys.argv[2]

async def main():
    provider = LoopbackProvider()
    await provider.__aenter__()
    held = asyncio.Event()

    async def waiting(*args):
        held.set()
        await asyncio.sleep(3600)

    def reply(body):
        if body["messages"][-1]["content"] == "hold":
            return Reply.chat("held", " rest", hold_after=1)
        return Reply.chat("answered")

    for i in range(4):
        obj = OrvalinNative(AGENT)
        obj.set_openai_driver("k", provider.base_url)
        obj.on_intent_partial(lambda *args: None)
        obj.on_middleware_event(lambda event: None)
        if i % 2:
            obj.on_intent(waiting)
        provider.chats.append(reply)
        obj.run("answer" if i % 2 else "hold", None)
    while len(provider.requests) < 4 or not held.is_set():
        await asyncio.sleep(0.01)

asyncio.run(main())
print("left")
"""


def test_a_process_that_leaves_runs_in_flight_exits_cleanly():
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, here, AGENT], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "left\n"

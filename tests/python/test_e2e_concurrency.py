"""Runs together: one object's runs queue, two objects' runs overlap, and a
host thread streaming into an object while its run streams finishes."""

import asyncio
import json

from e2e_support import BOUND, SEARCH_TOOL, agent, connected, exported, until
from loopback_provider import LoopbackProvider, Reply

CALL = "[tool_call: search]\nq: cats\n[/tool_call]"


async def test_two_runs_on_one_object_go_one_after_the_other():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        obj.register_tool("search", lambda args: '{"hits":3}')
        provider.chats += [Reply.chat(CALL, delay=0.02), Reply.chat("One.", delay=0.02), Reply.chat("Two.")]
        first = obj.run("first", None)
        await until(lambda: provider.requests)
        second = obj.run("second", None)
        await asyncio.wait_for(asyncio.gather(first, second), BOUND)

    inputs = [r["body"]["messages"][1]["content"] for r in provider.requests]
    assert inputs == ["first", "first", "first"]
    assert provider.requests[2]["body"]["messages"][-1] == {"role": "user", "content": "second"}
    assert provider.requests[2]["time"] > provider.requests[1]["time"]
    assert [t["model_response"] for t in exported(obj)["turns"]] == [CALL, "One.", "Two."]


async def test_runs_on_two_objects_overlap():
    async with LoopbackProvider() as provider:
        held, other = connected(provider, agent()), connected(provider, agent())
        provider.chats += [Reply.chat("Held", " answer.", hold_after=1), Reply.chat("Quick.")]
        slow = held.run("slow", None)
        await until(lambda: len(provider.requests) == 1)
        quick = await asyncio.wait_for(other.run("quick", None), BOUND)
        # The second object finished while the first one's stream was held.
        assert not slow.done()
        provider.release()
        await asyncio.wait_for(slow, BOUND)

    assert json.loads(quick)["turns"] == [{"input": "quick", "model_response": "Quick."}]
    assert exported(held)["turns"] == [{"input": "slow", "model_response": "Held answer."}]


async def test_a_thread_writing_chunks_while_the_run_streams_finishes():
    loop = asyncio.get_running_loop()
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        partials = []
        obj.on_intent_partial(lambda kind, payload, name: partials.append(kind))
        provider.chats.append(Reply.chat(*["word "] * 200, delay=0.0005))

        def write():
            for _ in range(200):
                obj.write_chunk("host text ")
            return obj.end_stream()

        run = obj.run("hi", None)
        await until(lambda: partials)
        written = loop.run_in_executor(None, write)
        _, ended = await asyncio.wait_for(asyncio.gather(run, written), BOUND)

    assert ended is not None
    assert exported(obj)["turns"][-1]["model_response"] == "word " * 199 + "word"

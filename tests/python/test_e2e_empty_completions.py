"""Empty answers are asked again, 250 ms apart, and leave no recorded turn."""

import json

from e2e_support import agent, connected, exported
from loopback_provider import LoopbackProvider, Reply


async def test_two_empty_answers_then_text_make_three_requests_and_one_recorded_turn():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        provider.chats += [Reply.chat(), Reply.chat(" \n"), Reply.chat("Finally.")]
        await obj.run("hi", None)

    times = [r["time"] for r in provider.requests]
    assert len(times) == 3
    assert all(later - earlier >= 0.25 for earlier, later in zip(times, times[1:])), times
    assert all(r["body"] == provider.requests[0]["body"] for r in provider.requests)
    assert [t["turn_index"] for t in json.loads(obj.get_metadata())["turns"]] == [2]
    assert exported(obj)["turns"] == [{"input": "hi", "model_response": "Finally."}]

"""The native tool-calling protocol over the OpenAI-compatible stream format,
against a provider that refuses a conversation in which a tool call is not
answered exactly once."""

import json

from e2e_support import SEARCH_TOOL, agent, connected, exported
from loopback_provider import LoopbackProvider, Reply

BODY_MEMBERS = {"model", "messages", "stream", "stream_options", "tools", "response_format"}


async def test_two_streamed_calls_are_answered_by_their_ids_and_the_strict_service_accepts_the_next_request():
    async with LoopbackProvider(strict_members=BODY_MEMBERS, strict_tools=True) as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL], protocol="native"))
        queries = []
        obj.register_tool("search", lambda args: queries.append(json.loads(args)["q"]) or '{"hits":3}')
        provider.chats.append(Reply.tool_calls(("c1", "tool_search", '{"q":"cats"}'),
                                               ("c2", "tool_search", '{"q":"dogs"}')))
        provider.chats.append(Reply.chat("Both found."))
        await obj.run("find cats and dogs", None)

    assert provider.refusals == []
    first, second = (r["body"] for r in provider.requests)
    assert [t["function"]["name"] for t in first["tools"]] == ["tool_search"]
    assert first["tools"][0]["type"] == "function"
    assert queries == ["cats", "dogs"]
    assistant, *tools, last = second["messages"][2:]
    assert [c["id"] for c in assistant["tool_calls"]] == ["c1", "c2"]
    assert [(m["role"], m["tool_call_id"], json.loads(m["content"])) for m in tools] == [
        ("tool", "c1", {"hits": 3}), ("tool", "c2", {"hits": 3})]
    assert last == {"role": "user", "content": ""}
    assert second["tools"] == first["tools"]
    assert exported(obj)["turns"][-1]["model_response"] == "Both found."

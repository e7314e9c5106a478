"""Middleware replies steer a run: the llm_start reply's URL and headers, the
error reply's forced restart and swallow, and a provider error without one."""

import json

import pytest

from e2e_support import SEARCH_TOOL, Events, agent, connected, exported
from loopback_provider import LoopbackProvider, Reply

CALL = "[tool_call: search]\nq: cats\n[/tool_call]"
LIMIT = "rate limited, retry later"


async def test_the_llm_start_reply_sends_every_call_to_its_url_with_its_headers_only():
    async with LoopbackProvider() as first, LoopbackProvider() as second:
        obj = connected(first, agent(tools=[SEARCH_TOOL]))
        obj.register_tool("search", lambda args: '{"hits":3}')
        reply = json.dumps({"url": second.chat_url, "headers": {"authorization": "Bearer host"}})
        events = Events({"llm_start": reply})
        obj.on_middleware_event(events)
        second.chats += [Reply.chat(CALL), Reply.chat("Done.")]
        await obj.run("hi", None)

    assert first.requests == []
    assert len(second.requests) == 2
    for request in second.requests:
        assert request["path"] == "/v1/chat/completions"
        auth = [v for k, v in request["raw_headers"] if k.lower() == "authorization"]
        assert auth == ["Bearer host"]
        assert "url" not in request["body"]
    assert exported(obj)["turns"][-1]["model_response"] == "Done."
    assert events.types().count("llm_start") == 1


async def test_a_forced_llm_start_restart_retries_the_same_turn():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        events = Events({"error": '{"forceStart":"llm_start"}'})
        obj.on_middleware_event(events)
        provider.chats += [Reply.text("upstream down", 500, "Internal Server Error"), Reply.chat("Back.")]
        await obj.run("hi", None)

    first, second = (r["body"] for r in provider.requests)
    assert first == second
    assert first["messages"][-1] == {"role": "user", "content": "hi"}
    (error,) = events.of("error")
    assert error["error"] == {"message": "OpenAI API error (500 Internal Server Error): upstream down"}
    assert exported(obj)["turns"] == [{"input": "hi", "model_response": "Back."}]
    assert [t["turn_index"] for t in json.loads(obj.get_metadata())["turns"]] == [1]


async def test_a_swallowed_429_lets_the_run_return_normally():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        events = Events({"error": '{"swallow": true}'})
        obj.on_middleware_event(events)
        provider.chats.append(Reply.text(LIMIT, 429, "Too Many Requests"))
        session = json.loads(await obj.run("hi", None))

    assert len(provider.requests) == 1
    assert session["turns"] == [{"input": "hi", "model_response": ""}]
    assert events.types() == ["run_start", "llm_start", "error", "run_complete"]


async def test_a_429_without_a_handler_raises_the_driver_error_and_stays_in_the_session():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        provider.chats.append(Reply.text(LIMIT, 429, "Too Many Requests"))
        with pytest.raises(RuntimeError) as e:
            await obj.run("hi", None)

    assert type(e.value) is RuntimeError
    assert str(e.value) == "Driver error: OpenAI API error (429 Too Many Requests): " + LIMIT
    assert exported(obj)["turns"][-1]["model_response"] == (
        "(request error: OpenAI API error (429 Too Many Requests): " + LIMIT + ")")

"""Runs over the Gemini stream format: the provider options' "url" reaches
the loopback provider exactly as given, with no key anywhere."""

import json

from e2e_support import SECRET, SEARCH_TOOL, agent, exported
from loopback_provider import LoopbackProvider, Reply
from orvalin_sdk._orvalin_sdk import OrvalinNative

USAGE = {"promptTokenCount": 12, "candidatesTokenCount": 5, "totalTokenCount": 17, "cachedContentTokenCount": 7}


def gemini_agent(provider, **config):
    options = {"type": "literal", "value": {"url": provider.gemini_url, "temperature": 0.5}}
    return agent(model={"type": "gemini", "modelName": "gemini-x", "config": options}, **config)


def keyless(request):
    path = request["path"]
    assert "key=" not in path and SECRET not in path
    assert all(name.lower() not in ("x-goog-api-key", "authorization") for name, _ in request["raw_headers"])
    assert SECRET.encode() not in request["raw_body"]


async def test_a_block_protocol_run_posts_to_the_overridden_url_without_a_key():
    async with LoopbackProvider() as provider:
        obj = OrvalinNative(gemini_agent(provider))
        obj.set_gemini_driver(SECRET)
        provider.geminis.append(Reply.gemini_text("Hello", " there.", usage=USAGE))
        await obj.run("hi", None)

    (request,) = provider.requests
    assert request["method"] == "POST"
    assert request["path"] == "/v1beta/models/gm:streamGenerateContent?alt=sse"
    keyless(request)
    body = request["body"]
    assert list(body) == ["system_instruction", "contents", "generationConfig"]
    assert body["system_instruction"]["parts"][0]["text"].startswith("Be brief.")
    assert body["contents"] == [{"role": "user", "parts": [{"text": "hi"}]}]
    assert body["generationConfig"] == {"temperature": 0.5}
    assert exported(obj)["turns"] == [{"input": "hi", "model_response": "Hello there."}]
    (turn,) = json.loads(obj.get_metadata())["turns"]
    assert turn["usage"] == {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17,
                             "reasoning_tokens": 0, "cached_tokens": 7}
    assert turn["finish_reason"] == "stop"


async def test_a_native_run_gets_function_calls_and_sends_function_responses():
    async with LoopbackProvider(strict_tools=True) as provider:
        obj = OrvalinNative(gemini_agent(provider, tools=[SEARCH_TOOL], protocol="native"))
        obj.set_gemini_driver(SECRET)
        queries = []
        obj.register_tool("search", lambda args: queries.append(json.loads(args)["q"]) or '{"hits":3}')
        provider.geminis.append(Reply.gemini_calls(("tool_search", {"q": "cats"}), ("tool_search", {"q": "dogs"}),
                                                   usage=USAGE))
        provider.geminis.append(Reply.gemini_text("Found both.", usage=USAGE))
        await obj.run("find", None)

    assert provider.refusals == []
    assert queries == ["cats", "dogs"]
    first, second = provider.requests
    for r in (first, second):
        keyless(r)
    declarations = first["body"]["tools"][0]["functionDeclarations"]
    assert [d["name"] for d in declarations] == ["tool_search"]
    contents = second["body"]["contents"]
    calls = [p["functionCall"] for p in contents[1]["parts"]]
    assert calls == [{"name": "tool_search", "args": {"q": "cats"}}, {"name": "tool_search", "args": {"q": "dogs"}}]
    responses = [p["functionResponse"] for c in contents[2:] for p in c["parts"] if "functionResponse" in p]
    assert responses == [{"name": "tool_search", "response": {"hits": 3}}] * 2
    metadata = json.loads(obj.get_metadata())
    assert [t["usage"]["cached_tokens"] for t in metadata["turns"]] == [7, 7]
    assert metadata["aggregate"]["cached_tokens"] == 14
    assert exported(obj)["turns"][-1]["model_response"] == "Found both."

"""The provider key stays out of everything a host sees: error texts, event
documents, exported sessions and standard error (every end-to-end run uses
the key, and conftest.py checks the captured output of every test)."""

import json

import pytest

from e2e_support import SECRET, Events, agent, connected, exported, no_secret
from loopback_provider import LoopbackProvider, Reply
from orvalin_sdk._orvalin_sdk import OrvalinNative

ECHO = "invalid api key: " + SECRET


@pytest.mark.parametrize("route", ["openai", "gemini"])
async def test_a_401_echoing_the_key_gives_an_error_text_without_it(route, monkeypatch, capfd):
    monkeypatch.setenv("ORVALIN_DEBUG_TIMING", "1")
    async with LoopbackProvider() as provider:
        if route == "openai":
            obj = connected(provider, agent())
            provider.chats.append(Reply.text(ECHO, 401, "Unauthorized"))
        else:
            options = {"type": "literal", "value": {"url": provider.gemini_url}}
            obj = OrvalinNative(agent(model={"type": "gemini", "modelName": "g", "config": options}))
            obj.set_gemini_driver(SECRET)
            provider.geminis.append(Reply.text(ECHO, 401, "Unauthorized"))
        intents = []

        async def intent(kind, payload, name):
            intents.append(no_secret(payload))

        obj.on_intent(intent)
        events = Events()
        obj.on_middleware_event(events)
        with pytest.raises(RuntimeError) as e:
            await obj.run("hi", None)

    message = str(e.value)
    assert message.startswith("Driver error: ")
    assert "401 Unauthorized" in message
    no_secret(message)
    no_secret(repr(e.value))
    for error in events.of("error"):
        no_secret(json.dumps(error))
    assert intents and events.of("error")
    assert "(request error: " in exported(obj)["turns"][-1]["model_response"]
    out, err = capfd.readouterr()
    assert "[orvalin][timing]" in err
    no_secret(out)
    no_secret(err)

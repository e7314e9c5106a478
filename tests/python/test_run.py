"""The awaitable run against a loopback provider: its arguments, its value,
its failures and timing marks."""

import asyncio
import json

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply


def model_config(prompt="Be brief."):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                               "prompt": {"type": "literal", "value": prompt}}}]


AGENT = json.dumps({"name": "triage", "modelConfig": model_config()})



def connected(provider, definition=AGENT):
    obj = OrvalinNative(definition)
    obj.set_openai_driver("k", provider.base_url)
    return obj


def skipping_helpers(seen):
    """An intent callable that records every intent and skips helper calls."""

    async def intent(kind, payload, name):
        seen.append((kind, json.loads(payload)))
        return '{"skip":true}' if kind == "helper_call" else None

    return intent


async def test_a_run_returns_the_session_that_export_session_gives_right_after(provider):
    obj = connected(provider)
    provider.chats.append(Reply.chat("Hello", " there"))
    session = await obj.run("hi", None)
    assert type(session) is str
    assert session == obj.export_session()
    assert json.loads(session)["turns"] == [{"input": "hi", "model_response": "Hello there"}]
    assert len(provider.requests) == 1


async def test_a_run_never_awaited_still_performs_the_whole_run(provider):
    obj = connected(provider)
    events = []

    async def middleware(event):
        events.append(json.loads(event)["type"])

    obj.on_middleware_event(middleware)
    provider.chats.append(Reply.chat("Hello"))
    obj.run("hi", None)
    for _ in range(3000):
        if "run_complete" in events:
            break
        await asyncio.sleep(0.01)
    assert events == ["run_start", "llm_start", "intent", "llm_end", "run_complete"]
    assert json.loads(obj.export_session())["turns"] == [{"input": "hi", "model_response": "Hello"}]


# Input text, what the model is sent as the user's words, and whether the
# run's input is a JSON string (a helper path hands only a string on as the
# helper's "user_text").
@pytest.mark.parametrize(
    "text, shown, is_string",
    [
        ("plain words", "plain words", True),
        ('{"a":1}', '{"a":1}', False),
        (" 5 ", "5", False),
        ("1 2", "1 2", True),
        ('"quoted"', "quoted", True),
    ],
)
async def test_the_input_text_is_read_as_one_json_value_or_else_taken_as_a_string(provider, text, shown, is_string):
    obj = connected(provider)
    provider.chats.append(Reply.chat("ok"))
    await obj.run(text, None)
    assert provider.requests[-1]["body"]["messages"][-1] == {"role": "user", "content": shown}

    seen = []
    routed = connected(provider)
    routed.on_intent(skipping_helpers(seen))
    await routed.run(text, '["triage","writer"]')
    calls = [p for k, p in seen if k == "helper_call"]
    assert calls == [{"type": "writer", "args": {"user_text": shown if is_string else ""}}]


async def test_no_input_runs_without_a_user_turn(provider):
    obj = connected(provider)
    provider.chats.append(Reply.chat("ok"))
    session = json.loads(await obj.run(None, None))
    assert [m["role"] for m in provider.requests[-1]["body"]["messages"]] == ["system"]
    assert session["turns"] == []


# The stack text, and the stack the run uses: none keeps the session's.
@pytest.mark.parametrize(
    "stack_text, stack",
    [
        ('["a","b"]', ["a", "b"]),
        ("[1]", ["triage"]),
        ("word", ["triage"]),
        ("{}", ["triage"]),
        ("[]", []),
        (None, ["triage"]),
    ],
)
async def test_the_initial_stack_text_is_a_list_of_names_or_no_stack(provider, stack_text, stack):
    seen = []
    obj = connected(provider)
    obj.on_intent(skipping_helpers(seen))
    provider.chats.append(Reply.chat("ok"))
    session = json.loads(await obj.run("hi", stack_text))
    assert session["stack"] == stack
    helper_calls = [p["type"] for k, p in seen if k == "helper_call"]
    # A stack of two names enters its second through a helper call, without
    # a model call.
    assert helper_calls == (["b"] if len(stack) == 2 else [])
    assert len(provider.requests) == (0 if len(stack) == 2 else 1)


RUN_LABEL = "[orvalin][timing][native] native.bridge.run_async +"


def run_timing_lines(err):
    return [line for line in err.splitlines() if line.startswith(RUN_LABEL)]


async def test_a_successful_run_marks_its_completion(provider, monkeypatch, capfd):
    monkeypatch.setenv("ORVALIN_DEBUG_TIMING", "1")
    obj = connected(provider)
    provider.chats.append(Reply.chat("ok"))
    await obj.run("hi", None)
    lines = run_timing_lines(capfd.readouterr().err)
    assert lines[0] == RUN_LABEL + "0ms start"
    assert len(lines) == 2 and lines[1].endswith("ms engine run complete")


@pytest.mark.parametrize(
    "definition, message",
    [
        (json.dumps({"name": "triage"}), "Missing configuration: No model config"),
        (json.dumps({"name": "triage", "modelConfig": [{"defaultConfig": None}]}),
         "Missing configuration: No default config"),
    ],
)
async def test_a_failing_run_raises_its_message_and_writes_no_completion_mark(
        provider, monkeypatch, capfd, definition, message):
    monkeypatch.setenv("ORVALIN_DEBUG_TIMING", "1")
    obj = connected(provider, definition)
    with pytest.raises(RuntimeError) as e:
        await obj.run("hi", None)
    assert str(e.value) == message
    assert type(e.value) is RuntimeError
    assert run_timing_lines(capfd.readouterr().err) == [RUN_LABEL + "0ms start"]
    assert provider.requests == []

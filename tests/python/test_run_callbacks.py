"""Callbacks reached through the awaitable run: the sub-engine start and
complete callables of a helper, context variables inside the callbacks'
awaitables, and the failures of sub-engine callables reported through the
unraisable hook."""

import asyncio
import contextvars
import json
import sys

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply


def model_config(prompt):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                               "prompt": {"type": "literal", "value": prompt}}}]


# A root agent with one tool and one helper; a run with the stack
# ["triage", "writer"] enters the helper first (its own model call), then
# the root answers.
AGENT = json.dumps({
    "name": "triage",
    "modelConfig": model_config("Be brief."),
    "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}],
    "helpers": [{"name": "writer", "modelConfig": model_config("Write.")}],
})
INTO_HELPER = '["triage","writer"]'
BOUND = 30



@pytest.fixture
def hook(monkeypatch):
    """The calls of sys.unraisablehook, as (exception, object) pairs."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_value, u.object)))
    return seen


def connected(provider):
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("k", provider.base_url)
    return obj


def helper_then_root(provider):
    provider.chats.append(Reply.chat("helper words"))
    provider.chats.append(Reply.chat("root words"))


def helper_request(provider):
    """The messages of the helper's own model call."""
    return provider.requests[0]["body"]["messages"]


async def test_sub_engine_callables_receive_the_helper_name_and_its_session(provider):
    obj = connected(provider)
    calls = []

    async def start(*args):
        calls.append(("start",) + args)

    async def complete(*args):
        calls.append(("complete",) + args)

    obj.on_sub_engine_start(start)
    obj.on_sub_engine_complete(complete)
    helper_then_root(provider)
    await asyncio.wait_for(obj.run("hi", INTO_HELPER), BOUND)
    assert [c[:2] for c in calls] == [("start", "writer"), ("complete", "writer")]
    assert all(len(c) == 3 and type(c[2]) is str for c in calls)
    started, completed = (json.loads(c[2]) for c in calls)
    assert started["turns"] == [] and started["systemPrompt"].startswith("Write.")
    assert completed["turns"] == [{"input": "hi", "model_response": "helper words"}]


async def test_a_session_answered_by_the_start_callable_is_the_helpers(provider):
    obj = connected(provider)

    async def start(helper, session):
        value = json.loads(session)
        value["turns"] = [{"input": "earlier", "model_response": "before"}]
        return json.dumps(value)

    obj.on_sub_engine_start(start)
    helper_then_root(provider)
    await asyncio.wait_for(obj.run("hi", INTO_HELPER), BOUND)
    assert [m["content"] for m in helper_request(provider)[1:]] == ["earlier", "before", "hi"]


var = contextvars.ContextVar("var", default="unset")


async def test_context_variables_set_before_run_reach_the_awaitables_of_the_callbacks(provider):
    obj = connected(provider)
    seen = {}

    def record(name):
        async def callback(*args):
            seen.setdefault(name, set()).add(var.get())

        return callback

    obj.on_intent(record("intent"))
    obj.on_middleware_event(record("middleware"))
    obj.on_sub_engine_start(record("sub_engine_start"))
    obj.on_sub_engine_complete(record("sub_engine_complete"))
    # Plain calls on a worker thread: outside the caller's context.
    obj.register_tool("search", lambda args: seen.setdefault("tool", set()).add(var.get()) or '"found"')
    obj.on_intent_partial(lambda *args: seen.setdefault("partial", set()).add(var.get()))
    provider.chats.append(Reply.chat("helper words"))
    provider.chats.append(Reply.chat("[tool_call: search]\nq: x\n[/tool_call]"))
    provider.chats.append(Reply.chat("root words"))
    var.set("set before")
    await asyncio.wait_for(obj.run("hi", INTO_HELPER), BOUND)
    assert seen == {
        "intent": {"set before"},
        "middleware": {"set before"},
        "sub_engine_start": {"set before"},
        "sub_engine_complete": {"set before"},
        "tool": {"unset"},
        "partial": {"unset"},
    }


def raises(*args):
    raise ValueError("sync")


async def awaits_raise(*args):
    raise ValueError("async")


@pytest.mark.parametrize("register", ["on_sub_engine_start", "on_sub_engine_complete"])
@pytest.mark.parametrize("callable_", [raises, awaits_raise])
async def test_a_failing_sub_engine_callable_is_reported_once_and_the_run_goes_on(provider, hook, register,
                                                                                  callable_):
    obj = connected(provider)
    getattr(obj, register)(callable_)
    helper_then_root(provider)
    session = json.loads(await asyncio.wait_for(obj.run("hi", INTO_HELPER), BOUND))
    # No session from the start callable: the helper starts fresh.
    assert [m["role"] for m in helper_request(provider)] == ["system", "user"]
    assert session["turns"][-1]["model_response"] == "root words"
    assert len(hook) == 1
    exc, source = hook[0]
    assert type(exc) is ValueError and source is callable_


@pytest.mark.parametrize("register", ["on_sub_engine_start", "on_sub_engine_complete"])
async def test_a_cancelled_sub_engine_awaitable_is_not_reported(provider, hook, register):
    loop = asyncio.get_running_loop()

    # Called on a worker thread: the future is made on the test's loop.
    def cancelled(*args):
        fut = loop.create_future()
        loop.call_soon_threadsafe(fut.cancel)
        return fut

    obj = connected(provider)
    getattr(obj, register)(cancelled)
    helper_then_root(provider)
    session = json.loads(await asyncio.wait_for(obj.run("hi", INTO_HELPER), BOUND))
    assert session["turns"][-1]["model_response"] == "root words"
    assert hook == []

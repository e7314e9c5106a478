"""Callback adapters: the partial-intent callable reached through streaming
(a plain call with three str arguments), tools, intents and middleware
reached through the host's process_intents; failures reported through the
unraisable hook, context variables, and re-entry."""

import asyncio
import contextvars
import gc
import json
import sys
import threading
import warnings

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

AGENT = json.dumps({"name": "triage"})
REFUSAL = "Evaluation error: re-entrant call on the same engine from its own callback"


@pytest.fixture
def obj():
    return OrvalinNative(AGENT)


@pytest.fixture
def hook(monkeypatch):
    """The calls of sys.unraisablehook, as (exception, object) pairs."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_value, u.object)))
    return seen


def test_a_partial_callable_gets_three_strs_with_non_ascii_unescaped(obj):
    seen = []
    obj.on_intent_partial(lambda *args: seen.append(args))
    obj.write_chunk("Grüße ✓")
    assert len(seen) == 1
    kind, payload, name = seen[0]
    assert (type(kind), type(payload), type(name)) == (str, str, str)
    assert (kind, name) == ("response_text", "triage")
    assert '"delta":"Grüße ✓"' in payload
    assert json.loads(payload)["delta"] == "Grüße ✓"


def test_a_raising_partial_callable_is_reported_once_and_disturbs_nothing(obj, hook):
    calls = []

    def partial(kind, payload, name):
        calls.append(json.loads(payload)["delta"])
        if len(calls) == 1:
            raise ValueError("bad partial")

    obj.on_intent_partial(partial)
    assert obj.write_chunk("Sure") is None
    assert obj.write_chunk(", here") is None
    assert calls == ["Sure", ", here"]
    assert len(hook) == 1
    exc, source = hook[0]
    assert type(exc) is ValueError and str(exc) == "bad partial"
    assert source is partial


@pytest.mark.parametrize("not_callable", [5, None, "text"])
def test_a_partial_object_that_cannot_be_called_is_reported(obj, hook, not_callable):
    obj.on_intent_partial(not_callable)
    assert obj.write_chunk("Sure") is None
    assert len(hook) == 1
    assert type(hook[0][0]) is TypeError


@pytest.mark.parametrize("call", [lambda o: o.write_chunk("junk"), lambda o: o.end_stream()])
def test_a_partial_callable_writing_to_its_own_object_is_refused(obj, hook, call):
    other = OrvalinNative(AGENT)
    outcomes = []

    def partial(kind, payload, name):
        if outcomes:
            return
        try:
            call(obj)
            outcomes.append("accepted")
        except RuntimeError as e:
            outcomes.append(str(e))
        other.write_chunk("other text")

    obj.on_intent_partial(partial)
    assert obj.write_chunk("Hello") is None
    assert outcomes == [REFUSAL]
    assert hook == []
    # The outer write completed and the object still streams.
    assert obj.write_chunk(" again") is None
    assert obj.end_stream() == "null"
    assert other.end_stream() == "null"


def test_a_thread_writing_to_the_object_while_its_partial_callable_runs_finishes(obj):
    results = []

    def partial(kind, payload, name):
        if results:
            return
        t = threading.Thread(target=lambda: results.append(obj.write_chunk(" and more")))
        results.append("started")
        t.start()
        t.join(timeout=60)
        results.append(t.is_alive())

    obj.on_intent_partial(partial)
    obj.write_chunk("Hello")
    assert results == ["started", None, False]


# -- Tools, intents and middleware through the host's process_intents ----------------

TOOL_AGENT = json.dumps(
    {"name": "triage", "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}]}
)
CALL = "[tool_call: search]\nq: x\n[/tool_call]"


def queued(tool=None):
    """An object with one tool call of "search" queued."""
    obj = OrvalinNative(TOOL_AGENT)
    if tool is not None:
        obj.register_tool("search", tool)
    obj.write_chunk(CALL)
    obj.end_stream()
    return obj


def recorder(seen, answer=None):
    async def intent(kind, payload, name):
        seen.append((kind, json.loads(payload)))
        return answer(kind) if answer else None

    return intent


async def tool_result(tool):
    seen = []
    obj = queued(tool)
    obj.on_intent(recorder(seen))
    await obj.process_intents()
    results = [p["result"] for k, p in seen if k == "tool_result"]
    assert len(results) == 1, seen
    return results[0]


def raises_boom(args):
    raise ValueError("boom")


class Unprintable(Exception):
    """An exception whose str() itself raises."""

    def __str__(self):
        raise RuntimeError("no text")


class Nested:
    class NotAText(Exception):
        """An exception whose str() gives something that is not a str."""

        def __str__(self):
            return 5


def raises_unprintable(args):
    raise Unprintable("hidden")


def raises_not_a_text(args):
    raise Nested.NotAText()


def raises_lone_surrogate(args):
    raise ValueError("bad \ud800 text")


async def async_tool(args):
    ran.append(args)
    return "1"


ran = []


@pytest.mark.parametrize(
    "tool, expected",
    [
        (lambda args: "42", 42),
        (lambda args: "[1, \"a\"]", [1, "a"]),
        (lambda args: "null", None),
        (raises_boom, {"error": "ValueError: boom"}),
        # str() of the exception fails: the type's qualified name and a fixed text.
        (raises_unprintable, {"error": "Unprintable: <exception str() failed>"}),
        (raises_not_a_text, {"error": "Nested.NotAText: <exception str() failed>"}),
        (raises_lone_surrogate, {"error": "ValueError: <exception str() failed>"}),
    ],
)
async def test_a_tools_text_is_read_as_json(tool, expected, hook):
    assert await tool_result(tool) == expected
    assert hook == []


async def test_a_tool_gets_its_arguments_as_json_text():
    got = []
    assert await tool_result(lambda args: got.append(args) or "1") == 1
    assert [json.loads(a) for a in got] == [{"q": "x"}]
    assert type(got[0]) is str


@pytest.mark.parametrize("tool, prefix", [(lambda args: "hello", ""), (lambda args: None, "TypeError"),
                                          (async_tool, "TypeError"), (5, "TypeError")])
async def test_a_tool_failure_is_its_error_text(tool, prefix, hook):
    result = await tool_result(tool)
    assert set(result) == {"error"}
    assert result["error"].startswith(prefix)
    assert result["error"]
    assert ran == []
    assert hook == []


async def test_an_async_tool_fails_with_a_type_error_and_leaves_no_coroutine_unawaited():
    """Scenario async_tool_never_awaited: an async function registered as a
    tool returns a coroutine, which is never awaited; the call fails with
    TypeError, and the coroutine is closed rather than left for the
    garbage collector to warn about."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = await tool_result(async_tool)
        gc.collect()
    assert result["error"].startswith("TypeError: tool result must be str, not coroutine")
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)] == []
    assert ran == []


async def test_a_tool_that_is_not_json_gives_the_readers_message():
    result = await tool_result(lambda args: "hello")
    assert result["error"] != "" and not result["error"].startswith("TypeError")


class Text(str):
    """A str of a subclass, whose release could run Python code."""


@pytest.mark.parametrize("make", [str, Text])
async def test_a_tools_str_is_let_go_once_its_result_is(make):
    """The object reads an exact str in place and copies one of a subclass;
    either way it gives the str back once the result is gone, whichever
    thread lets go of it, a text that is not JSON at once. Non-ASCII text
    reads as its characters."""
    note = "Grüße ✓ " + "x" * 10_000
    for text, expected in [(make(json.dumps({"note": note}, ensure_ascii=False)), {"note": note}),
                           (make("not json " + "y" * 100), None)]:
        before = sys.getrefcount(text)
        result = await tool_result(lambda args: text)
        if expected is None:
            assert set(result) == {"error"}
        else:
            assert result == expected
        gc.collect()
        for _ in range(200):
            if sys.getrefcount(text) == before:
                break
            await asyncio.sleep(0.01)
        assert sys.getrefcount(text) == before


@pytest.mark.parametrize(
    "answer, outcome",
    [
        ('{"skip":true,"result":5}', "skipped"),
        ('{"skip":false,"result":5}', 5),
        ('{"result":null}', None),
        ('{"skip":"true"}', "ran"),
        ("[1]", "ran"),
        ("null", "ran"),
        (None, "ran"),
        ("not json", "ran"),
    ],
)
async def test_an_intent_answer_decides_the_call(answer, outcome):
    seen, calls = [], []
    obj = queued(lambda args: calls.append(args) or '"tool"')
    obj.on_intent(recorder(seen, lambda kind: answer if kind == "tool_call" else None))
    flags = json.loads(await obj.process_intents())
    kinds = [k for k, _ in seen]
    assert kinds[0] == "tool_call"
    if outcome == "skipped":
        assert "tool_skipped" in kinds and calls == []
    elif outcome == "ran":
        assert len(calls) == 1
        assert [p["result"] for k, p in seen if k == "tool_result"] == ["tool"]
    else:
        assert calls == []
        assert [p["result"] for k, p in seen if k == "tool_result"] == [outcome]
    assert set(flags) == {"terminal", "actions", "hard_stop"}


@pytest.mark.parametrize("make", [lambda calls: (lambda kind, payload, name: calls.append(kind) or '{"skip":true}'),
                                  lambda calls: 5])
async def test_an_intent_callable_without_an_awaitable_proceeds(make):
    calls, tool_calls = [], []
    obj = queued(lambda args: tool_calls.append(args) or "1")
    obj.on_intent(make(calls))
    await obj.process_intents()
    assert len(tool_calls) == 1


def raiser(kind, *args):
    raise ValueError("sync")


async def awaits_raise(*args):
    raise ValueError("async")


@pytest.mark.parametrize("register", ["on_intent", "on_middleware_event"])
@pytest.mark.parametrize("callable_", [raiser, awaits_raise])
async def test_a_swallowed_failure_is_reported_once_with_its_callable(register, callable_, hook):
    tool_calls = []
    obj = queued(lambda args: tool_calls.append(args) or "1")
    getattr(obj, register)(callable_)
    await obj.process_intents()
    assert len(tool_calls) == 1
    assert len(hook) >= 1
    assert all(type(e) is ValueError for e, _ in hook)
    assert all(o is callable_ for _, o in hook)
    # Once per failing call: the number of calls the callable got.
    assert len({id(e) for e, _ in hook}) == len(hook)


async def test_a_cancelled_awaitable_is_not_reported(hook):
    tool_calls = []
    obj = queued(lambda args: tool_calls.append(args) or "1")

    loop = asyncio.get_running_loop()

    # Called on a worker thread: the future is made on the test's loop.
    def intent(kind, payload, name):
        fut = loop.create_future()
        loop.call_soon_threadsafe(fut.cancel)
        return fut

    obj.on_intent(intent)
    await obj.process_intents()
    assert len(tool_calls) == 1
    assert hook == []


async def test_a_middleware_reply_of_empty_text_is_passed_on():
    events = []

    async def middleware(event):
        events.append(json.loads(event))
        return ""

    obj = queued(lambda args: "1")
    obj.on_middleware_event(middleware)
    await obj.process_intents()
    assert events


var = contextvars.ContextVar("var", default="unset")


async def test_context_variables_reach_the_intent_awaitables():
    seen = []

    async def intent(kind, payload, name):
        seen.append(var.get())

    obj = queued(lambda args: "1")
    obj.on_intent(intent)
    var.set("set before")
    await obj.process_intents()
    assert seen and set(seen) == {"set before"}


async def test_process_intents_from_a_callback_of_its_own_object_is_refused():
    outcomes = []
    other = OrvalinNative(TOOL_AGENT)
    obj = queued(lambda args: "1")

    async def intent(kind, payload, name):
        if kind != "tool_call":
            return None
        try:
            await obj.process_intents()
            outcomes.append("ran")
        except RuntimeError as e:
            outcomes.append(str(e))
        outcomes.append(await other.process_intents())

    obj.on_intent(intent)
    await obj.process_intents()
    assert outcomes == [REFUSAL, '{"terminal":false,"actions":false,"hard_stop":false}']


async def test_a_callback_of_another_object_calling_back_into_the_first_is_refused():
    outcomes = []
    obj = queued(lambda args: "1")
    other = queued(lambda args: "1")

    async def other_intent(kind, payload, name):
        if kind == "tool_call":
            try:
                await obj.process_intents()
                outcomes.append("ran")
            except RuntimeError as e:
                outcomes.append(str(e))

    async def intent(kind, payload, name):
        if kind == "tool_call":
            await other.process_intents()

    other.on_intent(other_intent)
    obj.on_intent(intent)
    await obj.process_intents()
    assert outcomes == [REFUSAL]


async def test_a_tool_running_its_own_object_in_a_new_loop_gets_the_refusal():
    holder = []

    def tool(args):
        try:
            asyncio.run(holder[0].process_intents())
            return '"ran"'
        except RuntimeError as e:
            return json.dumps(str(e))

    obj = queued(tool)
    holder.append(obj)
    seen = []
    obj.on_intent(recorder(seen))
    await obj.process_intents()
    assert [p["result"] for k, p in seen if k == "tool_result"] == [REFUSAL]

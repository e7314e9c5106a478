"""The class OrvalinNative: its surface, construction, synchronous methods,
argument conversion, registration and garbage collection."""

import asyncio
import collections.abc
import gc
import json
import os
import subprocess
import sys
import threading
import weakref

import pytest

import orvalin_sdk._orvalin_sdk as native
from orvalin_sdk._orvalin_sdk import OrvalinNative


def model_config(prompt):
    return [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"}, "prompt": prompt}}]


# The prompt greets the context's user, so the context shows in the export.
AGENT = json.dumps(
    {
        "name": "triage",
        "modelConfig": model_config(
            {
                "type": "parts",
                "value": [
                    {"type": "literal", "value": "Hi "},
                    {"type": "memberAccess", "object": {"type": "varRef", "value": "ctx"}, "properties": ["user"]},
                ],
            }
        ),
        "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}],
        "helpers": [{"name": "writer", "modelConfig": model_config({"type": "literal", "value": "Write."})}],
    }
)

METHODS = [
    ("set_gemini_driver", "($self, api_key)"),
    ("set_groq_driver", "($self, api_key)"),
    ("set_openai_driver", "($self, api_key, base_url)"),
    ("set_custom_driver", "($self, id, api_key, base_url)"),
    ("set_context", "($self, context_json)"),
    ("get_tool_names", "($self)"),
    ("get_tool_schemas", "($self)"),
    ("get_metadata", "($self)"),
    ("export_session", "($self)"),
    ("import_session", "($self, json)"),
    ("clear_session", "($self)"),
    ("generate_prompt", "($self, helper_name)"),
    ("write_chunk", "($self, chunk)"),
    ("end_stream", "($self)"),
    ("clear_listeners", "($self)"),
    ("run", "($self, input, initial_stack_json)"),
    ("process_intents", "($self)"),
    ("embed", "($self, text)"),
    ("embed_batch", "($self, texts)"),
    ("register_tool", "($self, name, callback)"),
    ("on_intent", "($self, callback)"),
    ("on_sub_engine_start", "($self, callback)"),
    ("on_sub_engine_complete", "($self, callback)"),
    ("on_middleware_event", "($self, callback)"),
    ("on_intent_partial", "($self, callback)"),
]

CALLBACK_SLOTS = ["on_intent", "on_intent_partial", "on_middleware_event", "on_sub_engine_start", "on_sub_engine_complete"]

FRESH_METADATA = (
    '{"aggregate":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,'
    '"reasoning_tokens":0,"cached_tokens":0},"turns":[]}'
)


@pytest.fixture
def obj():
    return OrvalinNative(AGENT)


# -- The class --------------------------------------------------------------


def test_module_exposes_the_one_class():
    assert native.__all__ == ["OrvalinNative"]
    assert native.__doc__ == ""
    assert native.OrvalinNative is OrvalinNative
    assert OrvalinNative.__module__ == "builtins"
    assert OrvalinNative.__qualname__ == "OrvalinNative"
    assert OrvalinNative.__text_signature__ == "(ir_json)"


def test_the_class_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Sub(OrvalinNative):
            pass


def test_instances_have_no_attributes_of_their_own_and_no_weak_references(obj):
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_the_methods_are_listed_in_order_with_their_signatures():
    names = [name for name in OrvalinNative.__dict__ if not name.startswith("__")]
    assert names == [name for name, _ in METHODS]
    for name, signature in METHODS:
        assert getattr(OrvalinNative, name).__text_signature__ == signature, name


def test_a_method_called_on_another_object_raises_type_error():
    with pytest.raises(TypeError):
        OrvalinNative.get_metadata(object())


# -- Construction ---------------------------------------------------------------


def test_a_definition_without_a_name_is_refused():
    with pytest.raises(ValueError) as e:
        OrvalinNative("{}")
    assert str(e.value) == "Failed to parse IR JSON: missing field `name` at line 1 column 2"
    assert type(e.value) is ValueError


def test_text_after_the_definition_is_refused():
    with pytest.raises(ValueError) as e:
        OrvalinNative('{"name":"a"} {}')
    assert str(e.value).startswith("Failed to parse IR JSON: ")


def test_the_definition_must_be_a_str():
    with pytest.raises(TypeError, match="ir_json"):
        OrvalinNative(b"{}")
    with pytest.raises(TypeError):
        OrvalinNative()
    with pytest.raises(TypeError):
        OrvalinNative(AGENT, AGENT)


def test_a_str_subclass_and_a_keyword_are_accepted():
    class Text(str):
        pass

    assert OrvalinNative(Text(AGENT)).get_tool_names() == ["search"]
    assert OrvalinNative(ir_json=AGENT).get_tool_names() == ["search"]


def construct_with_timing(value, definition):
    env = dict(os.environ)
    env["ORVALIN_DEBUG_TIMING"] = value
    code = (
        "import sys\n"
        "from orvalin_sdk._orvalin_sdk import OrvalinNative\n"
        "try:\n"
        "    OrvalinNative(sys.argv[1])\n"
        "except ValueError:\n"
        "    pass\n"
    )
    done = subprocess.run([sys.executable, "-c", code, definition], env=env, capture_output=True, text=True, check=True)
    return done.stderr.splitlines()


def test_timing_lines_of_one_construction():
    prefix = "[orvalin][timing][native] native.bridge.new +"
    lines = construct_with_timing("yes", AGENT)
    assert lines[0] == prefix + "0ms start"
    assert len(lines) == 4
    for line, step in zip(lines[1:], ["parsed ir", "constructed engine", "loaded shared runtime"]):
        assert line.startswith(prefix)
        number, rest = line[len(prefix) :].split("ms ", 1)
        assert number.isdigit() and rest == step
    assert construct_with_timing("yes", "{}") == [prefix + "0ms start"]


@pytest.mark.parametrize("value", ["Yes", "on", " 1", "1 ", ""])
def test_timing_stays_off_for_other_spellings(value):
    assert construct_with_timing(value, AGENT) == []


# -- Drivers ---------------------------------------------------------------------------


def test_driver_setters_take_their_arguments(obj):
    obj.set_gemini_driver("k")
    obj.set_groq_driver(api_key="k")
    obj.set_openai_driver("k", None)
    obj.set_openai_driver(api_key="k", base_url="http://127.0.0.1:9/v1")
    obj.set_custom_driver("local", "k", "http://127.0.0.1:9/v1")
    obj.set_custom_driver(id="openai", api_key="k", base_url="http://127.0.0.1:9/v1")


def test_set_openai_driver_needs_its_base_url(obj):
    with pytest.raises(TypeError, match="base_url"):
        obj.set_openai_driver("k")
    with pytest.raises(TypeError, match="base_url"):
        obj.set_openai_driver("k", 5)


def test_set_custom_driver_refuses_none_as_base_url(obj):
    with pytest.raises(TypeError, match="argument 'base_url' must be str, not NoneType"):
        obj.set_custom_driver("c", "k", None)


# -- Context, tools, session, metadata --------------------------------------------------


def test_set_context_refuses_text_that_is_not_one_json_value(obj):
    obj.set_context('{"user":"ada"}')
    before = (obj.export_session(), obj.generate_prompt(None))
    assert "ada" in before[0]
    for text in ["nope", '{"a":1} x', ""]:
        with pytest.raises(ValueError) as e:
            obj.set_context(text)
        assert str(e.value).startswith("Invalid context json: ")
    assert (obj.export_session(), obj.generate_prompt(None)) == before
    obj.set_context("[1]")
    obj.set_context(' "text" ')


@pytest.mark.parametrize(
    "definition, names, schemas",
    [
        ({"name": "a"}, [], "[]"),
        (
            {
                "name": "a",
                "tools": [
                    {"name": "search", "params": {"z": 1, "a": 2}, "returns": None, "examples": [1]},
                    {"name": "fetch", "description": "", "params": None, "returns": {"type": "string"}},
                    {"name": "search", "description": "Søk “x”", "params": [1.5], "returns": True},
                ],
            },
            ["search", "fetch", "search"],
            '[{"name":"search","description":null,"params":{"z":1,"a":2},"returns":null},'
            '{"name":"fetch","description":"","params":null,"returns":{"type":"string"}},'
            '{"name":"search","description":"Søk “x”","params":[1.5],"returns":true}]',
        ),
        (
            {
                "name": "a",
                "workflows": [
                    {"flowName": "f", "returns": None, "tools": [{"name": "w", "params": {}, "returns": None}]}
                ],
                "helpers": [{"name": "h", "tools": [{"name": "t", "params": {}, "returns": None}]}],
            },
            [],
            "[]",
        ),
    ],
)
def test_tool_names_and_schemas(definition, names, schemas):
    obj = OrvalinNative(json.dumps(definition, ensure_ascii=False))
    assert obj.get_tool_names() == names
    assert obj.get_tool_schemas() == schemas


def test_session_export_and_import(obj):
    exported = obj.export_session()
    assert isinstance(exported, str)
    json.loads(exported)
    obj.import_session(exported)
    assert obj.export_session() == exported
    with pytest.raises(RuntimeError) as e:
        obj.import_session("")
    assert str(e.value) == "Serialization error: EOF while parsing a value at line 1 column 0"
    obj.clear_session()
    assert obj.export_session() == exported


def test_generate_prompt(obj):
    assert isinstance(obj.generate_prompt(None), str)
    assert isinstance(obj.generate_prompt("writer"), str)
    with pytest.raises(RuntimeError) as e:
        obj.generate_prompt("nope")
    assert str(e.value) == "Unknown helper: nope"
    assert type(e.value) is RuntimeError


def test_metadata_of_a_fresh_object(obj):
    assert obj.get_metadata() == FRESH_METADATA


# -- Streaming ---------------------------------------------------------------------------


def test_a_streamed_tool_call_ends_with_null(obj):
    assert obj.write_chunk("[tool_call: search]\nq: x\n[/tool_call]") is None
    assert obj.end_stream() == "null"


def test_end_stream_takes_no_argument(obj):
    with pytest.raises(TypeError):
        obj.end_stream(1)
    with pytest.raises(TypeError, match="chunk"):
        obj.write_chunk(1)


def test_two_threads_stream_into_one_object_at_once(obj):
    errors = []

    def stream(word):
        try:
            for _ in range(200):
                obj.write_chunk(word)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=stream, args=(w,)) for w in ("alpha ", "beta ")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert obj.end_stream() == "null"


# -- Argument conversion -------------------------------------------------------------------

LONE = "\ud800"


@pytest.mark.parametrize(
    "call",
    [
        lambda o: OrvalinNative(LONE),
        lambda o: o.set_gemini_driver(LONE),
        lambda o: o.set_groq_driver(LONE),
        lambda o: o.set_openai_driver("k", LONE),
        lambda o: o.set_custom_driver(LONE, "k", "u"),
        lambda o: o.set_context(LONE),
        lambda o: o.import_session(LONE),
        lambda o: o.generate_prompt(LONE),
        lambda o: o.write_chunk(LONE),
        lambda o: o.run(LONE, None),
        lambda o: o.run(None, LONE),
        lambda o: o.embed(LONE),
        lambda o: o.embed_batch(["a", LONE]),
        lambda o: o.register_tool(LONE, print),
    ],
)
def test_a_lone_surrogate_raises_the_codecs_error(obj, call):
    with pytest.raises(UnicodeEncodeError):
        call(obj)


class RegisteredSequence:
    """Not a sequence for the C API; registered as one with the ABC."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


collections.abc.Sequence.register(RegisteredSequence)


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda o: o.embed_batch("abc"), "texts"),
        (lambda o: o.embed_batch(["a", 1]), "texts"),
        (lambda o: o.embed_batch(b"ab"), "texts"),
        (lambda o: o.embed_batch(x for x in ["a"]), "texts"),
        (lambda o: o.embed_batch({"a": 1}), "texts"),
        (lambda o: o.embed(1), "text"),
        (lambda o: o.run(1, None), "input"),
        (lambda o: o.run(None, ["a"]), "initial_stack_json"),
    ],
)
def test_awaitable_arguments_are_converted_first(obj, call, param):
    with pytest.raises(TypeError, match=f"'{param}'"):
        call(obj)


async def test_awaitable_arguments_are_converted_also_inside_a_loop(obj):
    with pytest.raises(TypeError, match="'texts'"):
        obj.embed_batch("abc")


@pytest.mark.parametrize(
    "call",
    [
        lambda o: o.run("hello", None),
        lambda o: o.run(None, '["a"]'),
        lambda o: o.process_intents(),
        lambda o: o.embed("x"),
        lambda o: o.embed_batch(["a", "b"]),
        lambda o: o.embed_batch(("a", "b")),
        lambda o: o.embed_batch(RegisteredSequence(["a"])),
        lambda o: o.embed_batch([]),
    ],
)
def test_awaitable_methods_need_a_running_loop(obj, call):
    with pytest.raises(RuntimeError) as e:
        call(obj)
    with pytest.raises(RuntimeError) as expected:
        asyncio.get_running_loop()
    assert str(e.value) == str(expected.value)
    assert obj.get_metadata() == FRESH_METADATA


# -- Registration and garbage collection ---------------------------------------------------


def test_any_object_may_be_registered(obj):
    obj.register_tool("t", 5)
    obj.register_tool(name="t", callback=None)
    for slot in CALLBACK_SLOTS:
        getattr(obj, slot)(5)
        getattr(obj, slot)(callback="not callable")
    with pytest.raises(TypeError, match="'name'"):
        obj.register_tool(5, print)


@pytest.mark.parametrize(
    "register",
    [
        lambda o, cb: o.register_tool("search", cb),
        lambda o, cb: o.on_intent(cb),
        lambda o, cb: o.on_intent_partial(cb),
        lambda o, cb: o.on_middleware_event(cb),
        lambda o, cb: o.on_sub_engine_start(cb),
        lambda o, cb: o.on_sub_engine_complete(cb),
    ],
)
def test_a_callback_closing_over_its_object_is_collected(register):
    obj = OrvalinNative(AGENT)

    def callback(*args):
        return obj

    register(obj, callback)
    alive = weakref.ref(callback)
    del obj, callback
    gc.collect()
    assert alive() is None


def make_callback():
    def callback(*args):
        return None

    return callback


@pytest.mark.parametrize("slot", CALLBACK_SLOTS)
def test_a_new_registration_releases_the_replaced_callable_at_once(obj, slot):
    first = make_callback()
    alive = weakref.ref(first)
    getattr(obj, slot)(first)
    del first
    assert alive() is not None
    getattr(obj, slot)(make_callback())
    assert alive() is None


def test_a_new_tool_registration_releases_only_that_tools_callable(obj):
    first, other = make_callback(), make_callback()
    alive_first, alive_other = weakref.ref(first), weakref.ref(other)
    obj.register_tool("search", first)
    obj.register_tool("fetch", other)
    del first, other
    obj.register_tool("search", make_callback())
    assert alive_first() is None
    assert alive_other() is not None


def test_clear_listeners_releases_the_five_callbacks_and_keeps_the_tools(obj):
    refs = []
    for slot in CALLBACK_SLOTS:
        cb = make_callback()
        refs.append(weakref.ref(cb))
        getattr(obj, slot)(cb)
        del cb
    tool = make_callback()
    tool_ref = weakref.ref(tool)
    obj.register_tool("search", tool)
    del tool
    obj.set_gemini_driver("k")
    assert all(r() is not None for r in refs)
    obj.clear_listeners()
    assert [r() for r in refs] == [None] * 5
    assert tool_ref() is not None
    obj.clear_listeners()


def test_dropping_the_object_releases_its_callbacks():
    obj = OrvalinNative(AGENT)
    cb = make_callback()
    alive = weakref.ref(cb)
    obj.on_intent(cb)
    obj.register_tool("search", cb)
    del cb
    assert alive() is not None
    del obj
    assert alive() is None

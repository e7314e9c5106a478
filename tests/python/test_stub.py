"""The typed stub _orvalin_sdk.pyi: installed beside the module with its
py.typed marker, naming exactly the class's methods with the same
parameters, giving the types the methods really return, and passing
`mypy --strict` on the examples and on typed_usage.py."""

import ast
import asyncio
import inspect
import json
import os
import pathlib
import subprocess
import sys
import types
import typing

import pytest

import orvalin_sdk._orvalin_sdk as native
from orvalin_sdk._orvalin_sdk import OrvalinNative

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALLED = pathlib.Path(native.__file__).parent
STUB = INSTALLED / "_orvalin_sdk.pyi"

AGENT = json.dumps(
    {
        "name": "triage",
        "modelConfig": [
            {"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                               "prompt": {"type": "literal", "value": "Be brief."}}}
        ],
        "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}],
    }
)


def stub_class() -> ast.ClassDef:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == ["OrvalinNative"]
    return classes[0]


def stub_methods() -> dict[str, ast.FunctionDef]:
    return {node.name: node for node in stub_class().body if isinstance(node, ast.FunctionDef)}


def class_methods() -> list[str]:
    return [name for name, value in vars(OrvalinNative).items() if isinstance(value, types.MethodDescriptorType)]


def stub_hints() -> dict[str, dict[str, object]]:
    """The stub's annotations, evaluated: the stub is plain Python."""
    namespace: dict[str, object] = {}
    exec(compile(STUB.read_text(encoding="utf-8"), str(STUB), "exec"), namespace)
    cls = namespace["OrvalinNative"]
    return {name: typing.get_type_hints(getattr(cls, name)) for name in ["__init__", *class_methods()]}


def test_stub_and_marker_are_installed_from_this_tree():
    assert (INSTALLED / "py.typed").is_file()
    source = ROOT / "python" / "orvalin_sdk" / "_orvalin_sdk.pyi"
    assert STUB.read_text(encoding="utf-8") == source.read_text(encoding="utf-8"), "reinstall the package"


def test_stub_names_exactly_the_class_methods_in_table_order():
    names = [name for name in stub_methods() if name != "__init__"]
    assert names == class_methods()
    module_all = next(node for node in ast.parse(STUB.read_text(encoding="utf-8")).body
                      if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert ast.literal_eval(module_all.value) == native.__all__


@pytest.mark.parametrize("name", ["__init__", *class_methods()])
def test_stub_parameters_match_the_class(name):
    node = stub_methods()[name]
    args = node.args
    # Every parameter may be given by position or keyword and must be given.
    assert not args.posonlyargs and not args.kwonlyargs and args.vararg is None and args.kwarg is None
    assert not args.defaults
    assert args.args[0].arg == "self"
    stub_params = [a.arg for a in args.args[1:]]
    runtime = inspect.signature(OrvalinNative if name == "__init__" else getattr(OrvalinNative, name))
    runtime_params = [p for p in runtime.parameters.values() if p.name != "self"]
    assert stub_params == [p.name for p in runtime_params]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in runtime_params)
    # Typed throughout, and documented for editors.
    assert all(a.annotation is not None for a in args.args[1:]) and node.returns is not None
    assert ast.get_docstring(node)


def conforms(value, hint) -> bool:
    origin = typing.get_origin(hint)
    if hint is None:
        return value is None
    if origin is None:
        return isinstance(value, hint)
    if origin is list:
        (item,) = typing.get_args(hint)
        return isinstance(value, list) and all(conforms(v, item) for v in value)
    raise AssertionError(f"no check for {hint}")


# Each synchronous method with arguments that succeed.
SYNC_CALLS = [
    ("set_gemini_driver", ("key",)),
    ("set_groq_driver", ("key",)),
    ("set_openai_driver", ("key", None)),
    ("set_custom_driver", ("local", "key", "http://127.0.0.1:9/v1")),
    ("set_context", ('{"user": "Ada"}',)),
    ("get_tool_names", ()),
    ("get_tool_schemas", ()),
    ("get_metadata", ()),
    ("export_session", ()),
    ("clear_session", ()),
    ("generate_prompt", (None,)),
    ("write_chunk", ("[response]Hi[/response]",)),
    ("end_stream", ()),
    ("clear_listeners", ()),
    ("register_tool", ("search", lambda arguments_json: "{}")),
    ("on_intent", (lambda kind, payload, agent: None,)),
    ("on_sub_engine_start", (lambda helper, session: None,)),
    ("on_sub_engine_complete", (lambda helper, session: None,)),
    ("on_middleware_event", (lambda event: None,)),
    ("on_intent_partial", (lambda kind, payload, agent: None,)),
]


@pytest.mark.parametrize("name,args", SYNC_CALLS, ids=[c[0] for c in SYNC_CALLS])
def test_synchronous_results_have_the_stub_types(name, args):
    agent = OrvalinNative(AGENT)
    hint = stub_hints()[name]["return"]
    assert conforms(getattr(agent, name)(*args), hint), hint


def test_import_session_result_has_the_stub_type():
    agent = OrvalinNative(AGENT)
    assert conforms(agent.import_session(agent.export_session()), stub_hints()["import_session"]["return"])


async def test_awaitables_are_futures_of_the_stub_types():
    agent = OrvalinNative(AGENT)
    hints = stub_hints()
    for name, args in [("run", (None, None)), ("embed", ("a",)), ("embed_batch", (["a"],))]:
        assert typing.get_origin(hints[name]["return"]) is asyncio.Future
        future = getattr(agent, name)(*args)
        assert isinstance(future, asyncio.Future), name
        with pytest.raises(RuntimeError):  # no driver, no embedding model
            await future
    hint = hints["process_intents"]["return"]
    (result,) = typing.get_args(hint)
    future = agent.process_intents()
    assert isinstance(future, asyncio.Future) and conforms(await future, result)


def test_mypy_strict_passes_on_examples_and_typed_usage(tmp_path):
    try:
        import mypy  # noqa: F401
    except ImportError:
        # ./setup.sh installs it, so a run in CI must have it; a developer's
        # older environment is told what to install.
        missing = "mypy is not installed in this Python: ./setup.sh installs it, or `python -m pip install mypy`"
        if os.environ.get("CI"):
            pytest.fail(missing)
        pytest.skip(missing)
    # Run from an empty folder so that only the installed package is found.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", f"--cache-dir={tmp_path / 'cache'}",
         str(ROOT / "examples"), str(ROOT / "tests" / "python" / "typed_usage.py")],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr

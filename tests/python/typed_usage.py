"""Typed use of every method of OrvalinNative, for `mypy --strict` against
the installed stub (test_stub.py runs it; nothing here is executed).

`use` calls each method as a host would and pins what it gives back.
`misuse` holds calls the stub must refuse: each line carries the error
mypy has to report, and under --strict an ignore that mypy does not need is
itself an error, so a stub that accepts one of them fails the check.
"""

import asyncio
import json

from typing_extensions import assert_type

from orvalin_sdk._orvalin_sdk import OrvalinNative


def lookup(arguments_json: str) -> str:
    return json.dumps({"found": json.loads(arguments_json)})


async def decide(kind: str, payload_json: str, agent_name: str) -> str | None:
    return json.dumps({"skip": True}) if kind == "ui" else None


def watch(kind: str, partial_json: str, agent_name: str) -> None:
    print(kind, partial_json, agent_name)


async def steer(event_json: str) -> str | None:
    return None


async def sub_start(helper_name: str, session_json: str) -> str | None:
    return session_json


async def sub_complete(helper_name: str, session_json: str) -> None:
    pass


async def use(agent: OrvalinNative) -> None:
    agent.set_gemini_driver("key")
    agent.set_groq_driver(api_key="key")
    agent.set_openai_driver("key", None)
    agent.set_openai_driver(api_key="key", base_url="http://127.0.0.1:8080/v1")
    agent.set_custom_driver("local", "key", "http://127.0.0.1:8080/v1")
    agent.set_context(json.dumps({"user": "Ada"}))
    assert_type(agent.get_tool_names(), list[str])
    assert_type(agent.get_tool_schemas(), str)
    assert_type(agent.get_metadata(), str)
    session = agent.export_session()
    assert_type(session, str)
    agent.import_session(session)
    agent.clear_session()
    assert_type(agent.generate_prompt(None), str)
    assert_type(agent.generate_prompt("writer"), str)
    agent.write_chunk("[response]Hi[/response]")
    assert_type(agent.end_stream(), str)

    agent.register_tool("lookup", lookup)
    agent.register_tool("echo", lambda arguments_json: arguments_json)
    agent.on_intent(decide)
    agent.on_intent_partial(watch)
    agent.on_middleware_event(steer)
    agent.on_sub_engine_start(sub_start)
    agent.on_sub_engine_complete(sub_complete)
    agent.clear_listeners()

    pending = agent.run("What is the weather in Paris?", None)
    assert_type(pending, asyncio.Future[str])
    assert_type(await pending, str)
    assert_type(await agent.run(input=None, initial_stack_json='["triage"]'), str)
    assert_type(await agent.process_intents(), str)
    assert_type(await agent.embed("text"), list[float])
    assert_type(await agent.embed_batch(["a", "b"]), list[list[float]])
    assert_type(await agent.embed_batch(("a", "b")), list[list[float]])


def misuse(agent: OrvalinNative) -> None:
    OrvalinNative(b"{}")  # type: ignore[arg-type]
    agent.set_custom_driver("local", "key", None)  # type: ignore[arg-type]
    agent.set_openai_driver("key")  # type: ignore[call-arg]
    agent.set_context({"user": "Ada"})  # type: ignore[arg-type]
    agent.end_stream(None)  # type: ignore[call-arg]
    agent.run("hi")  # type: ignore[call-arg]
    agent.embed_batch([1, 2])  # type: ignore[list-item]
    agent.register_tool("lookup", watch)  # type: ignore[arg-type]
    agent.register_tool("lookup", steer)  # type: ignore[arg-type]
    agent.on_intent(watch)  # type: ignore[arg-type]
    agent.on_middleware_event(decide)  # type: ignore[arg-type]
    agent.on_sub_engine_start(steer)  # type: ignore[arg-type]
    names: list[int] = agent.get_tool_names()  # type: ignore[assignment]
    text: str = agent.run(None, None)  # type: ignore[assignment]
    print(names, text)


class Derived(OrvalinNative):  # type: ignore[misc]
    pass

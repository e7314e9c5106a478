"""A "thenContinue" helper runs as a sub-engine on the same provider, and the
calling agent's next request carries its result."""

import json

import pytest

from e2e_support import Events, connected, exported, literal, model_config
from loopback_provider import LoopbackProvider, Reply

NOTE = ("planner has responded to the user directly. No further action needed.\n"
        + " " * 28 + "unless you have distinct task that is differ from what we have completed entirely.\n"
        + " " * 28 + "you can end by providing a useful comment to the user\n"
        + " " * 28)
PLANNER = {"name": "planner", "modelConfig": model_config(prompt="Plan.")}
MAIN = json.dumps({"name": "main", "modelConfig": model_config(prompt="Route."), "helpers": [PLANNER],
                   "helperHandoff": {"planner": "thenContinue"}})
CALL = "[helper_call: planner]\ninput: a trip\n[/helper]"
PLAN = "[response_text]Day one: walk.[/response_text]"


@pytest.mark.parametrize("with_start", [False, True])
async def test_a_then_continue_helper_runs_as_a_sub_engine(with_start):
    assert len(NOTE) == 291
    async with LoopbackProvider() as provider:
        obj = connected(provider, MAIN)
        events = Events()
        obj.on_middleware_event(events)
        started, completed = [], []

        async def start(name, session):
            started.append((name, json.loads(session)["stack"]))

        async def complete(name, session):
            completed.append((name, json.loads(session)["turns"][-1]["model_response"]))

        if with_start:
            obj.on_sub_engine_start(start)
        obj.on_sub_engine_complete(complete)
        provider.chats += [Reply.chat(CALL), Reply.chat(PLAN), Reply.chat("Enjoy the trip.")]
        await obj.run("plan a trip", None)

    main1, helper, main2 = (r["body"]["messages"] for r in provider.requests)
    assert main1[0]["content"].startswith("Route.")
    assert helper[0]["role"] == "system" and helper[0]["content"].startswith("Plan.")
    assert not helper[0]["content"].startswith("Route.")
    helper_types = [e["type"] for e in events.events if e["type"].startswith("sub_engine")]
    assert helper_types == (["sub_engine_start"] if with_start else []) + ["sub_engine_complete"]
    assert started == ([("planner", [])] if with_start else [])
    assert completed == [("planner", PLAN)]
    (done,) = events.of("sub_engine_complete")
    assert done["helper"] == "planner" and done["context"]["stack"] == ["main", "planner"]

    results = main2[-1]
    assert results == {"role": "user", "content": "[result]\nname: helper:planner\nargs:\n  input: a trip\n"
                                              "result:\n  status: complete\n  note: " + json.dumps(NOTE) + "\n[/result]"}
    assert exported(obj)["turns"][-1]["model_response"] == "Enjoy the trip."
    assert exported(obj)["stack"] == ["main"]

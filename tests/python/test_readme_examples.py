"""The code examples of README.md run as the README shows them: bounding a
run with `asyncio.wait_for`, and a tool that runs another agent."""

import asyncio
import json
import os
import re

from orvalin_sdk._orvalin_sdk import OrvalinNative

from e2e_support import BOUND, agent, connected
from loopback_provider import LoopbackProvider, Reply

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def readme_examples():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def example_defining(name):
    (found,) = [code for code in readme_examples() if f"def {name}(" in code]
    return found


async def test_the_bounded_run_example_gives_up_on_a_stalled_stream():
    async with LoopbackProvider() as provider:
        names = {"asyncio": asyncio, "OrvalinNative": OrvalinNative}
        exec(example_defining("ask"), names)
        obj = connected(provider, agent())
        provider.chats.append(Reply.chat("Hel", "lo", hold_after=1))
        assert await asyncio.wait_for(names["ask"](obj, "hi", 0.2), BOUND) is None
        provider.chats.append(Reply.chat("Fine."))
        session = await asyncio.wait_for(names["ask"](obj, "again"), BOUND)
        assert json.loads(session)["turns"][-1] == {"input": "again", "model_response": "Fine."}


async def test_the_nested_run_example_runs_another_agent_from_a_tool():
    consult_tool = {"name": "consult", "params": {"question": {"type": "string"}}, "returns": None}
    async with LoopbackProvider() as provider:
        outer = connected(provider, agent(tools=[consult_tool]))
        other = connected(provider, agent(name="expert"))
        provider.chats.extend([Reply.chat("[tool_call: consult]\nquestion: Why?\n[/tool_call]"),
                               Reply.chat("Because."), Reply.chat("The expert says: because.")])
        exec(example_defining("consult"), {"asyncio": asyncio, "json": json, "agent": outer, "other": other})
        session = json.loads(await asyncio.wait_for(outer.run("Ask the expert", None), BOUND))
    assert json.loads(other.export_session())["turns"] == [{"input": "Why?", "model_response": "Because."}]
    # The tool's result is the other agent's answer.
    results = "[result]\nname: consult\nargs:\n  question: Why?\nresult: Because.\n[/result]"
    assert session["turns"][-1] == {"input": results, "model_response": "The expert says: because."}

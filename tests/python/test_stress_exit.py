"""Interpreter exit with runs in flight: a process leaves while its runs
stream, wait in intent awaitables and call tools, while host threads stream
into an object with `write_chunk` and objects in cycles await collection.
It exits with status 0 and prints nothing unexpected, whether the event loop
was closed by `asyncio.run` or still runs on a daemon thread.

Not a timed test: the bound only guards against a hang."""

import os
import subprocess
import sys

import pytest

# A bound against hangs only (the exit hook waits up to a few seconds for
# native threads inside Python).
BOUND = 120

SCRIPT = r"""
import asyncio, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from loopback_provider import LoopbackProvider, Reply

MODE = sys.argv[2]
CONFIG = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                             "prompt": {"type": "literal", "value": "Be brief."}}}]
AGENT = json.dumps({"name": "a", "modelConfig": CONFIG,
                    "tools": [{"name": "slow", "params": {}, "returns": None}]})
CALL = "[tool_call: slow]\n[/tool_call]"
in_flight = threading.Event()


def reply(body):
    inputs = [m["content"] for m in body["messages"] if m["role"] == "user"]
    if inputs[0] == "hold":  # a stream held after many pieces
        return Reply.chat(*["word "] * 50, hold_after=50)
    if inputs[0] == "tool":  # tool calls without end, each in Python a while
        return Reply.chat(CALL)
    return Reply.chat("answered")


def stream_into(obj):
    while True:
        obj.write_chunk("host text ")


async def main():
    provider = LoopbackProvider()
    await provider.__aenter__()
    provider.chats.extend([reply] * 1000)
    waiting = []

    async def waits_forever(kind, payload, name):
        waiting.append(kind)
        await asyncio.sleep(3600)

    async def answers_nothing(event):
        return None

    def slow(args):
        time.sleep(0.02)
        return "1"

    kinds = ["hold", "intent", "tool", "hold", "intent", "tool"]
    for i, kind in enumerate(kinds):
        obj = OrvalinNative(AGENT)
        obj.set_openai_driver("k", provider.base_url)
        # Callables that close over their object: cycles left to the collector.
        obj.on_intent_partial(lambda *args, obj=obj: obj.get_tool_names())
        obj.on_middleware_event(answers_nothing)
        obj.register_tool("slow", lambda args, obj=obj: slow(args))
        if kind == "intent":
            obj.on_intent(waits_forever)
        obj.run(kind, None)
        if i == 0:
            for _ in range(2):
                threading.Thread(target=stream_into, args=(obj,), daemon=True).start()
    while len(provider.requests) < len(kinds) or len(waiting) < 2:
        await asyncio.sleep(0.01)
    in_flight.set()
    if MODE == "loop on a daemon thread":
        await asyncio.sleep(3600)


if MODE == "asyncio.run returns":
    asyncio.run(main())
else:
    threading.Thread(target=asyncio.run, args=(main(),), daemon=True).start()
    in_flight.wait(60)
print("left")
"""


@pytest.mark.parametrize("mode", ["asyncio.run returns", "loop on a daemon thread"])
def test_a_process_leaving_with_runs_threads_and_cycles_in_flight_exits_cleanly(mode):
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", SCRIPT, here, mode], capture_output=True, text=True,
                          timeout=BOUND)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "left\n"
    assert "Fatal Python error" not in done.stderr

"""The cost of one intent-callback round trip (the engine calls the Python
callable, awaits its awaitable on the caller's loop and gets the answer
back), against the same thread hop done by Python: `await
loop.run_in_executor(None, f)` with a trivial f. Measured in this process.

One queued tool call asks the intent callable twice (the call and its
result). The round trip is half the difference between the median of
process_intents() with an async intent callable and without one, the same
tool call queued each time. The medians and the ratio are printed (goal: at
most 2).

    python3 bench/python/bench_intent_round_trip.py [samples]
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from floor import WARMUP, median_ns, thread_hop_ns  # noqa: E402
from orvalin_sdk._orvalin_sdk import OrvalinNative  # noqa: E402

AGENT = json.dumps({"name": "bench", "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}]})
CALL = "[tool_call: search]\nq: x\n[/tool_call]"


def queued_process_intents(intent):
    """A fresh object with one tool call queued each time (the stream of an
    object is not reset between host turns); only the awaited
    process_intents() is timed."""

    async def step():
        obj = OrvalinNative(AGENT)
        obj.register_tool("search", lambda args: "1")
        if intent is not None:
            obj.on_intent(intent)
        obj.write_chunk(CALL)
        obj.end_stream()
        start = time.perf_counter_ns()
        await obj.process_intents()
        return time.perf_counter_ns() - start

    return step


async def main(samples):
    calls = []

    async def intent(kind, payload, name):
        calls.append(kind)

    without = await median_ns(queued_process_intents(None), samples)
    with_callback = await median_ns(queued_process_intents(intent), samples)
    per_call = len(calls) / (WARMUP + samples)
    executor = await thread_hop_ns(samples)
    round_trip = (with_callback - without) / per_call
    print(f"process_intents, one tool call, no intent callable: {without / 1000:8.1f} us median of {samples}")
    print(f"the same with an async intent callable ({per_call:.0f} calls):  {with_callback / 1000:8.1f} us")
    print(f"one intent-callback round trip:                     {round_trip / 1000:8.1f} us")
    print(f"run_in_executor (trivial f):                        {executor / 1000:8.1f} us median of {samples}")
    print(f"ratio: {round_trip / executor:.2f} (goal: at most 2)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000))

"""How long `run()` itself takes to return, and how long the host's loop is
held, when the run's set-up reads much: a 10 MB session, system prompt or
context, beside a small run. For each case, over `runs` runs (median and
worst): the span of the call `obj.run(...)`, and the longest gap a 1 ms
ticker on the same loop sees from the call to the run's end, beside the
same for a ticker alone (the loop's own floor). The provider (the "stream"
scenario of bench_provider.py, one piece) runs in a process of its own.
Goals: the call within 2 ms, the longest gap within 100 ms.

    python3 bench/python/call_return.py [runs]
"""

import asyncio
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_provider import start_provider  # noqa: E402
from orvalin_sdk._orvalin_sdk import OrvalinNative  # noqa: E402

BIG = 10 << 20


def definition(prompt):
    return json.dumps({"name": "bench", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "m"}, "prompt": {"type": "literal", "value": prompt}}}]})


def make(url, case):
    obj = OrvalinNative(definition("y" * BIG if case == "10 MB system prompt" else "Be brief."))
    obj.set_openai_driver("k", url)
    if case == "10 MB session":
        session = json.loads(obj.export_session())
        session["turns"] = [{"input": "x" * BIG, "model_response": "Noted."}]
        obj.import_session(json.dumps(session))
    elif case == "10 MB context":
        obj.set_context(json.dumps({"notes": "z" * BIG}))
    return obj


async def measure(obj):
    """The call's span and the longest gap of a 1 ms ticker until the run
    ends; with no object, the gap over 0.1 s of the ticker alone."""
    loop = asyncio.get_running_loop()
    gap = 0.0
    done = False

    async def tick():
        nonlocal gap
        last = loop.time()
        while not done:
            await asyncio.sleep(0.001)
            now = loop.time()
            gap = max(gap, now - last)
            last = now

    ticker = asyncio.ensure_future(tick())
    await asyncio.sleep(0.01)
    gap = 0.0
    started = time.perf_counter()
    if obj is None:
        call = 0.0
        await asyncio.sleep(0.1)
    else:
        future = obj.run("hello", None)
        call = time.perf_counter() - started
        await future
    done = True
    await ticker
    return call, gap


async def main(runs):
    provider = start_provider(1)
    try:
        url = provider.base_url("stream", 1, 0)
        print(f"{'case':22} {'call median':>12} {'call worst':>11} {'gap median':>11} {'gap worst':>10}")
        for case in ("ticker alone", "small", "10 MB session", "10 MB system prompt", "10 MB context"):
            calls, gaps = [], []
            for _ in range(runs):
                obj = make(url, case) if case != "ticker alone" else None
                call, gap = await measure(obj)
                calls.append(call * 1e3)
                gaps.append(gap * 1e3)
                del obj
            print(f"{case:22} {statistics.median(calls):10.3f} ms {max(calls):8.3f} ms "
                  f"{statistics.median(gaps):8.1f} ms {max(gaps):7.1f} ms")
        print("goals: the call within 2 ms, the longest gap within 100 ms")
    finally:
        provider.stop()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 10))

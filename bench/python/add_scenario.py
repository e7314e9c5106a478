"""The two-turn tool run used to compare with Python agent frameworks: the
agent has one Python tool `add(a, b)`; the first answer is a streamed call of
`add` with a 2 and b 3, the second the streamed text "The answer is 5.", each
followed by a usage chunk. Prints the time per run of `run` and of the plain
loop of plain_loop.py (median of 300 runs after 20 warm-ups) and their ratio
(goal: at most 2), then the runs per second of 200 such runs at once on 200
objects against the plain loop doing the same (median of 15 rounds each,
after 10 rounds not counted; goal on 8 cores: at least 5 times as many),
with the core count.

`engine_add_run(url)` and `plain_add_run(url)` take the provider's base URL
(bench_provider.py, scenario "add"), so another framework's run can be timed
beside them against the same provider.

    python3 bench/python/add_scenario.py [runs] [concurrent]
"""

import asyncio
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_provider import ADD_ANSWER, start_provider  # noqa: E402
from plain_loop import plain_run  # noqa: E402
from orvalin_sdk._orvalin_sdk import OrvalinNative  # noqa: E402

SYSTEM = "You add numbers with the add tool."
WARMUP = 20
# A round of engine runs lasts some 20 ms, so a few rounds let one scheduling
# hiccup of the machine decide the median.
ROUNDS = 15
# Rounds run first and not counted, for the engine and the plain loop alike:
# the first crowds open the connections, start the worker threads and grow
# the allocator's heaps, and are slower for it.
WARMUP_ROUNDS = 10
AGENT = json.dumps({
    "name": "adder",
    "tools": [{"name": "add", "params": {"a": {"type": "number"}, "b": {"type": "number"}}, "returns": None}],
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": SYSTEM}}}],
})


def add(args):
    values = json.loads(args)
    return json.dumps(values["a"] + values["b"])


def adder(url):
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("bench-key", url)
    obj.register_tool("add", add)
    return obj


async def engine_add_run(url, obj=None):
    """One two-turn run through the engine; returns the final answer."""
    obj = obj or adder(url)
    session = json.loads(await obj.run("What is 2 + 3?", None))
    return session["turns"][-1]["model_response"]


async def plain_add_run(url, _=None):
    """The same conversation through the plain loop; returns the final answer."""
    messages = await plain_run(url, "bench-key", "m", SYSTEM, "What is 2 + 3?", {"add": add})
    return messages[-1]["content"]


async def per_run(run, url, runs):
    for _ in range(WARMUP):
        await run(url)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        answer = await run(url)
        times.append(time.perf_counter() - start)
        assert answer == ADD_ANSWER, answer
    return statistics.median(times)


async def per_second(run, url, count, make=lambda: None):
    """The median over ROUNDS rounds of `count` runs at once, after
    WARMUP_ROUNDS rounds not counted, in runs per second; `make` builds each
    run's argument beforehand, outside the time."""
    rates = []
    for _ in range(WARMUP_ROUNDS + ROUNDS):
        made = [make() for _ in range(count)]
        start = time.perf_counter()
        answers = await asyncio.gather(*(run(url, m) for m in made))
        elapsed = time.perf_counter() - start
        assert all(a == ADD_ANSWER for a in answers)
        rates.append(count / elapsed)
    return statistics.median(rates[WARMUP_ROUNDS:])


async def main(runs, count):
    provider = start_provider(max(1, (os.cpu_count() or 2) // 2))
    try:
        url = provider.base_url("add")
        native = await per_run(engine_add_run, url, runs)
        plain = await per_run(plain_add_run, url, runs)
        # Objects built beforehand for the concurrent engine runs, as the
        # plain loop has nothing to build.
        await engine_add_run(url)
        native_rate = await per_second(engine_add_run, url, count, lambda: adder(url))
        plain_rate = await per_second(plain_add_run, url, count)
    finally:
        provider.stop()
    print(f"two-turn add() run, median of {runs} runs after {WARMUP} warm-ups")
    print(f"  run:        {native * 1e6:9.1f} us per run")
    print(f"  plain loop: {plain * 1e6:9.1f} us per run")
    print(f"  ratio run / plain loop: {native / plain:.2f} (goal: at most 2)")
    print(f"{count} runs at once on {count} objects, median of {ROUNDS} rounds after {WARMUP_ROUNDS} warm-up rounds"
          f" ({os.cpu_count()} cores)")
    print(f"  run:        {native_rate:9.1f} runs per second")
    print(f"  plain loop: {plain_rate:9.1f} runs per second")
    print(f"  ratio run / plain loop: {native_rate / plain_rate:.2f} (goal on 8 cores: at least 5)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300,
                     int(sys.argv[2]) if len(sys.argv) > 2 else 200))

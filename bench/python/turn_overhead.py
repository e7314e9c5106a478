"""Per-turn cost of the engine seen from Python: a 20-turn block-protocol run
(each turn one "search" tool call answered by a Python tool, a 3 KB answer in
40 pieces, no server delays; then a final text answer) through `run`, against
the plain Python loop of plain_loop.py streaming the same answers from the
same provider (a process of its own). Prints the time per turn of each
(median of 10 runs after 2 warm-ups), their difference, the engine-level
figure of the C++ per-turn bench when its binary is found, and the ratio of
`run` over the plain loop (goal: at most 2).

    python3 bench/python/turn_overhead.py [runs] [path/to/bench_turn_overhead]
"""

import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_provider import SYSTEM, start_provider  # noqa: E402
from plain_loop import plain_run  # noqa: E402
from orvalin_sdk._orvalin_sdk import OrvalinNative  # noqa: E402

TURNS = 20
WARMUP = 2
AGENT = json.dumps({
    "name": "bench",
    "tools": [{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}],
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": SYSTEM}}}],
})


def search(args):
    return json.dumps({"hits": 3, "query": json.loads(args)["q"]})


def engine_object(url):
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("bench-key", url)
    obj.register_tool("search", search)
    return obj


async def engine_run(url):
    obj = engine_object(url)
    start = time.perf_counter()
    await obj.run("go", None)
    elapsed = time.perf_counter() - start
    assert len(json.loads(obj.export_session())["turns"]) == TURNS + 1
    return elapsed


async def plain(url):
    start = time.perf_counter()
    messages = await plain_run(url, "bench-key", "m", SYSTEM, "go", {"search": search})
    elapsed = time.perf_counter() - start
    assert len(messages) == 2 + 2 * TURNS + 1
    return elapsed


async def median(run, url, runs):
    for _ in range(WARMUP):
        await run(url)
    return statistics.median([await run(url) for _ in range(runs)])


def engine_level(binary):
    """(us per call of the C++ run, us per replayed request) or None."""
    if not binary or not os.path.exists(binary):
        return None
    out = subprocess.run([binary], capture_output=True, text=True, timeout=600).stdout
    run = re.search(r"run:\s+([\d.]+) us per model call", out)
    replay = re.search(r"replay:\s+([\d.]+) us per request", out)
    return (float(run.group(1)), float(replay.group(1))) if run and replay else None


async def main(runs, binary):
    provider = start_provider()
    try:
        url = provider.base_url("turns", TURNS, 0)
        calls = TURNS + 1
        native = await median(engine_run, url, runs) / calls
        baseline = await median(plain, url, runs) / calls
    finally:
        provider.stop()
    print(f"{TURNS}-turn block-protocol run (3 KB answers in 40 pieces, one Python tool call per turn), "
          f"{calls} model calls, median of {runs} runs")
    print(f"  run:        {native * 1e6:9.1f} us per turn")
    print(f"  plain loop: {baseline * 1e6:9.1f} us per turn")
    print(f"  difference: {(native - baseline) * 1e6:9.1f} us per turn")
    level = engine_level(binary)
    if level:
        print(f"  engine level (C++ bench): {level[0]:.1f} us per call, {level[0] - level[1]:.1f} us above "
              f"the bare transport")
    else:
        print("  engine level (C++ bench): binary not found (build/bench/bench_turn_overhead)")
    print(f"  ratio run / plain loop: {native / baseline:.2f} (goal: at most 2)")


if __name__ == "__main__":
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 10,
                     sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build", "bench", "bench_turn_overhead")))

"""Many runs at once from Python: 1,000 concurrent `run`s of 3 turns (two
"search" tool calls answered by a Python tool, then a final answer; 3 KB
answers in 40 pieces) on 1,000 objects on one event loop, the provider (its
own processes) pausing 5 ms between pieces. Prints the wall time against one
such run alone (goal: at most 3 times) and against the plain loop of
plain_loop.py running the same 1,000 conversations at once (goal: no slower),
and, as the floor that the provider and the machine set, the same requests
read to their end with no parsing at all, by reader processes of their own
(one process reading them all would measure that process, not the provider).

    python3 bench/python/concurrent_runs.py [runs] [provider processes]
"""

import asyncio
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_provider import SYSTEM, start_provider  # noqa: E402
from floor import provider_floor, raise_file_limit  # noqa: E402
from plain_loop import plain_run  # noqa: E402
from turn_overhead import engine_object, search  # noqa: E402

TURNS = 2
DELAY_MS = 5


async def engine_wall(url, count):
    objects = [engine_object(url) for _ in range(count)]
    start = time.perf_counter()
    await asyncio.gather(*(obj.run("go", None) for obj in objects))
    elapsed = time.perf_counter() - start
    assert all(len(json.loads(o.export_session())["turns"]) == TURNS + 1 for o in objects)
    return elapsed


async def plain_wall(url, count):
    start = time.perf_counter()
    done = await asyncio.gather(*(plain_run(url, "bench-key", "m", SYSTEM, "go", {"search": search})
                                  for _ in range(count)))
    elapsed = time.perf_counter() - start
    assert all(len(m) == 2 + 2 * TURNS + 1 for m in done)
    return elapsed


def floor_path(provider):
    """The chat completions path of the scenario the runs are measured on."""
    return provider.base_url("turns", TURNS, DELAY_MS).split(str(provider.port), 1)[1] + "/chat/completions"


async def main(count, workers):
    limit = raise_file_limit()
    readers = max(1, (os.cpu_count() or 2) // 2)
    provider = start_provider(workers)
    try:
        url = provider.base_url("turns", TURNS, DELAY_MS)
        await engine_wall(url, 1)
        alone = statistics.median([await engine_wall(url, 1) for _ in range(3)])
        many = await engine_wall(url, count)
        plain = await plain_wall(url, count)
        path = floor_path(provider)
        bare_alone = statistics.median([provider_floor(provider, path, TURNS + 1, 1, 1) for _ in range(3)])
        bare = provider_floor(provider, path, TURNS + 1, count, readers)
    finally:
        provider.stop()
    print(f"{count} concurrent runs of {TURNS + 1} model calls on {count} objects, {DELAY_MS} ms between pieces "
          f"(open-file limit {limit}, {workers} provider processes, {os.cpu_count()} cores)")
    print(f"  one run alone:            {alone * 1e3:8.1f} ms (median of 3)")
    print(f"  {count} runs at once:       {many * 1e3:8.1f} ms  ({many / alone:.2f} times one run; goal: at most 3)")
    print(f"  plain loop, {count} at once: {plain * 1e3:8.1f} ms  (run / plain loop: {many / plain:.2f}; "
          f"goal: at most 1)")
    print(f"  provider floor (bare reads, no parsing, {readers} reader processes): one {bare_alone * 1e3:.1f} ms, "
          f"{count} at once {bare * 1e3:.1f} ms ({bare / bare_alone:.2f} times)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000,
                     int(sys.argv[2]) if len(sys.argv) > 2 else max(1, (os.cpu_count() or 2) // 2)))

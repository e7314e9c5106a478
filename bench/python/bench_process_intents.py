"""The cost of one awaited process_intents() on an empty queue, against the
same thread hop done by Python: `await loop.run_in_executor(None, f)` with a
trivial f. Both are measured in this process, one await at a time; the
medians and their ratio are printed (goal: at most 2).

    python3 bench/python/bench_process_intents.py [samples]
"""

import asyncio
import json
import statistics
import sys
import time

from orvalin_sdk._orvalin_sdk import OrvalinNative

WARMUP = 200


async def median_ns(make, samples):
    for _ in range(WARMUP):
        await make()
    times = []
    for _ in range(samples):
        start = time.perf_counter_ns()
        await make()
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times)


async def main(samples):
    loop = asyncio.get_running_loop()
    obj = OrvalinNative(json.dumps({"name": "bench"}))
    native = await median_ns(obj.process_intents, samples)
    hop = await median_ns(lambda: loop.run_in_executor(None, lambda: None), samples)
    print(f"process_intents (empty queue): {native / 1000:8.1f} us median of {samples}")
    print(f"run_in_executor (trivial f):   {hop / 1000:8.1f} us median of {samples}")
    print(f"ratio: {native / hop:.2f} (goal: at most 2)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000))

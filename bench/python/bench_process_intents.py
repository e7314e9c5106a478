"""The cost of one awaited process_intents() on an empty queue, against the
same thread hop done by Python: `await loop.run_in_executor(None, f)` with a
trivial f. Both are measured in this process, one await at a time; the
medians and their ratio are printed (goal: at most 2).

    python3 bench/python/bench_process_intents.py [samples]
"""

import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from floor import median_ns, thread_hop_ns, timed  # noqa: E402
from orvalin_sdk._orvalin_sdk import OrvalinNative  # noqa: E402


async def main(samples):
    obj = OrvalinNative(json.dumps({"name": "bench"}))
    native = await median_ns(timed(obj.process_intents), samples)
    hop = await thread_hop_ns(samples)
    print(f"process_intents (empty queue): {native / 1000:8.1f} us median of {samples}")
    print(f"run_in_executor (trivial f):   {hop / 1000:8.1f} us median of {samples}")
    print(f"ratio: {native / hop:.2f} (goal: at most 2)")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000))

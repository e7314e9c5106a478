"""What a large tool result adds to a run: the two-turn tool run of
add_scenario.py (a streamed call of the Python tool `add`, then the streamed
answer "The answer is 5.") with a tool that returns, instead of the sum, one
of these results (the JSON text the tool gives back, built beforehand):

  1 KB          ten small records, the baseline
  string        one long string of text lines, 1 and 4 MB of JSON
  records       small records {"id", "name", "tags", "score", "note"} of
                about 100 bytes each, 10,000 and 40,000 of them (1 and 4 MB)

The result goes through the whole run: converted from the tool's str, parsed,
written into the results block of the next request, kept in the session, and
the session comes back to Python as its JSON text (not parsed here; once per
shape outside the figures, to check the answer).

Prints, for each, the CPU per run (user and system time of this process,
every thread of it, `time.process_time`; the provider runs in processes of
its own, moved off this process's CPUs when there are spare ones), the
median of the runs after warm-ups, and what each large result adds over the
1 KB one; then the ratio of the 4 MB addition to the 1 MB one (linear growth
gives 4). Goal: at most 15 ms added for 1 MB of either shape.

Then the same runs' user and system time and minor page faults apart
(`resource.getrusage`, medians): system time that grows faster than the
result, with faults, is memory the allocator gave back to the kernel
between runs and takes anew on each.

    python3 bench/python/tool_result_cost.py [runs]    # 30 per result
"""

import asyncio
import json
import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from add_scenario import AGENT  # noqa: E402
from bench_provider import ADD_ANSWER, start_provider  # noqa: E402
from run_cost import pin  # noqa: E402
from orvalin_sdk._orvalin_sdk import OrvalinNative  # noqa: E402

WARMUP = 5
MB = 1 << 20
LINE = "A page fetched by the tool goes on line after line, as text does.\n"
GOAL_MS = 15


def long_string(size):
    """A JSON string of text lines, `size` bytes of JSON text."""
    count = size // len(json.dumps(LINE)[1:-1]) + 1
    text = json.dumps(LINE * count)
    return text[:size - 1].rstrip("\\") + '"'


def records(count):
    """`count` small records of about 100 bytes of JSON each."""
    return json.dumps([{"id": i, "name": f"item {i}", "tags": ["a", "b"], "score": 0.5,
                        "note": "a small record of the result"} for i in range(count)])


RESULTS = [
    ("1 KB", records(10)),
    ("string 1 MB", long_string(MB)),
    ("records 1 MB", records(10_000)),
    ("string 4 MB", long_string(4 * MB)),
    ("records 4 MB", records(40_000)),
]


def runner(url, result):
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("bench-key", url)
    obj.register_tool("add", lambda _args: result)
    return obj


async def cpu_per_run(url, result, runs):
    """Medians of one run, each on an object built beforehand: CPU seconds,
    then user and system seconds and minor page faults."""
    session = json.loads(await runner(url, result).run("What is 2 + 3?", None))
    assert session["turns"][-1]["model_response"] == ADD_ANSWER
    samples = []
    for n in range(WARMUP + runs):
        obj = runner(url, result)
        usage = resource.getrusage(resource.RUSAGE_SELF)
        start = time.process_time()
        await obj.run("What is 2 + 3?", None)
        cpu = time.process_time() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        if n >= WARMUP:
            samples.append((cpu, after.ru_utime - usage.ru_utime, after.ru_stime - usage.ru_stime,
                            after.ru_minflt - usage.ru_minflt))
    return tuple(statistics.median(s[i] for s in samples) for i in range(4))


async def main(runs):
    provider = start_provider(1)
    try:
        cpus = pin(provider)
        url = provider.base_url("add")
        medians = {name: await cpu_per_run(url, result, runs) for name, result in RESULTS}
    finally:
        provider.stop()
    cpu = {name: m[0] for name, m in medians.items()}
    base = cpu["1 KB"]
    print(f"two-turn tool run on CPUs {','.join(map(str, cpus))}, CPU per run (median of {runs} after {WARMUP} warm-ups)")
    for name, result in RESULTS:
        added = "" if name == "1 KB" else f"   added {(cpu[name] - base) * 1e3:7.2f} ms"
        goal = f"  (goal: at most {GOAL_MS} ms)" if name.endswith(" 1 MB") else ""
        print(f"  {name:<13} {len(result) / 1e6:6.2f} MB of JSON   {cpu[name] * 1e3:7.2f} ms{added}{goal}")
    for shape in ("string", "records"):
        one, four = cpu[f"{shape} 1 MB"] - base, cpu[f"{shape} 4 MB"] - base
        print(f"  {shape:<8} added at 4 MB / added at 1 MB: {four / one:5.2f} (linear: 4)")
    print("the same runs apart (medians): user, system, minor page faults")
    for name, _ in RESULTS:
        _, user, system, faults = medians[name]
        print(f"  {name:<13} user {user * 1e3:7.2f} ms   system {system * 1e3:7.2f} ms   faults {faults:6.0f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 30))

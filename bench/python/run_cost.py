"""What one two-turn tool run costs against the plain asyncio loop, on two
cores: the run of add_scenario.py (a streamed call of the Python tool
`add`, then the streamed answer "The answer is 5.") through `run` and through
the plain loop of plain_loop.py, side by side in one process. Prints, for
each and with their ratio:

  - voluntary context switches per run, summed over every thread of the
    process (voluntary_ctxt_switches of /proc/self/task/*/status, read before
    and after the sequential runs; threads that end meanwhile are not
    counted, and none does: the engine's threads outlive the runs);
  - CPU per run (user and system time of the whole process over the
    sequential runs);
  - wall per run, one run after another (median);
  - runs per second with 200 runs at once (median of rounds, after rounds
    not counted).

The process pins itself to two CPUs it may use (`os.sched_setaffinity`, as
`taskset -c 0,1` would: the first two of its affinity mask) before the engine
makes its threads, so that pools sized from the CPUs the process may use see
two; the provider's processes are started before and moved to the other CPUs
when there are any, so that their work does not share the measured cores.

    python3 bench/python/run_cost.py [runs] [concurrent]    # 1000 and 200
"""

import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from add_scenario import ROUNDS, WARMUP_ROUNDS, adder, engine_add_run, per_second, plain_add_run  # noqa: E402
from bench_provider import ADD_ANSWER, start_provider  # noqa: E402

PINNED = 2
WARMUP = 50


def voluntary_switches():
    """voluntary_ctxt_switches summed over the process's threads."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
                        break
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return total


def cpu_seconds():
    """CPU time of every thread of the process (clock_gettime's process clock,
    not the clock ticks of os.times)."""
    return time.process_time()


async def sequential(run, url, runs):
    """(switches per run, CPU s per run, median wall s per run)."""
    for _ in range(WARMUP):
        assert await run(url) == ADD_ANSWER
    walls = []
    switches, cpu = voluntary_switches(), cpu_seconds()
    for _ in range(runs):
        start = time.perf_counter()
        answer = await run(url)
        walls.append(time.perf_counter() - start)
        assert answer == ADD_ANSWER, answer
    cpu = cpu_seconds() - cpu
    switches = voluntary_switches() - switches
    return switches / runs, cpu / runs, statistics.median(walls)


def pin(provider):
    """Pins this process to the first PINNED CPUs of its mask and moves the
    provider's processes to the others; returns the pinned CPUs."""
    allowed = sorted(os.sched_getaffinity(0))
    pinned, rest = set(allowed[:PINNED]), set(allowed[PINNED:])
    if rest:
        for p in provider.processes:
            os.sched_setaffinity(p.pid, rest)
    os.sched_setaffinity(0, pinned)
    return sorted(pinned)


def line(name, engine, plain, unit, scale, goal):
    print(f"  {name:<22} run {engine * scale:9.1f}   plain loop {plain * scale:9.1f}  {unit:<12}"
          f" ratio {engine / plain:5.2f}  ({goal})")


async def main(runs, count):
    provider = start_provider(max(1, ((os.cpu_count() or 2) - PINNED) // 2))
    try:
        cpus = pin(provider)
        url = provider.base_url("add")
        engine = await sequential(engine_add_run, url, runs)
        plain = await sequential(plain_add_run, url, runs)
        await engine_add_run(url)
        engine_rate = await per_second(engine_add_run, url, count, lambda: adder(url))
        plain_rate = await per_second(plain_add_run, url, count)
    finally:
        provider.stop()
    print(f"two-turn add() run on CPUs {','.join(map(str, cpus))} only;"
          f" {runs} runs one after another after {WARMUP} warm-ups")
    line("context switches", engine[0], plain[0], "per run", 1, "goal: at most 8 for the run")
    line("CPU", engine[1], plain[1], "us per run", 1e6, "goal: ratio at most 1.5")
    line("wall", engine[2], plain[2], "us per run", 1e6, "goal: ratio at most 1.5")
    print(f"{count} runs at once on {count} objects, median of {ROUNDS} rounds after {WARMUP_ROUNDS} warm-up rounds")
    line("throughput", engine_rate, plain_rate, "runs per s", 1, "goal: ratio at least 1")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000,
                     int(sys.argv[2]) if len(sys.argv) > 2 else 200))

"""The floors the Python benchmarks measure the package against: what the
machine, Python and the provider cost with no package at all. Each floor is
measured here one way, whichever script prints it.

  thread hop      one `await loop.run_in_executor(None, f)` with a trivial
                  f: the median in nanoseconds over `samples` hops after
                  WARMUP not counted (bench_process_intents.py,
                  bench_intent_round_trip.py)
  provider floor  a run's requests posted to the provider and their
                  answers read to their end with no parsing at all, by
                  reader processes of their own, so that one process
                  reading them all does not measure itself instead of the
                  provider: the wall time from the first reader's start to
                  the last one's end (concurrent_runs.py)

`median_ns` is the one median the thread hop and the scripts that set
their figures beside it share: WARMUP awaits not counted, then the median of
`samples` spans.

    hop = await thread_hop_ns(3000)
    native = await median_ns(timed(obj.process_intents), 3000)
    wall = provider_floor(provider, path, calls=3, count=1000, processes=4)

Run as `python3 floor.py --reader PORT PATH CALLS COUNT`, it is one reader
process of the provider floor (started by `provider_floor`, not by hand).
"""

import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_provider import SYSTEM  # noqa: E402

# Awaits made before the measured ones, and not counted.
WARMUP = 200


async def median_ns(step, samples):
    """The median of the spans in nanoseconds that `await step()` returns,
    over `samples` steps after WARMUP steps not counted."""
    for _ in range(WARMUP):
        await step()
    return statistics.median([await step() for _ in range(samples)])


def timed(make):
    """A step for `median_ns`: awaits `make()` and returns its span."""

    async def step():
        start = time.perf_counter_ns()
        await make()
        return time.perf_counter_ns() - start

    return step


async def thread_hop_ns(samples):
    """The thread hop floor: one `await loop.run_in_executor(None, f)` with a
    trivial f, median in nanoseconds."""
    loop = asyncio.get_running_loop()
    return await median_ns(timed(lambda: loop.run_in_executor(None, lambda: None)), samples)


def raise_file_limit():
    """Raises this process's open-file limit to its hard limit; returns it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


async def _bare_run(port, path, calls):
    """One run's `calls` answers read to their end with no parsing at all."""
    for answered in range(calls):
        # The conversation after `answered` answers, as the provider reads it.
        messages = [{"role": "system", "content": SYSTEM}] + [{"role": "assistant", "content": ""}] * answered
        body = json.dumps({"messages": messages})
        request = f"POST {path} HTTP/1.1\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}".encode()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        while (data := await reader.read(65536)) and not data.endswith(b"0\r\n\r\n"):
            pass
        writer.close()


async def _bare_runs(port, path, calls, count):
    """`count` bare runs at once in this process: (start, end) of them all."""
    start = time.perf_counter()
    await asyncio.gather(*(_bare_run(port, path, calls) for _ in range(count)))
    return start, time.perf_counter()


def provider_floor(provider, path, calls, count, processes):
    """The provider floor: `count` runs of `calls` requests each on the
    provider's `path` (the chat completions path of a scenario), read by
    `processes` reader processes started together; seconds from the first
    start to the last end (perf_counter is the machine's monotonic clock,
    the same in every process)."""
    shares = [count // processes + (i < count % processes) for i in range(processes)]
    readers = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--reader", str(provider.port), path,
                                 str(calls), str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for n in shares if n]
    for r in readers:
        r.stdout.readline()
    for r in readers:
        r.stdin.write("go\n")
        r.stdin.flush()
    spans = [tuple(map(float, r.communicate()[0].split())) for r in readers]
    return max(end for _, end in spans) - min(start for start, _ in spans)


def _reader_main(port, path, calls, count):
    """A reader process: ready, then at "go" its runs, then its span."""
    raise_file_limit()
    print("ready", flush=True)
    sys.stdin.readline()
    start, end = asyncio.run(_bare_runs(int(port), path, int(calls), int(count)))
    print(start, end, flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--reader":
        _reader_main(*sys.argv[2:])
    else:
        sys.exit("floor.py is the benchmarks' helper; run as a reader only by provider_floor")

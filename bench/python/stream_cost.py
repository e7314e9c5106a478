"""CPU per streamed piece with many paced streams at once: 1,000 `run`s on
1,000 objects on one event loop, each reading one plain text answer of 40
pieces (one server-sent event each) that the provider (processes of its
own) paces at a given rate, against a plain asyncio reader (plain_loop.py's
`stream_chat`: hand-parsed events, `json.loads` per event) reading the same
1,000 streams at once. At each rate it prints the CPU of this process (user
and system, every thread) per piece for both, and their ratio (goal: at
most 1, the plain reader's cost or less, at every rate); and, to tell
where that CPU goes, the voluntary context switches per piece of both,
summed over the process's threads (each is a thread that went to sleep
and was woken again).

The pieces per second are per stream: 1,000 streams at 20 pieces a second
are 20,000 pieces a second for the process.

    python3 bench/python/stream_cost.py [streams] [rates, comma-separated]
    python3 bench/python/stream_cost.py 1000 5,20,50
"""

import asyncio
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_provider import STREAM_PIECE, start_provider  # noqa: E402
from plain_loop import stream_chat  # noqa: E402
from run_cost import voluntary_switches  # noqa: E402
from orvalin_sdk._orvalin_sdk import OrvalinNative  # noqa: E402

PIECES = 40
SYSTEM = "You answer in plain text."
AGENT = json.dumps({
    "name": "streamer",
    "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                       "prompt": {"type": "literal", "value": SYSTEM}}}],
})
ANSWER = STREAM_PIECE * PIECES


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def streamer(url):
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("bench-key", url)
    return obj


async def engine_stream(url, obj):
    session = json.loads(await obj.run("Say it.", None))
    return session["turns"][-1]["model_response"]


async def plain_stream(url, _):
    text, _ = await stream_chat(url, "bench-key", "m",
                                [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "Say it."}])
    return text


async def cpu_per_piece(read, url, count, make=lambda url: None):
    """(CPU seconds, voluntary switches) per piece of `count` streams read at
    once (objects made beforehand, outside the measure)."""
    made = [make(url) for _ in range(count)]
    switches, cpu = voluntary_switches(), time.process_time()
    answers = await asyncio.gather(*(read(url, m) for m in made))
    cpu = time.process_time() - cpu
    switches = voluntary_switches() - switches
    assert all(a.strip() == ANSWER.strip() for a in answers), answers[0]
    return cpu / (count * PIECES), switches / (count * PIECES)


async def main(count, rates):
    raise_file_limit()
    provider = start_provider(max(1, (os.cpu_count() or 2) // 2))
    rows = []
    try:
        warm = provider.base_url("stream", PIECES, 0)
        # Threads, connections and heaps of both sides made before measuring.
        await cpu_per_piece(engine_stream, warm, count, streamer)
        await cpu_per_piece(plain_stream, warm, count)
        for rate in rates:
            url = provider.base_url("stream", PIECES, max(1, round(1000 / rate)))
            engine = await cpu_per_piece(engine_stream, url, count, streamer)
            plain = await cpu_per_piece(plain_stream, url, count)
            rows.append((rate, engine, plain))
    finally:
        provider.stop()
    print(f"{count} streams at once, {PIECES} pieces each, paced by the provider ({os.cpu_count()} cores)")
    for rate, engine, plain in rows:
        print(f"  {rate:4d} pieces/s per stream: run {engine[0] * 1e6:7.1f} us   plain reader {plain[0] * 1e6:7.1f} us"
              f"  CPU per piece   ratio {engine[0] / plain[0]:5.2f}  (goal: at most 1)")
        print(f"  {'':24} run {engine[1]:7.2f}      plain reader {plain[1]:7.2f}"
              f"     switches per piece")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000,
                     [int(r) for r in sys.argv[2].split(",")] if len(sys.argv) > 2 else [5, 20, 50]))

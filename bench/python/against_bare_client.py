"""The package against a bare asyncio client, row by row: each row's figure
for `run`, the same for the bare client of bare_client.py (kept-alive
connections replaying the request bodies the package sends, `json.loads` per
event, the tool called inline), their ratio and the goal.

  runs     the two-turn tool run of add_scenario.py, one run after another
           (each run builds its object, as in run_cost.py): wall per run
           (median), CPU per run, voluntary thread switches per run
  crowd    runs per second with 200 runs at once (objects built
           beforehand; the bare client keeps one connection per run in
           flight, reused from round to round)
  streams  1,000 paced streams at once (a plain answer of 40 pieces each,
           stream_cost.py's agent): CPU and thread switches per piece at 20
           and 50 pieces a second, and at 20 with an `on_intent_partial`
           callable that only counts (the bare client hands each delta to
           the same callable); and the wall time of a round, all streams
           from their requests to their last pieces, beside the time the
           provider's pacing alone takes (39 gaps): a side whose round
           takes longer than its pace plus the start has fallen behind the
           stream and reads several pieces at once, each of which then
           costs it less
  rss      one 50 MB plain answer (pieces of 256 bytes, no partial
           callable) in a fresh process, then its text taken out of the
           result: the process's peak RSS (VmHWM) above its value before
           the run, for `run` and for the bare client, each in its own
           process
  allocs   allocations per run and per piece, from a process of their own
           (below)

Before measuring, the request bodies are captured once: the package runs
the tool run and one stream against a recording server of bench_provider.py
in this process, and the bare client posts those bytes. Each row group is
then measured by processes of its own, `--processes` of them one after
another, each pinned to two CPUs (as `taskset -c 0,1` would, the first two
of this process's mask) while the provider's processes run on the other
CPUs; inside each, the package and the bare client alternate round by
round, the side that goes first changing every round. A row prints the
medians over the processes of both figures and of their ratio, with the
ratio's range.

Thread switches are voluntary_ctxt_switches summed over
/proc/self/task/*/status (threads that end during a measure are not
counted; the engine's threads outlive the runs). CPU is the process's user
and system time, every thread.

Allocations are calls of malloc, calloc, realloc, posix_memalign,
aligned_alloc and memalign by any thread, counted by a small interposer
that the bench compiles with the system's `cc` into a temporary folder and
preloads (LD_PRELOAD) into one process per invocation, with
PYTHONMALLOC=malloc so that Python's own objects go through malloc too
rather than through its small-object arenas: the count holds the native
core's `new` and Python's allocations alike, for the package and the bare
client, but not the allocations' sizes, and frees are not counted. That
process's times are not used. Without `cc` the allocation lines say so and
the other rows are measured as usual.

    python3 bench/python/against_bare_client.py [--rows runs,crowd,streams,rss,allocs]
        [--processes 8] [--rounds 10] [--runs 100] [--concurrent 200]
        [--streams 1000] [--stream-rounds 2]
    python3 bench/python/against_bare_client.py --processes 1 --stream-rounds 1   # quick look
"""

import argparse
import asyncio
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bare_client import Pool, replay, retarget  # noqa: E402
from bench_provider import ADD_ANSWER, Recorder, long_text, start_provider  # noqa: E402

GROUPS = ("runs", "crowd", "streams", "rss", "allocs")
WARMUP = 50
RATES = ((20, False), (50, False), (20, True))
LONG_MB = 50
# The two scenarios whose requests are captured, with the provider path
# they are captured on: the tool run, and one plain answer of the stream
# agent (whose request is the same whatever the answer's length or pace).
CAPTURED = {"add": "/s/add/0/0/", "stream": "/s/stream/40/0/"}

ALLOCATION_COUNTER = r"""
#include <errno.h>
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
static unsigned long calls;
#define COUNT() __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED)
void *malloc(size_t n) { COUNT(); return __libc_malloc(n); }
void *calloc(size_t k, size_t n) { COUNT(); return __libc_calloc(k, n); }
void *realloc(void *p, size_t n) { COUNT(); return __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { COUNT(); return __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { COUNT(); return __libc_memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
  if (a < sizeof(void *) || (a & (a - 1))) return EINVAL;
  COUNT();
  void *p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
unsigned long bench_allocations(void) { return __atomic_load_n(&calls, __ATOMIC_RELAXED); }
"""


# -- Measuring, in the child processes -------------------------------------------


def allocation_count():
    """The preloaded counter's calls so far, or None without it."""
    try:
        counter = ctypes.CDLL(None).bench_allocations
    except AttributeError:
        return lambda: None
    counter.restype = ctypes.c_ulong
    return counter


class Meter:
    """CPU, thread switches and allocations over a stretch of work, summed
    over the stretches measured with it."""

    def __init__(self, allocations):
        self.allocations = allocations
        self.cpu = self.switches = self.elapsed = 0
        self.allocs = None

    def __enter__(self):
        from run_cost import voluntary_switches

        self.start = (time.process_time(), voluntary_switches(), self.allocations(), time.perf_counter())
        return self

    def __exit__(self, *_):
        from run_cost import voluntary_switches

        cpu, switches, allocs = time.process_time(), voluntary_switches(), self.allocations()
        self.elapsed += time.perf_counter() - self.start[3]
        self.cpu += cpu - self.start[0]
        self.switches += switches - self.start[1]
        if allocs is not None:
            self.allocs = (self.allocs or 0) + allocs - self.start[2]

    def per(self, count):
        return {"cpu": self.cpu / count, "switches": self.switches / count,
                "allocs": None if self.allocs is None else self.allocs / count}


def alternate(round_index, package, bare):
    """The two sides of a round, the first changing every round."""
    return (package, bare) if round_index % 2 == 0 else (bare, package)


async def measure_runs(opts, port, captures, allocations):
    from add_scenario import add, engine_add_run

    url = f"http://127.0.0.1:{port}{CAPTURED['add']}v1"
    requests = [(retarget(head, port), body) for head, body in captures["add"]]
    pool = Pool("127.0.0.1", port)

    async def bare(_url):
        return await replay(pool, requests, tools={"add": add})

    sides = {"package": (engine_add_run, Meter(allocations), []), "bare": (bare, Meter(allocations), [])}
    for run, _, _ in sides.values():
        for _ in range(WARMUP):
            assert await run(url) == ADD_ANSWER
    for r in range(opts.rounds):
        for name in alternate(r, "package", "bare"):
            run, meter, walls = sides[name]
            with meter:
                for _ in range(opts.runs):
                    start = time.perf_counter()
                    answer = await run(url)
                    walls.append(time.perf_counter() - start)
                    assert answer == ADD_ANSWER, answer
    pool.close()
    total = opts.rounds * opts.runs
    return {name: dict(meter.per(total), wall=statistics.median(walls))
            for name, (_, meter, walls) in sides.items()}


async def measure_crowd(opts, port, captures, allocations):
    from add_scenario import ROUNDS, WARMUP_ROUNDS, add, adder, engine_add_run

    url = f"http://127.0.0.1:{port}{CAPTURED['add']}v1"
    requests = [(retarget(head, port), body) for head, body in captures["add"]]
    pool = Pool("127.0.0.1", port)

    async def bare(_url, _made):
        return await replay(pool, requests, tools={"add": add})

    sides = {"package": (engine_add_run, lambda: adder(url), []), "bare": (bare, lambda: None, [])}
    for r in range(2 * (WARMUP_ROUNDS + ROUNDS)):
        for name in alternate(r, "package", "bare"):
            run, make, rates = sides[name]
            made = [make() for _ in range(opts.concurrent)]
            start = time.perf_counter()
            answers = await asyncio.gather(*(run(url, m) for m in made))
            rates.append(opts.concurrent / (time.perf_counter() - start))
            assert all(a == ADD_ANSWER for a in answers)
    pool.close()
    return {name: {"rate": statistics.median(rates[2 * WARMUP_ROUNDS:])} for name, (_, _, rates) in sides.items()}


class Counter:
    """A partial callable that only counts."""

    def __init__(self):
        self.calls = 0

    def __call__(self, *_):
        self.calls += 1


async def measure_streams(opts, port, captures, allocations):
    from stream_cost import ANSWER, PIECES, engine_stream, raise_file_limit, streamer

    raise_file_limit()
    (head, body), = captures["stream"]
    pool = Pool("127.0.0.1", port)

    def config(delay_ms):
        path = f"/s/stream/{PIECES}/{delay_ms}/"
        return f"http://127.0.0.1:{port}{path}v1", retarget(head, port, CAPTURED["stream"], path) + body

    async def one(side, delay_ms, counter):
        url, request = config(delay_ms)
        if side == "package":
            objects = [streamer(url) for _ in range(opts.streams)]
            if counter:
                for obj in objects:
                    obj.on_intent_partial(counter)
            reads = (engine_stream(url, obj) for obj in objects)
        else:
            reads = (replay(pool, [(request, b"")], on_piece=counter) for _ in range(opts.streams))
        return await asyncio.gather(*reads)

    # Threads, connections and heaps of both sides made before measuring.
    for side in ("package", "bare"):
        await one(side, 0, None)
    results = {}
    for rate, counting in RATES:
        key = f"{rate}{'p' if counting else ''}"
        meters = {"package": Meter(allocations), "bare": Meter(allocations)}
        for r in range(opts.stream_rounds):
            for side in alternate(r, "package", "bare"):
                counter = Counter() if counting else None
                with meters[side]:
                    answers = await one(side, max(1, round(1000 / rate)), counter)
                assert all(a.strip() == ANSWER.strip() for a in answers), answers[0]
                assert counter is None or counter.calls >= opts.streams, counter.calls
        for side, meter in meters.items():
            results.setdefault(side, {}).update(
                {f"{k}{key}": v for k, v in meter.per(opts.stream_rounds * opts.streams * PIECES).items()},
                **{f"round{key}": meter.elapsed / opts.stream_rounds})
    pool.close()
    return results


def high_water_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


async def measure_rss(side, port, captures):
    """One long answer read by `side`: its peak RSS above the start, in MB."""
    path = f"/s/long/{LONG_MB}/0/"
    url = f"http://127.0.0.1:{port}{path}v1"
    if side == "package":
        from stream_cost import streamer

        obj = streamer(url)
        before = high_water_kb()
        session = await obj.run("Say it.", None)
        text = json.loads(session)["turns"][-1]["model_response"]
    else:
        (head, body), = captures["stream"]
        pool = Pool("127.0.0.1", port)
        before = high_water_kb()
        text = await replay(pool, [(retarget(head, port, CAPTURED["stream"], path) + body, b"")])
    after = high_water_kb()
    assert text.strip() == long_text(LONG_MB).strip(), len(text)
    return {"rss": (after - before) / 1024}


async def child(opts):
    with open(opts.captures) as f:
        captures = {k: [(h.encode("latin-1"), b.encode("latin-1")) for h, b in v] for k, v in json.load(f).items()}
    allocations = allocation_count()
    if opts.child in ("rss-package", "rss-bare"):
        return await measure_rss(opts.child[4:], opts.port, captures)
    measure = {"runs": measure_runs, "crowd": measure_crowd, "streams": measure_streams}[opts.child]
    return await measure(opts, opts.port, captures, allocations)


# -- Orchestrating, in the parent ------------------------------------------------


async def capture():
    """The requests the package sends, per scenario: [(head, body)], as
    latin-1 text."""
    from add_scenario import adder, engine_add_run
    from stream_cost import engine_stream, streamer

    captured = {}
    for name, make, run in (("add", adder, engine_add_run), ("stream", streamer, engine_stream)):
        async with Recorder() as recorder:
            url = f"http://127.0.0.1:{recorder.port}{CAPTURED[name]}v1"
            await run(url, make(url))
        captured[name] = [(h.decode("latin-1"), b.decode("latin-1")) for h, b in recorder.requests]
    assert len(captured["add"]) == 2 and len(captured["stream"]) == 1, captured
    return captured


def compile_counter(folder):
    """The allocation counter's shared object, or (None, why not)."""
    source = os.path.join(folder, "count.c")
    with open(source, "w") as f:
        f.write(ALLOCATION_COUNTER)
    out = os.path.join(folder, "count.so")
    try:
        done = subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, source], capture_output=True, text=True)
    except OSError as e:
        return None, str(e)
    return (out, None) if done.returncode == 0 else (None, done.stderr.strip().splitlines()[-1])


def forwarded(opts):
    return ["--rounds", str(opts.rounds), "--runs", str(opts.runs), "--concurrent", str(opts.concurrent),
            "--streams", str(opts.streams), "--stream-rounds", str(opts.stream_rounds)]


def spawn(group, opts, port, captures, env=None):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", group, "--port", str(port),
                           "--captures", captures] + forwarded(opts), capture_output=True, text=True, env=env)
    if done.returncode != 0 or not done.stdout.strip():
        raise RuntimeError(f"the {group} process failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def spread(values):
    return f"{statistics.median(values):5.2f} [{min(values):.2f}-{max(values):.2f}]"


def figures(title, package, bare, unit, scale):
    """The start of a line: its title and both sides' figures, with more
    decimals the smaller they are (a side's switches per piece may be a
    few hundredths)."""
    smallest = min(package, bare) * scale
    digits = 3 if smallest < 0.1 else 2 if smallest < 100 else 1
    return f"  {title:<57} {package * scale:9.{digits}f} {bare * scale:9.{digits}f} {unit:<9}"


def print_row(title, unit, scale, results, key, goal):
    """One row over the processes' results: the medians of both sides, of
    their ratio and its range, and the goal: ("ratio" or "package", "<=" or
    ">=", bound)."""
    package = [r["package"][key] for r in results]
    bare = [r["bare"][key] for r in results]
    ratios = [p / b for p, b in zip(package, bare)]
    of, sense, bound = goal
    figure = statistics.median(ratios if of == "ratio" else package)
    met = figure <= bound if sense == "<=" else figure >= bound
    goal_text = f"{'ratio' if of == 'ratio' else 'package'} {'at most' if sense == '<=' else 'at least'} {bound:g}"
    print(figures(title, statistics.median(package), statistics.median(bare), unit, scale),
          f"{spread(ratios)}   {goal_text}: {'met' if met else 'not met'}")


def print_figures(title, unit, scale, results, key):
    """A line without a goal: the medians of both sides."""
    package = [r["package"][key] for r in results if r["package"][key] is not None]
    bare = [r["bare"][key] for r in results if r["bare"][key] is not None]
    if package and bare:
        package, bare = statistics.median(package), statistics.median(bare)
        print(figures(title, package, bare, unit, scale), f"{package / bare:5.2f}" if bare else "-")


def report(opts, results, allocs, no_counter):
    print(f"{'':59} {'package':>9} {'bare':>9} {'':<9}  ratio [range]")
    if "runs" in results:
        runs = results["runs"]
        print(f"two-turn tool run, {opts.rounds} rounds of {opts.runs} runs per side after {WARMUP} warm-ups")
        print_row("wall per run (median)", "us", 1e6, runs, "wall", ("ratio", "<=", 1.15))
        print_row("CPU per run", "us", 1e6, runs, "cpu", ("ratio", "<=", 1.2))
        print_row("thread switches per run", "switches", 1, runs, "switches", ("package", "<=", 6))
    if "crowd" in results:
        print(f"{opts.concurrent} runs at once, median of the counted rounds")
        print_row("runs per second", "runs/s", 1, results["crowd"], "rate", ("ratio", ">=", 1.2))
    if "streams" in results:
        streams = results["streams"]
        print(f"{opts.streams} streams at once, 40 pieces each, rounds per side and rate: {opts.stream_rounds}")
        for rate, counting in RATES:
            key = f"{rate}{'p' if counting else ''}"
            what = f"{rate} pieces/s{', counting partials' if counting else ''}"
            print_row(f"CPU per piece, {what}", "us", 1e6, streams, "cpu" + key, ("ratio", "<=", 1.2 if counting else 1.0))
            print_figures(f"thread switches per piece, {what}", "switches", 1, streams, "switches" + key)
            paced = f"paced {39 * round(1000 / rate) / 1000:.2f} s"
            print_figures(f"wall per round ({paced}), {rate}/s{', counting' if counting else ''}", "s", 1,
                          streams, "round" + key)
    if "rss" in results:
        print(f"one {LONG_MB} MB plain answer, no partial callable, each side in a fresh process")
        print_row("peak RSS above the start", "MB", 1, results["rss"], "rss", ("package", "<=", 200))
    if "allocs" in opts.rows:
        if allocs is None:
            print(f"allocations: not measured ({no_counter})")
        else:
            print("allocations (malloc-family calls, every thread, Python objects included; one process)")
            if "runs" in allocs:
                print_figures("per two-turn tool run", "calls", 1, [allocs["runs"]], "allocs")
            if "streams" in allocs:
                for rate, counting in RATES:
                    key = f"{rate}{'p' if counting else ''}"
                    what = f"{rate} pieces/s{', counting partials' if counting else ''}"
                    print_figures(f"per piece, {what}", "calls", 1, [allocs["streams"]], "allocs" + key)


def parent(opts):
    import run_cost

    started = time.perf_counter()
    load = os.getloadavg()
    captured = asyncio.run(capture())
    workers = opts.provider_processes or max(1, ((os.cpu_count() or 2) - run_cost.PINNED) // 2)
    provider = start_provider(workers)
    folder = tempfile.mkdtemp(prefix="against-bare-")
    captures = os.path.join(folder, "captures.json")
    with open(captures, "w") as f:
        json.dump(captured, f)
    results, allocs, no_counter = {}, None, None
    try:
        # The children inherit this process's two CPUs before they start.
        cpus = run_cost.pin(provider)
        for p in range(opts.processes):
            for group in ("runs", "crowd", "streams"):
                if group in opts.rows:
                    results.setdefault(group, []).append(spawn(group, opts, provider.port, captures))
            if "rss" in opts.rows:
                sides = {side: spawn(f"rss-{side}", opts, provider.port, captures)
                         for side in alternate(p, "package", "bare")}
                results.setdefault("rss", []).append(sides)
            print(f"process {p + 1} of {opts.processes} done ({time.perf_counter() - started:.0f} s)",
                  file=sys.stderr, flush=True)
        if "allocs" in opts.rows:
            library, no_counter = compile_counter(folder)
            if library:
                env = dict(os.environ, LD_PRELOAD=library, PYTHONMALLOC="malloc")
                few = argparse.Namespace(**dict(vars(opts), rounds=2, runs=min(opts.runs, 50), stream_rounds=1))
                allocs = {group: spawn(group, few, provider.port, captures, env) for group in ("runs", "streams")}
    finally:
        provider.stop()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    print(f"package (run) against the bare asyncio client, measured on CPUs {','.join(map(str, cpus))},"
          f" {workers} provider processes on the others; processes per row: {opts.processes};"
          f" load average {load[0]:.1f} before, {os.getloadavg()[0]:.1f} after;"
          f" {time.perf_counter() - started:.0f} s")
    report(opts, results, allocs, no_counter)


def options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default=",".join(GROUPS),
                        type=lambda s: [g for g in s.split(",") if g in GROUPS] or parser.error(f"rows of {GROUPS}"))
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=10, help="rounds per side of the tool run")
    parser.add_argument("--runs", type=int, default=100, help="runs per round of the tool run")
    parser.add_argument("--concurrent", type=int, default=200)
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--stream-rounds", type=int, default=2, help="rounds per side and rate")
    parser.add_argument("--provider-processes", type=int, default=0)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--captures", help=argparse.SUPPRESS)
    return parser.parse_args()


if __name__ == "__main__":
    opts = options()
    if opts.child:
        print(json.dumps(asyncio.run(child(opts))), flush=True)
    else:
        parent(opts)

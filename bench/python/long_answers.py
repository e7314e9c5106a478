"""Long answers end to end: a block-protocol agent through the installed
package, its answer streamed by the loopback provider (a process of its own)
in 4-byte content pieces, one server-sent event per piece.

Four answer shapes, each at 16, 64 and 256 KB:
  tool call   a tool call whose one string argument is the whole answer
              (a quoted string, its lines joined by "\\n" escapes); the run
              makes a second, short call after the tool ran
  plain       a plain text answer
  brackets    a line of "[" characters (half the answer), then text
  blocks      the same small response block, repeated

Each answer is sent (i) as one burst (all its events in one socket write)
and (ii) paced (one event per socket write, a short pause after each), and
run with and without an `on_intent_partial` callable. Per row the script
prints the time of a run at each size, the ratios of 64 over 16 KB and of
256 over 64 KB (the cost of 4x the answer), and the number of partials and
payload bytes handed to Python at each size.

Goals: in the burst, every ratio at most 5, with and without the callable;
paced and without the callable, at most 5; the 256 KB tool call without a
callable within 3x the 256 KB plain answer. Paced with the callable, every
write delivers the payload as it stands: its bytes are printed, no goal.

Each row runs in a process of its own. A run that takes longer than the
cap (default 20 s) is cancelled and shown as "> cap"; the larger sizes of
its row are then skipped, and the row's process ends, so that a run that
goes on after its cancellation cannot slow the rows after it.

    python3 bench/python/long_answers.py [cap seconds]
"""

import asyncio
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from loopback_provider import LoopbackProvider, Reply, delta_chunk, sse  # noqa: E402

SIZES_KB = (16, 64, 256)
PIECE = 4
# The pause after each paced write, in seconds: a wait on the clock, since a
# sleep this short would last as long as the scheduler makes it (the
# provider's process serves one stream at a time, so blocking it costs
# nothing else).
PAUSE = 0.00002
SHAPES = ("tool call", "plain", "brackets", "blocks")
LINE = "The quick brown fox jumps over the lazy dog while the answer grows. "
BLOCK = "[response_text]ok[/response_text]\n"
DONE = "Saved."
# Best of this many burst runs per size (paced runs are made once). A burst
# of 16 or 64 KB takes a few milliseconds, about a scheduler's slice on a
# busy machine, so the best of a handful is what keeps its ratio steady.
BURST_RUNS = {16: 9, 64: 9, 256: 5}


def prose(size):
    """About `size` bytes of text in lines of about 70 characters."""
    lines = []
    total = 0
    while total < size:
        lines.append(LINE)
        total += len(LINE) + 1
    return "\n".join(lines)[:size]


def tool_argument(size):
    return prose(size - len('[tool_call: write]\ncontent: ""\n[/tool_call]'))


def answer(shape, size):
    if shape == "tool call":
        return "[tool_call: write]\ncontent: " + json.dumps(tool_argument(size)) + "\n[/tool_call]"
    if shape == "plain":
        return prose(size)
    if shape == "brackets":
        return "[" * (size // 2) + "\n" + prose(size - size // 2 - 1)
    return BLOCK * (size // len(BLOCK))


# -- The provider's process ------------------------------------------------------


def events(text):
    """The chat stream of `text` in 4-byte pieces, one event each."""
    docs = [sse(delta_chunk({"content": text[i:i + PIECE]})) for i in range(0, len(text), PIECE)]
    docs.append(sse(delta_chunk({}, "stop")))
    docs.append(b"data: [DONE]\n\n")
    return docs


class PacedProvider(LoopbackProvider):
    """Sends a paced reply's pieces one write each, pausing after each."""

    async def _answer(self, reply, reader, writer, record):
        if not getattr(reply, "paced", False):
            return await super()._answer(reply, reader, writer, record)
        head = f"HTTP/1.1 200 OK\r\ncontent-type: {reply.content_type}\r\nconnection: close\r\n"
        writer.write(head.encode() + b"transfer-encoding: chunked\r\n\r\n")
        await writer.drain()
        for piece in reply.pieces:
            if writer.transport.is_closing():
                raise ConnectionResetError("the client left")
            writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            until = time.perf_counter() + PAUSE
            while time.perf_counter() < until:
                pass
            # Lets the loop flush what a full socket buffer held back.
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        await writer.drain()


_cache = {}


def respond(record):
    """/s/<shape>/<kb>/<burst|paced>/v1/chat/completions"""
    _, _, shape, kb, mode = record["path"].split("/")[:5]
    shape = shape.replace("_", " ")
    messages = (record["body"] or {}).get("messages", [])
    if any(m.get("role") == "assistant" for m in messages):
        return Reply.chat(DONE)
    key = (shape, kb)
    if key not in _cache:
        _cache[key] = events(answer(shape, int(kb) * 1024))
    docs = _cache[key]
    if mode == "burst":
        return Reply.stream([b"".join(docs)])
    reply = Reply.stream(docs)
    reply.paced = True
    return reply


async def serve():
    async with PacedProvider(responder=respond) as provider:
        print(provider.port, flush=True)
        await asyncio.Event().wait()


# -- The measuring process -------------------------------------------------------


def agent():
    return json.dumps({
        "name": "writer",
        "tools": [{"name": "write", "params": {"content": {"type": "string"}}, "returns": None}],
        "modelConfig": [{"defaultConfig": {"model": {"type": "openai", "modelName": "m"},
                                           "prompt": {"type": "literal", "value": "Write what is asked."}}}],
    })


class Partials:
    def __init__(self):
        self.count = 0
        self.bytes = 0

    def __call__(self, kind, payload, name):
        self.count += 1
        self.bytes += len(payload)


async def one_run(port, shape, kb, mode, with_callable, cap):
    """(seconds or None past the cap, partials, payload bytes)."""
    from orvalin_sdk._orvalin_sdk import OrvalinNative

    obj = OrvalinNative(agent())
    obj.set_openai_driver("bench-key", f"http://127.0.0.1:{port}/s/{shape.replace(' ', '_')}/{kb}/{mode}/v1")
    written = []
    obj.register_tool("write", lambda args: written.append(len(json.loads(args)["content"])) or '{"ok":true}')
    partials = Partials()
    if with_callable:
        obj.on_intent_partial(partials)
    start = time.perf_counter()
    try:
        session = await asyncio.wait_for(obj.run("go", None), cap)
    except asyncio.TimeoutError:
        return None, partials.count, partials.bytes
    elapsed = time.perf_counter() - start
    turns = json.loads(session)["turns"]
    if shape == "tool call":
        assert written == [len(tool_argument(kb * 1024))], written
        assert turns[-1]["model_response"] == DONE
    else:
        assert turns[-1]["model_response"].startswith(answer(shape, kb * 1024)[:64])
    return elapsed, partials.count, partials.bytes


def seconds(t, cap):
    return f"> {cap:.0f} s" if t is None else f"{t * 1000:.0f} ms"


def ratio(a, b):
    return "-" if a is None or b is None else f"{b / a:.1f}"


def quantity(n):
    for unit, size in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return str(n)


async def row(port, shape, mode, with_callable, cap):
    times, counts, payloads = [], [], []
    over = False
    for kb in SIZES_KB:
        if over:
            times.append(None)
            counts.append(None)
            payloads.append(None)
            continue
        best = None
        runs = BURST_RUNS[kb] if mode == "burst" else 1
        for _ in range(runs):
            t, count, payload = await one_run(port, shape, kb, mode, with_callable, cap)
            if t is None:
                best, over = None, True
                break
            best = t if best is None else min(best, t)
        times.append(best)
        counts.append(count)
        payloads.append(payload)
    return times, counts, payloads


def run_row(port, shape, mode, with_callable, cap):
    """The row measured in a process of its own: (times, counts, payloads)."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--row", str(port), shape, mode,
                          "yes" if with_callable else "no", str(cap)], capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout.strip():
        raise RuntimeError(f"row {shape}, {mode} failed: {out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def row_main(port, shape, mode, with_callable, cap):
    result = asyncio.run(row(int(port), shape, mode, with_callable == "yes", float(cap)))
    print(json.dumps(result), flush=True)
    # A cancelled run may still be working: leave without waiting for it.
    os._exit(0)


def measure(cap):
    provider = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--provider"], stdout=subprocess.PIPE,
                                text=True)
    port = int(provider.stdout.readline())
    results = {}
    try:
        print(f"Long answers in {PIECE}-byte pieces (one event each), block protocol, run cap {cap:.0f} s")
        print(f"{'shape':<10} {'sent':<6} {'callable':<9}" + "".join(f"{str(kb) + ' KB':>10}" for kb in SIZES_KB)
              + f"{'64/16':>8}{'256/64':>8}   partials and payload bytes per size")
        for mode in ("burst", "paced"):
            for shape in SHAPES:
                for with_callable in (False, True):
                    times, counts, payloads = run_row(port, shape, mode, with_callable, cap)
                    results[(shape, mode, with_callable)] = times
                    handed = "-" if not with_callable else ", ".join(
                        "-" if c is None else f"{quantity(c)} / {quantity(p)}B" for c, p in zip(counts, payloads))
                    print(f"{shape:<10} {mode:<6} {'yes' if with_callable else 'no':<9}"
                          + "".join(f"{seconds(t, cap):>10}" for t in times)
                          + f"{ratio(times[0], times[1]):>8}{ratio(times[1], times[2]):>8}   {handed}", flush=True)
    finally:
        provider.terminate()
        provider.wait()

    def within(rows, goal):
        worst = 0.0
        for times in rows:
            if None in times:
                return "no (a run passed the cap)"
            worst = max(worst, times[1] / times[0], times[2] / times[1])
        return f"{'yes' if worst <= goal else 'no'} (worst {worst:.1f})"

    print()
    print("goal: burst ratios at most 5:",
          within([t for (s, m, c), t in results.items() if m == "burst"], 5))
    print("goal: paced ratios without the callable at most 5:",
          within([t for (s, m, c), t in results.items() if m == "paced" and not c], 5))
    tool = results[("tool call", "burst", False)][2]
    plain = results[("plain", "burst", False)][2]
    if tool is None or plain is None:
        print("goal: 256 KB tool call within 3x the plain answer (burst, no callable): no (a run passed the cap)")
    else:
        print(f"goal: 256 KB tool call within 3x the plain answer (burst, no callable): "
              f"{'yes' if tool <= 3 * plain else 'no'} ({tool / plain:.1f}x)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--provider"]:
        try:
            asyncio.run(serve())
        except KeyboardInterrupt:
            pass
    elif sys.argv[1:2] == ["--row"]:
        row_main(*sys.argv[2:7])
    else:
        measure(float(sys.argv[1]) if len(sys.argv) > 1 else 20.0)

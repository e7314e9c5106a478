"""End-to-end check of an installed wheel, with the standard library alone.

tools/bare_root_check.sh runs it inside a minimal Debian root that has
Python and pip but no compiler and no libcurl, with the wheel
installed there, so it needs no pytest and no helper of the test
suite: its provider is a small OpenAI-compatible server on 127.0.0.1, in
this file. It runs:

1. a two-turn tool run: the model calls a Python tool, gets its result in a
   "[result]" block and answers;
2. a streamed answer that a partial callable receives piece by piece;
3. a cancellation: the run is cancelled while the provider holds the rest
   of its answer; the connection is dropped and the object runs again;
4. out of memory: in a child process whose address space is limited, a
   definition, a context and a streamed answer too large for it raise
   MemoryError, and the same calls with small inputs then work;
5. that the libcurl the process loaded is the wheel's own copy.

    python3 tests/wheel/bare_root_e2e.py

Prints one line per case and "bare-root e2e: all 5 cases passed" at the
end; exits 1 when a case fails. Each wait has a bound against hangs only.
"""

import asyncio
import json
import os
import re
import sys
import traceback

import orvalin_sdk
from orvalin_sdk._orvalin_sdk import OrvalinNative

# A bound against hangs only.
BOUND = 60
MB = 1 << 20
# What the child of the out-of-memory case may still map once limited.
HEADROOM = 64 * MB

HOLD = object()  # a piece that holds the stream until the client leaves


def sse(document):
    return ("data: " + json.dumps(document, separators=(",", ":")) + "\n\n").encode()


def delta(content):
    return sse({"choices": [{"index": 0, "delta": {"content": content}, "finish_reason": None}]})


def chat(*deltas, hold_after=None):
    """The pieces of an OpenAI-compatible streamed answer; with `hold_after`
    set, the stream stops after that many deltas until the client leaves."""
    pieces = []
    for i, d in enumerate(deltas):
        if i == hold_after:
            pieces.append(HOLD)
        pieces.append(delta(d))
    pieces.append(sse({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}))
    pieces.append(b"data: [DONE]\n\n")
    return pieces


def cut(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


class Provider:
    """Answers each chat-completions request with `responder(body)`, an
    iterable of pieces sent as chunks, one chunk each (an asyncio.Event
    among them is waited for before the pieces after it); records the request
    bodies, the pieces sent and the clients that left before the end."""

    def __init__(self, responder):
        self.responder = responder
        self.requests = []
        self.sent = 0
        self.disconnects = 0
        self.left = asyncio.Event()

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.base_url = "http://127.0.0.1:{}/v1".format(self.server.sockets[0].getsockname()[1])
        return self

    async def __aexit__(self, *exc):
        self.server.close()

    async def _serve(self, reader, writer):
        try:
            head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
            length = next((int(line.split(":", 1)[1]) for line in head[1:]
                           if line.lower().startswith("content-length:")), 0)
            body = json.loads(await reader.readexactly(length))
            self.requests.append(body)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                         b"transfer-encoding: chunked\r\nconnection: close\r\n\r\n")
            for piece in self.responder(body):
                if isinstance(piece, asyncio.Event):
                    await asyncio.wait_for(piece.wait(), BOUND)
                    continue
                if piece is HOLD:
                    # The request was read in full: the next read ends when
                    # the client closes its end.
                    await reader.read()
                    raise ConnectionResetError("the client left a held stream")
                writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                await writer.drain()
                self.sent += 1
            writer.write(b"0\r\n\r\n")
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            self.disconnects += 1
            self.left.set()
        finally:
            writer.close()


def definition(tools=()):
    agent = {"name": "bare", "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": "chat"},
        "prompt": {"type": "literal", "value": "Be brief."}}}]}
    if tools:
        agent["tools"] = list(tools)
    return json.dumps(agent)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def equal(actual, expected, what):
    check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


# ---- the cases -----------------------------------------------------------------

CALL = "[tool_call: search]\nq: cats\n[/tool_call]"
RESULT = "[result]\nname: search\nargs:\n  q: cats\nresult:\n  hits: 3\n[/result]"
ANSWER = "Three cats were found, all asleep."


async def two_turn_tool_run():
    def responder(body):
        last = body["messages"][-1]["content"]
        return chat(*cut(ANSWER if last.startswith("[result]") else CALL, 5))

    async with Provider(responder) as provider:
        obj = OrvalinNative(definition([{"name": "search", "params": {"q": {"type": "string"}}, "returns": None}]))
        obj.set_openai_driver("k", provider.base_url)
        calls = []
        obj.register_tool("search", lambda args: calls.append(args) or '{"hits":3}')
        session = json.loads(await asyncio.wait_for(obj.run("find cats", None), BOUND))

    equal(calls, ['{"q":"cats"}'], "tool calls")
    equal(len(provider.requests), 2, "requests")
    equal(provider.requests[0]["messages"][-1], {"role": "user", "content": "find cats"}, "first request's turn")
    equal(provider.requests[1]["messages"][-2:],
          [{"role": "assistant", "content": CALL}, {"role": "user", "content": RESULT}], "second request's turns")
    equal([(t["input"], t["model_response"]) for t in session["turns"]],
          [("find cats", CALL), (RESULT, ANSWER)], "session")


async def streamed_answer_with_partials():
    loop = asyncio.get_running_loop()
    first, rest = "The answer streams", " in small pieces, one chunk at a time."
    # The rest is sent once the first piece has reached the partial
    # callable, so the answer arrives in at least two reads.
    first_seen = asyncio.Event()
    stream = chat(first, *cut(rest, 4))
    stream.insert(1, first_seen)
    async with Provider(lambda body: stream) as provider:
        obj = OrvalinNative(definition())
        obj.set_openai_driver("k", provider.base_url)
        partials = []

        def partial(kind, payload, name):
            partials.append((kind, json.loads(payload), name))
            loop.call_soon_threadsafe(first_seen.set)

        obj.on_intent_partial(partial)
        session = json.loads(await asyncio.wait_for(obj.run("stream", None), BOUND))

    deltas = [p.get("delta", "") for kind, p, _ in partials if kind == "response_text"]
    equal(deltas[:1], [first], "the first partial's delta")
    check(len(deltas) > 1, f"the answer came in one partial: {partials!r}")
    equal("".join(deltas), first + rest, "the partials' deltas")
    equal({name for _, _, name in partials}, {"bare"}, "the partials' agent")
    equal(session["turns"][-1]["model_response"], first + rest, "session")


async def cancellation():
    loop = asyncio.get_running_loop()
    answers = [chat("The first piece", " and", " the rest", hold_after=1), chat("Fine.")]
    async with Provider(lambda body: answers.pop(0)) as provider:
        obj = OrvalinNative(definition())
        obj.set_openai_driver("k", provider.base_url)
        first_piece = asyncio.Event()
        obj.on_intent_partial(lambda kind, payload, name: loop.call_soon_threadsafe(first_piece.set))

        run = obj.run("hi", None)
        await asyncio.wait_for(first_piece.wait(), BOUND)
        run.cancel()
        try:
            await asyncio.wait_for(run, BOUND)
            raise AssertionError("the cancelled run returned")
        except asyncio.CancelledError:
            pass
        # The client left while the provider held the rest of the answer.
        await asyncio.wait_for(provider.left.wait(), BOUND)
        equal((len(provider.requests), provider.sent, provider.disconnects), (1, 1, 1),
              "requests, pieces sent and disconnects after the cancellation")

        session = json.loads(await asyncio.wait_for(obj.run("again", None), BOUND))
    equal(len(provider.requests), 2, "requests")
    equal(session["turns"][-1], {"input": "again", "model_response": "Fine."}, "the next run's turn")


OOM_CHILD = r"""
import asyncio, json, resource, sys
from orvalin_sdk._orvalin_sdk import OrvalinNative

BASE_URL, HEADROOM, DEFINITION = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def make(definition):
    obj = OrvalinNative(definition)
    obj.set_openai_driver("k", BASE_URL)
    return obj


def outcome(call):
    try:
        call()
        return "returned"
    except MemoryError:
        return "MemoryError"
    except Exception as e:
        return f"{type(e).__name__}: {e}"


async def awaited(call):
    try:
        await call()
        return "returned"
    except MemoryError:
        return "MemoryError"
    except Exception as e:
        return f"{type(e).__name__}: {e}"


async def main():
    obj = make(DEFINITION)
    await obj.run("answer", None)
    # Far larger, read, than the headroom: ten million numbers.
    numbers = "[" + "0," * 10_000_000 + "0]"
    too_large_definition = DEFINITION[:-1] + ', "output": ' + numbers + "}"
    limit = address_space() + HEADROOM
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

    report = {}
    report["definition"] = outcome(lambda: OrvalinNative(too_large_definition))
    report["context"] = outcome(lambda: obj.set_context(numbers))
    report["streamed answer"] = await awaited(lambda: obj.run("endless", None))
    del numbers, too_large_definition

    report["small definition"] = outcome(lambda: make(DEFINITION))
    report["small context"] = outcome(lambda: obj.set_context('{"user": "ada"}'))
    session = json.loads(await obj.run("answer", None))
    report["next answer"] = session["turns"][-1]["model_response"]
    print(json.dumps(report))


asyncio.run(main())
"""


def endless_answer():
    """An answer that goes on until the client leaves: 64 KiB pieces."""
    piece = delta(("word " * 13108)[:64 * 1024])
    while True:
        yield piece


async def out_of_memory():
    def responder(body):
        text = [m["content"] for m in body["messages"] if m["role"] == "user"][-1]
        return endless_answer() if text == "endless" else chat("Fine.")

    async with Provider(responder) as provider:
        # One malloc arena: the limit then bounds the heap rather than the
        # address space glibc reserves for each thread's arena.
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", OOM_CHILD, provider.base_url, str(HEADROOM), definition(),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            env=dict(os.environ, GLIBC_TUNABLES="glibc.malloc.arena_max=1"))
        out, err = await asyncio.wait_for(child.communicate(), BOUND * 2)
    equal(child.returncode, 0, "the child's exit status (stderr: %s)" % err.decode(errors="replace"))
    equal(json.loads(out), {
        "definition": "MemoryError",
        "context": "MemoryError",
        "streamed answer": "MemoryError",
        "small definition": "returned",
        "small context": "returned",
        "next answer": "Fine.",
    }, "the child's report")


def loaded_libraries():
    """The paths of the shared libraries this process has mapped."""
    with open("/proc/self/maps") as f:
        paths = {fields[5] for fields in (line.split(maxsplit=5) for line in f) if len(fields) == 6}
    return {p.strip() for p in paths if re.search(r"\.so(\.[\d.]+)?$", p.strip())}


async def the_wheels_own_libcurl():
    """After the runs above, libcurl is mapped from the wheel's library folder
    (orvalin_sdk.libs beside the package), not from the system."""
    libs = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(orvalin_sdk.__file__))), "orvalin_sdk.libs")
    curl = sorted(p for p in loaded_libraries() if os.path.basename(p).startswith("libcurl"))
    check(curl, "no libcurl is mapped")
    for path in curl:
        check(os.path.dirname(os.path.realpath(path)) == os.path.realpath(libs),
              f"libcurl mapped from {path}, not from {libs}")


async def main():
    cases = [("two-turn tool run", two_turn_tool_run), ("streamed answer with partials", streamed_answer_with_partials),
             ("cancellation", cancellation), ("out of memory", out_of_memory),
             ("libcurl is the wheel's own", the_wheels_own_libcurl)]
    failed = 0
    for name, case in cases:
        try:
            await case()
            print(f"bare-root e2e: {name}: ok", flush=True)
        except Exception:
            failed += 1
            print(f"bare-root e2e: {name}: FAILED", flush=True)
            traceback.print_exc()
    # Not in the "N passed, N failed" form of a test runner's closing line:
    # the suite's own runners close ./test.sh.
    print(f"bare-root e2e: {failed} of {len(cases)} cases failed" if failed
          else f"bare-root e2e: all {len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))

"""Running out of memory raises MemoryError, from a synchronous method and
on an awaitable's future alike; the process goes on and the object serves
a smaller input afterwards.

The object lives in a child process whose address space is limited
(`RLIMIT_AS`) once its threads and pools are up, with one malloc arena: the
limit then bounds the heap rather than the address space glibc reserves for
each thread's arena. A definition, a context and a streamed answer each
too large for it fail; the same calls with small inputs then work. The
loopback provider runs here, in the test's process. Not a timed test: the
bound only guards against hangs."""

import asyncio
import json
import os
import sys

from loopback_provider import LoopbackProvider, Reply, delta_chunk, sse

# A bound against hangs only.
BOUND = 120

MB = 1 << 20
# What the child may still map once limited.
HEADROOM = 64 * MB

CHILD = r"""
import asyncio, json, resource, sys
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from e2e_support import agent

BASE_URL = sys.argv[2]
HEADROOM = int(sys.argv[3])


def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def make(definition=None):
    obj = OrvalinNative(definition or agent())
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
    obj = make()
    await obj.run("answer", None)
    # Far larger, read, than the headroom: ten million numbers.
    numbers = "[" + "0," * 10_000_000 + "0]"
    definition = json.loads(agent())
    too_large_definition = json.dumps(definition)[:-1] + ', "output": ' + numbers + "}"
    limit = address_space() + HEADROOM
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

    report = {}
    report["definition"] = outcome(lambda: OrvalinNative(too_large_definition))
    report["context"] = outcome(lambda: obj.set_context(numbers))
    report["streamed answer"] = await awaited(lambda: obj.run("endless", None))
    del numbers, too_large_definition

    report["small definition"] = outcome(lambda: make(json.dumps(definition)))
    report["small context"] = outcome(lambda: obj.set_context('{"user": "ada"}'))
    session = json.loads(await obj.run("answer", None))
    report["next answer"] = session["turns"][-1]["model_response"]
    print(json.dumps(report))


asyncio.run(main())
"""


def endless_answer():
    """An answer that goes on until the client leaves: 64 KiB pieces."""
    piece = sse(delta_chunk({"content": ("word " * 13108)[:64 * 1024]}))
    while True:
        yield piece


def answer(body):
    text = [m["content"] for m in body["messages"] if m["role"] == "user"][-1]
    if text == "endless":
        return Reply(content_type="text/event-stream", pieces=endless_answer())
    return Reply.chat("Fine.")


async def test_out_of_memory_raises_memory_error_and_the_object_serves_smaller_inputs():
    async with LoopbackProvider(responder=lambda record: answer(record["body"])) as provider:
        here = os.path.dirname(os.path.abspath(__file__))
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CHILD, here, provider.base_url, str(HEADROOM),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            env=dict(os.environ, GLIBC_TUNABLES="glibc.malloc.arena_max=1"))
        out, err = await asyncio.wait_for(child.communicate(), BOUND)
    assert child.returncode == 0, err.decode()
    assert json.loads(out) == {
        "definition": "MemoryError",
        "context": "MemoryError",
        "streamed answer": "MemoryError",
        "small definition": "returned",
        "small context": "returned",
        "next answer": "Fine.",
    }

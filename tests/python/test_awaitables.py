"""The awaitable methods: the running loop, embeddings end to end against a
loopback provider, and delivery of their outcomes."""

import asyncio
import concurrent.futures
import gc
import json
import os
import struct
import subprocess
import sys
import time
import weakref

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply, until


def agent(embedding=None):
    default = {"model": {"type": "openai", "modelName": "chat"}, "prompt": None}
    if embedding is not None:
        default["embedding"] = embedding
    return json.dumps({"name": "triage", "modelConfig": [{"defaultConfig": default}]})


EMBEDDING = {"type": "openai", "modelName": "text-embedding-3-small"}
NO_MODEL = "Missing configuration: No embedding model configured"


def f32(x):
    """x as the nearest 32-bit float, read back exactly."""
    return struct.unpack("f", struct.pack("f", x))[0]



@pytest.mark.parametrize(
    "call",
    [lambda o: o.embed("x"), lambda o: o.embed_batch(["a"]), lambda o: o.embed_batch(("a", "b"))],
)
async def test_embed_without_an_embedding_model_sends_nothing(provider, call):
    obj = OrvalinNative(agent())
    obj.set_openai_driver("k", provider.base_url)
    with pytest.raises(RuntimeError) as e:
        await call(obj)
    assert str(e.value) == NO_MODEL
    assert provider.requests == []


async def test_a_driver_failure_is_a_driver_error(provider):
    obj = OrvalinNative(agent(EMBEDDING))
    obj.set_openai_driver("k", provider.base_url)
    provider.embeddings.append(Reply.text("boom", 500, "Internal Server Error"))
    with pytest.raises(RuntimeError) as e:
        await obj.embed("x")
    assert str(e.value) == "Driver error: OpenAI Embedding API error (500 Internal Server Error): boom"


async def test_vectors_come_back_as_lists_of_float_in_the_drivers_order(provider):
    obj = OrvalinNative(agent(EMBEDDING))
    obj.set_openai_driver("k", provider.base_url)
    provider.embeddings.append(Reply.json({"data": [{"embedding": [0.1, 1, -2.5]}]}))
    provider.embeddings.append(Reply.json({"data": [{"embedding": [0.3]}, {"embedding": [0.7, 0.2]}]}))
    one = await obj.embed("x")
    assert one == [f32(0.1), 1.0, -2.5]
    assert all(type(v) is float for v in one)
    many = await obj.embed_batch(("a", "b"))
    assert many == [[f32(0.3)], [f32(0.7), f32(0.2)]]
    assert [r["body"]["input"] for r in provider.requests] == ["x", ["a", "b"]]


async def test_two_embeds_awaited_together_both_complete(provider):
    obj = OrvalinNative(agent(EMBEDDING))
    obj.set_openai_driver("k", provider.base_url)
    provider.embeddings.append(Reply.json({"data": [{"embedding": [1]}]}))
    provider.embeddings.append(Reply.json({"data": [{"embedding": [1]}]}))
    assert await asyncio.gather(obj.embed("a"), obj.embed("b")) == [[1.0], [1.0]]


async def test_an_embed_never_awaited_still_runs(provider):
    obj = OrvalinNative(agent(EMBEDDING))
    obj.set_openai_driver("k", provider.base_url)
    provider.embeddings.append(Reply.json({"data": [{"embedding": [1]}]}))
    provider.embeddings.append(Reply.json({"data": [{"embedding": [2]}]}))
    obj.embed("unawaited")
    assert await obj.embed("awaited") in ([1.0], [2.0])
    for _ in range(200):
        if len(provider.requests) == 2:
            break
        await asyncio.sleep(0.05)
    assert sorted(r["body"]["input"] for r in provider.requests) == ["awaited", "unawaited"]


async def test_the_value_is_a_future_of_the_running_loop():
    obj = OrvalinNative(agent())
    fut = obj.embed("x")
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    with pytest.raises(RuntimeError):
        await fut


async def test_a_cancelled_embed_yields_the_cancellation(provider):
    obj = OrvalinNative(agent(EMBEDDING))
    obj.set_openai_driver("k", provider.base_url)
    fut = obj.embed("x")
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut


async def test_process_intents_on_an_empty_queue():
    obj = OrvalinNative(agent())
    assert await obj.process_intents() == '{"terminal":false,"actions":false,"hard_stop":false}'


async def test_process_intents_awaited_together_queue_and_complete():
    obj = OrvalinNative(agent())
    flags = '{"terminal":false,"actions":false,"hard_stop":false}'
    assert await asyncio.gather(*(obj.process_intents() for _ in range(5))) == [flags] * 5


FLAGS = '{"terminal":false,"actions":false,"hard_stop":false}'


async def test_many_operations_ending_together_each_get_their_own_outcome():
    objs = [OrvalinNative(agent()) for _ in range(50)]
    flags = [o.process_intents() for o in objs for _ in range(4)]
    failing = [o.embed("x") for o in objs[:10]]
    assert await asyncio.gather(*flags) == [FLAGS] * 200
    for fut in failing:
        with pytest.raises(RuntimeError) as e:
            await fut
        assert str(e.value) == NO_MODEL


async def test_futures_cancelled_among_many_are_cancelled_and_the_others_complete():
    objs = [OrvalinNative(agent()) for _ in range(20)]
    futs = [o.process_intents() for o in objs for _ in range(3)]
    for fut in futs[::3]:
        fut.cancel()
    results = await asyncio.gather(*futs, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results[::3])
    assert [r for i, r in enumerate(results) if i % 3] == [FLAGS] * 40


def test_operations_on_two_loops_at_once_end_on_their_own_loop():
    def on_a_loop_of_its_own(_):
        async def many():
            objs = [OrvalinNative(agent()) for _ in range(10)]
            futs = [o.process_intents() for o in objs for _ in range(10)]
            assert all(f.get_loop() is asyncio.get_running_loop() for f in futs)
            return await asyncio.gather(*futs)
        return asyncio.run(many())

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        assert list(pool.map(on_a_loop_of_its_own, range(2))) == [[FLAGS] * 100] * 2


def test_an_outcome_for_a_closed_loop_is_dropped_with_its_future():
    obj = OrvalinNative(agent())
    loop = asyncio.new_event_loop()

    async def start():
        return obj.process_intents()

    fut = loop.run_until_complete(start())
    loop.close()
    gone = weakref.ref(fut)
    del fut

    async def afterwards():
        await until(lambda: gc.collect() >= 0 and gone() is None)
        return await obj.process_intents()

    assert asyncio.run(afterwards()) == FLAGS


def test_a_closed_loop_leaves_no_descriptor_behind():
    # Each loop is woken through a descriptor of its own, which goes with
    # the loop: a program that calls asyncio.run again and again keeps none.
    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    async def one():
        return await OrvalinNative(agent()).process_intents()

    assert asyncio.run(one()) == FLAGS
    before = descriptors()
    for _ in range(40):
        assert asyncio.run(one()) == FLAGS

    # Polled outside any loop (a running loop has descriptors of its own);
    # the bound is against hangs only.
    for _ in range(6000):
        gc.collect()
        if descriptors() <= before:
            break
        time.sleep(0.005)
    assert descriptors() <= before


def test_calls_awaited_one_after_another_share_one_reader_that_goes_when_idle():
    # The loop's reader of the package's descriptor stays from one awaited
    # call to the next one (started in the turn that resumes the caller),
    # and goes at the turn after the last one: the idle loop watches
    # nothing of the package.
    obj = OrvalinNative(agent())

    def watched(loop):
        return set(loop._selector.get_map())

    async def main():
        loop = asyncio.get_running_loop()
        await asyncio.sleep(0)
        own = watched(loop)
        seen = []

        async def watch():
            # Runs while each call is pending (the call's future is not
            # done before a turn of the loop).
            seen.append(watched(loop) - own)

        for _ in range(5):
            call = obj.process_intents()
            await watch()
            assert await call == FLAGS
        after_last = watched(loop) - own
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return seen, after_last, watched(loop) - own

    seen, after_last, idle = asyncio.run(main())
    assert len(seen[0]) == 1, seen
    assert all(s == seen[0] for s in seen), seen
    assert after_last == seen[0]
    assert idle == set()


# Run in a process of its own: a tool lowers the process's address-space
# limit just before it returns a large text, so copying that text inside the
# native task runs out of memory. The fault ends the task abnormally, and the
# awaitable fails with a MemoryError, as Python's own code would. The copy
# that runs out is the tool result's "intent" event, written on the native
# task's thread for the middleware callable; the text itself still fits, as
# does its conversion on the tool's thread.
OUT_OF_MEMORY = """
import asyncio, json, resource
from orvalin_sdk._orvalin_sdk import OrvalinNative

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)

def tool(args):
    text = '"' + "x" * (32 << 20) + '"'
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (16 << 20), hard))
    return text

async def middleware(text):
    return None

async def main():
    obj = OrvalinNative(json.dumps({"name": "triage", "tools": [{"name": "search", "params": {}, "returns": None}]}))
    obj.register_tool("search", tool)
    obj.on_middleware_event(middleware)
    obj.write_chunk("[tool_call: search]\\n[/tool_call]")
    obj.end_stream()
    try:
        print("value", await obj.process_intents())
    except (RuntimeError, MemoryError) as e:
        print(type(e).__name__, str(e))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    # The loop and the runtime still serve the next operation.
    print("then", await OrvalinNative(json.dumps({"name": "triage"})).process_intents())

asyncio.run(main())
"""


def test_running_out_of_memory_in_the_native_task_fails_the_awaitable_with_memory_error():
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError ", "then " + FLAGS]

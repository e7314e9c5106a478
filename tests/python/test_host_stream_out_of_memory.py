"""The host's own stream (`write_chunk`, `end_stream`) that runs out of
memory raises MemoryError and drops the stream's text, so a smaller stream
works afterwards, with or without `clear_session` between.

The object lives in a child process whose address space is limited
(`RLIMIT_AS`) once its threads and pools are up, with one malloc arena
(memory_limit.py). Not a timed test: the bound only guards against
hangs."""

from memory_limit import run_child

MB = 1 << 20
# What the child may still map once limited.
HEADROOM = 96 * MB

CHILD = r"""
from e2e_support import SEARCH_TOOL

CALL = "[tool_call: search]\nq: x\n[/tool_call]"


def fill(obj):
    # Pieces of 1.25 MB until the stream no longer fits; the piece that did
    # not fit is the last one tried.
    piece = "All work and no play. " * (1_250_000 // 22)
    for n in range(10_000):
        try:
            obj.write_chunk(piece)
        except MemoryError:
            return f"MemoryError after {n} pieces"
    return "never ran out"


async def main():
    obj = OrvalinNative(agent(tools=[SEARCH_TOOL]))
    calls = []
    obj.register_tool("search", lambda args: calls.append(args) or '"found"')
    partials = []
    obj.on_intent_partial(lambda kind, payload, name: partials.append(kind))
    await obj.process_intents()
    limit_address_space()

    report = {}
    report["long stream"] = fill(obj).split(" after")[0]
    report["end of the long stream"] = outcome(obj.end_stream)
    report["small stream"] = outcome(lambda: obj.write_chunk(CALL))
    report["end of the small stream"] = outcome(obj.end_stream)
    report["its call"] = json.loads(await obj.process_intents())["actions"] and len(calls) == 1

    report["second long stream"] = fill(obj).split(" after")[0]
    obj.clear_session()
    report["small stream after clear_session"] = outcome(lambda: obj.write_chunk(CALL))
    report["its end"] = outcome(obj.end_stream)
    report["its call too"] = json.loads(await obj.process_intents())["actions"] and len(calls) == 2
    print(json.dumps(report))


asyncio.run(main())
"""


async def test_a_host_stream_that_ran_out_of_memory_takes_a_small_stream_afterwards():
    """Scenario write_chunk_out_of_memory: `write_chunk` of 1.25 MB pieces
    raises MemoryError once the stream no longer fits; then `end_stream`
    returns, and a small stream with a tool call is read and its call made,
    also after a second long stream and `clear_session`."""
    # No provider: the stream is the host's own.
    report = await run_child(CHILD, "http://127.0.0.1:9/v1", HEADROOM)
    assert report == {
        "long stream": "MemoryError",
        "end of the long stream": "returned",
        "small stream": "returned",
        "end of the small stream": "returned",
        "its call": True,
        "second long stream": "MemoryError",
        "small stream after clear_session": "returned",
        "its end": "returned",
        "its call too": True,
    }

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

import pytest

from loopback_provider import LoopbackProvider, Reply, delta_chunk, sse
from memory_limit import run_child

MB = 1 << 20
# What the child may still map once limited.
HEADROOM = 64 * MB

CHILD = r"""
async def main():
    obj = make()
    await obj.run("answer", None)
    # Far larger, read, than the headroom: ten million numbers.
    numbers = "[" + "0," * 10_000_000 + "0]"
    definition = json.loads(agent())
    too_large_definition = json.dumps(definition)[:-1] + ', "output": ' + numbers + "}"
    limit_address_space()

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
        report = await run_child(CHILD, provider.base_url, HEADROOM)
    assert report == {
        "definition": "MemoryError",
        "context": "MemoryError",
        "streamed answer": "MemoryError",
        "small definition": "returned",
        "small context": "returned",
        "next answer": "Fine.",
    }


# -- Letting go of a wide value under pressure ----------------------------------------

# A value read whole and later let go while memory has run out. The child
# sets a wide value aside, then takes the address space it may still map
# (`squeeze`: blocks of 1 MiB until none is left), gives back `room` of it,
# and makes the call that lets the wide value go (or reads a wide value and
# lets go of what it read on the way), for rooms from none to more than the
# call needs: at some room the value has been read and the memory to let it
# go is no longer there. Each call returns or raises MemoryError; none may
# end the process. The blocks are mapped on their own (a fixed mmap
# threshold), so that what is given back is room for the next call.
PRESSED = r"""
CASE = sys.argv[4]
MB = 1 << 20
ROOMS = [0, 1, 2, 3, 4, 6, 8, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160]


def squeeze(room):
    blocks = []
    try:
        while True:
            blocks.append(bytearray(MB))
    except MemoryError:
        pass
    del blocks[len(blocks) - room:]
    return blocks


async def main():
    obj = make()
    await obj.run("answer", None)
    numbers = "[" + "0," * 999_999 + "0]"
    wide = {
        "context, array": numbers,
        "context, object": "{" + ",".join(f'"k{i}":{i}' for i in range(200_000)) + "}",
        "context, nested": '{"a":' + numbers + ',"b":[{"c":' + numbers + '}]}',
    }
    definition = json.loads(agent())
    wide_definition = json.dumps(definition)[:-1] + ', "output": ' + numbers + "}"
    limit_address_space()

    seen = set()
    for room in ROOMS:
        if CASE in wide:
            # Set aside with all the room there is, let go under pressure.
            if outcome(lambda: obj.set_context(wide[CASE])) != "returned":
                seen.add("wide value not set")
                continue
            blocks = squeeze(room)
            seen.add(outcome(lambda: obj.set_context('{"a": 1}')))
        elif CASE == "definition with a wide output":
            blocks = squeeze(room)
            seen.add(outcome(lambda: OrvalinNative(wide_definition)))
        else:
            # An object of its own each time: a run that returns keeps its
            # input in the session.
            other = make()
            blocks = squeeze(room)
            seen.add(await awaited(lambda: other.run(numbers, None)))
            del other
        del blocks
    report = {"outcomes": sorted(seen)}
    report["small context"] = outcome(lambda: obj.set_context('{"user": "ada"}'))
    report["small definition"] = outcome(lambda: make(json.dumps(definition)))
    session = json.loads(await obj.run("answer", None))
    report["next answer"] = session["turns"][-1]["model_response"]
    print(json.dumps(report))


asyncio.run(main())
"""


@pytest.mark.parametrize("case", ["context, array", "context, object", "context, nested",
                                  "definition with a wide output", "run with a wide input"])
async def test_letting_go_of_a_wide_value_under_pressure_never_ends_the_process(case):
    async with LoopbackProvider(responder=lambda record: answer(record["body"])) as provider:
        report = await run_child(PRESSED, provider.base_url, 200 * MB, case,
                                 tunables="glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=131072")
    assert set(report["outcomes"]) <= {"returned", "MemoryError"}, report
    assert report["small context"] == "returned"
    assert report["small definition"] == "returned"
    assert report["next answer"] == "Fine."


# -- A long answer with a slow partial callable -------------------------------------

# A 50 MB plain answer, run first without a partial callable and then, by an
# object of its own, with a callable far slower than the answer arrives, so
# that the run keeps its 16 deliveries waiting, under the same address space
# limit, where the answer fits without the callable. The partials waiting
# for the callable keep the answer's text once between them; each holding
# the whole text so far (twice: "text" and "raw"), they did not fit. Once
# the answer is all written, what only partials use (the stored partials,
# the scan's readings, the delta state: the answer several times over) is
# let go before its intents, session and result are built, which without a
# callable is where it takes the most room. While the answer streams, its
# newest text is held once for the stored partial, the delta state and the
# waiting partials together, not as a copy for each, and the stripped
# text of a block without fragments is its own source. The limit (650 MB
# above what the object holds when it starts) is some 65 MB over what the
# run needs with the callable (490 to 585 MB, the most with every core
# busy: how far the partial being handed over overlaps the answer's growth
# depends on timing) and 300 MB over what it needs without (under 350 MB).
# Keeping the stripped source beside it took the run with the callable to
# 625 MB and, on a loaded machine, past the limit. It is 50 MB short of
# what the run needed, either way, while the answer streamed into both the
# turn's text and the orchestrator, and its longest events were written
# with no middleware callable to read them (700 to 725 MB without the
# callable, 725 to 750 MB with it).
LONG = r"""
async def length_of_answer(obj):
    try:
        session = json.loads(await obj.run("long", None))
        return len(session["turns"][-1]["model_response"])
    except MemoryError:
        return "MemoryError"


async def main():
    obj = make()
    await obj.run("answer", None)
    limit_address_space()

    report = {"without a callable": await length_of_answer(obj)}
    del obj
    gc.collect()
    obj = make()
    partials = []

    def slow(kind, payload, agent):
        partials.append(kind)
        time.sleep(0.2)

    obj.on_intent_partial(slow)
    report["with a slow callable"] = await length_of_answer(obj)
    report["partials"] = len(partials) > 16
    print(json.dumps(report))


asyncio.run(main())
"""

LONG_PIECE = "word " * 13107  # 65535 characters
LONG_PIECES = 800  # 50 MiB, about


def long_answer():
    piece = sse(delta_chunk({"content": LONG_PIECE}))
    for _ in range(LONG_PIECES):
        yield piece
    yield sse(delta_chunk({}, "stop"))
    yield b"data: [DONE]\n\n"


def long_or_short(body):
    text = [m["content"] for m in body["messages"] if m["role"] == "user"][-1]
    if text == "long":
        return Reply(content_type="text/event-stream", pieces=long_answer())
    return Reply.chat("Fine.")


async def test_a_long_answer_fits_with_a_slow_partial_callable_where_it_fits_without():
    async with LoopbackProvider(responder=lambda record: long_or_short(record["body"])) as provider:
        report = await run_child(LONG, provider.base_url, 650 * MB,
                                 tunables="glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=131072")
    assert report["without a callable"] == report["with a slow callable"], report
    assert isinstance(report["without a callable"], int), report
    assert report["partials"], report

"""The memory one long answer takes at its peak: a 50 MiB plain answer of
short lines, without a partial callable, read by `run` in a process of its
own, the object made and warmed up by a short run first. The process's
peak resident size (VmHWM) rises, over what it was before the run, by at
most 3.5 times the answer up to the returned session text, and by at most
4 times once the host has read that text with `json.loads`.

Where the peak was before (the object's text, the turn's raw text, the
session's copy, the turn's last output, each held while the closing export
was written, the export written into room that fell short of its line
breaks and doubled, the end pass's ready key written out as one more copy
of the text): about 5 times the answer up to the returned text. Each copy
left now is one the answer needs at that moment: the text the end pass
reads, the payload it delivers ("text" and "_raw"), the session's answer,
the export, the host's text and what `json.loads` makes of it.

The loopback provider runs here, in the test's process, so that its
buffers are not counted. Not a timed test: the bound only guards against
hangs."""

import asyncio
import json
import os
import sys

from loopback_provider import LoopbackProvider, Reply, pieces_of

# A bound against hangs only.
BOUND = 120

MB = 1 << 20
LINE = 'A long answer goes on, "line" after line, without a tool call.\n'
ANSWER = (LINE * (50 * MB // len(LINE) + 1))[:50 * MB]

CHILD = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from e2e_support import agent


def high_water():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


async def main():
    obj = OrvalinNative(agent())
    obj.set_openai_driver("k", sys.argv[2])
    await obj.run("short", None)
    before = high_water()
    session = await obj.run("long", None)
    returned = high_water()
    text = json.loads(session)["turns"][-1]["model_response"]
    read = high_water()
    print(json.dumps({"length": len(text), "returned": returned - before, "read": read - before}))


asyncio.run(main())
"""


def answer(body):
    text = [m["content"] for m in body["messages"] if m["role"] == "user"][-1]
    if text == "long":
        return Reply.chat(*pieces_of(ANSWER, 64 * 1024))
    return Reply.chat("Fine.")


async def test_a_long_answer_peaks_at_four_times_its_size_read_by_the_host():
    async with LoopbackProvider(responder=lambda record: answer(record["body"])) as provider:
        here = os.path.dirname(os.path.abspath(__file__))
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CHILD, here, provider.base_url,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(child.communicate(), BOUND)
        assert child.returncode == 0, err.decode()[-2000:]
    report = json.loads(out)
    # The session keeps the answer trimmed.
    assert report["length"] == len(ANSWER.strip()), report
    assert report["returned"] <= 3.5 * len(ANSWER), report
    assert report["read"] <= 4 * len(ANSWER), report

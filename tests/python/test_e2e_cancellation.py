"""Cancelling a run mid-stream drops the connection before the held rest of
the answer is sent, and the object runs again afterwards."""

import asyncio
import time

import pytest

from e2e_support import BOUND, agent, connected, exported, until
from loopback_provider import LoopbackProvider, Reply


async def test_cancelling_after_the_first_piece_disconnects_and_the_next_run_works():
    loop = asyncio.get_running_loop()
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        first_piece = asyncio.Event()
        obj.on_intent_partial(lambda kind, payload, name: loop.call_soon_threadsafe(first_piece.set))
        provider.chats.append(Reply.chat("The first piece", " and", " the rest", hold_after=1))

        run = obj.run("hi", None)
        await asyncio.wait_for(first_piece.wait(), BOUND)
        cancelled_at = time.monotonic()
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        await until(lambda: provider.disconnects)
        (request,) = provider.requests
        # One chunk went out; the provider noticed the client leave while it
        # held the rest.
        assert request["sent"] == 1
        assert provider.disconnects == ["/v1/chat/completions"]
        assert provider.disconnect_times[0] >= cancelled_at
        await asyncio.sleep(0.2)
        assert len(provider.requests) == 1

        provider.chats.append(Reply.chat("Fine."))
        await asyncio.wait_for(obj.run("again", None), BOUND)

    assert len(provider.requests) == 2
    assert exported(obj)["turns"][-1] == {"input": "again", "model_response": "Fine."}

"""Cancelling a run mid-stream drops the connection before the held rest of
the answer is sent, and the object runs again afterwards. A cancelled run
stops where it stands even when it never waits (the stream ahead of it, a
long stretch before its user turn), and a run whose loop closed under it is
cancelled as well."""

import asyncio
import json
import threading
import time

import pytest

from e2e_support import BOUND, Events, agent, connected, exported, until
from loopback_provider import LoopbackProvider, Reply, delta_chunk, sse, usage_chunk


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


# ---- a cancelled run stops where it stands --------------------------------

async def test_cancel_not_prompt_when_stream_is_ahead():
    """2,000 pieces sent at once, each followed by a usage report (so that
    the run writes each piece on its own, rather than all it has received
    as one text), a partial callable of 5 ms: the run never waits for the
    stream, so only the cancellation's mark can stop it. Once
    `wait_for` gave up, at most the partial call already on its way starts,
    no middleware event follows, and the object's next run goes ahead
    instead of waiting behind the rest of the answer."""
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        events = Events()
        obj.on_middleware_event(events)
        starts = []  # of the first run's partial calls

        def partial(kind, payload, name):
            if json.loads(payload).get("text", "").startswith("w0 "):
                starts.append(time.monotonic())
                time.sleep(0.005)

        obj.on_intent_partial(partial)
        docs = []
        for i in range(2000):
            docs += [sse(delta_chunk({"content": f"w{i} "})), sse(usage_chunk(1, 1))]
        provider.chats.append(Reply.stream(docs + [sse(delta_chunk({}, "stop")), b"data: [DONE]\n\n"]))

        run = obj.run("hi", None)
        marks = []
        # Runs right after the callback that hands the cancellation on.
        run.add_done_callback(lambda _: marks.append((time.monotonic(), len(starts), len(events.events))))
        await until(lambda: len(starts) >= 3)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(run, 0.05)
        ((cancelled_at, partials_then, events_then),) = marks

        provider.chats.append(Reply.chat("Fine."))
        await asyncio.wait_for(obj.run("again", None), BOUND)

    # At most the call that had passed the mark already.
    late = [t for t in starts if t > cancelled_at]
    assert len(late) <= 1, (len(late), partials_then, len(starts))
    assert len(provider.requests) == 2
    first_run_events = events.types()[:events.types().index("run_start", 1)]
    assert len(first_run_events) == events_then, first_run_events
    assert "llm_end" not in first_run_events and "error" not in first_run_events
    assert exported(obj)["turns"][-1] == {"input": "again", "model_response": "Fine."}


@pytest.mark.parametrize("host", ["task", "future"])
async def test_cancelled_run_writes_after_cancel(host):
    """A 2 MB input gives the run a long stretch without a wait between the
    run_start event and its user turn. Just as the run_start reply is on its
    way back, the host cancels, and clears the session as soon as it knows:
    "task" cancels the task awaiting the run and clears when that task sees
    the cancellation; "future" cancels the run's future and clears in the
    same breath, before the loop has run the future's callbacks. Once the
    cancelled run let go of the object, the session is still empty, so the
    cancelled input never reaches the next conversation."""
    big = "x" * 2_000_000
    loop = asyncio.get_running_loop()
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent())
        provider.responder = lambda record: Reply.chat("ok")
        current = []

        def cancel_and_clear(task, future):
            if host == "task":
                task.cancel()
            else:
                future.cancel()
                obj.clear_session()
                # The loop stays here a while, its callbacks unrun, while
                # the run goes on towards its user turn.
                time.sleep(0.05)

        async def middleware(text):
            if json.loads(text)["type"] == "run_start" and current:
                # Runs before this reply is handed back; the cancellation
                # it schedules, right after.
                loop.call_soon(loop.call_soon, cancel_and_clear, *current.pop())

        obj.on_middleware_event(middleware)

        async def awaiting(future):
            try:
                await future
            except asyncio.CancelledError:
                if host == "task":
                    obj.clear_session()
                raise

        for i in range(20):
            future = obj.run(f"{i} {big}", None)
            task = asyncio.ensure_future(awaiting(future))
            current.append((task, future))
            with pytest.raises(asyncio.CancelledError):
                await asyncio.wait_for(task, BOUND)
            # Queued behind the run: returns once it let go of the object.
            await asyncio.wait_for(obj.process_intents(), BOUND)
            turns = exported(obj)["turns"]
            assert turns == [], (i, [t["input"][:12] for t in turns])
        assert provider.requests == []

        await asyncio.wait_for(obj.run("again", None), BOUND)
    assert [t["input"] for t in exported(obj)["turns"]] == ["again"]


class ThreadedProvider:
    """A loopback provider on an event loop of its own thread, so it outlives
    the loops the test closes."""

    def __enter__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.provider = self.call(self._start())
        return self.provider

    async def _start(self):
        provider = LoopbackProvider()
        await provider.start()
        return provider

    def call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(BOUND)

    def __exit__(self, *exc):
        self.call(self.provider.stop())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(BOUND)
        self.loop.close()


def test_orphan_run_after_loop_close():
    """A run left pending on a loop that `asyncio.run` closes (it cancels
    tasks, not plain futures) while the provider holds its stream: the run is
    cancelled all the same, its connection dropped, and a run of the same
    object on a new loop goes ahead instead of waiting for it for ever."""
    with ThreadedProvider() as provider:
        obj = connected(provider, agent())
        provider.chats.append(Reply.chat("The first piece", " and the rest", hold_after=1))
        left = []

        async def leave_it_running():
            left.append(obj.run("hi", None))
            await until(lambda: provider.requests and provider.requests[0]["sent"] >= 1)

        asyncio.run(leave_it_running())
        assert not left[0].done()

        async def again():
            provider.chats.append(Reply.chat("Fine."))
            return await asyncio.wait_for(obj.run("again", None), BOUND)

        asyncio.run(again())
        asyncio.run(until(lambda: provider.disconnects))
        assert provider.disconnects == ["/v1/chat/completions"]
        assert len(provider.requests) == 2
        assert exported(obj)["turns"][-1] == {"input": "again", "model_response": "Fine."}

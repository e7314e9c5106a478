"""Answers whose pieces arrive together: the deltas that have already
arrived (with one network read, or queued by the transport while the run
was busy) are written to the orchestrator as one text, so the run gives what
the same answer streamed piece by piece gives (ready intents, session, the
partials' text), with fewer partial snapshots."""

import json
import time

import pytest

from e2e_support import SECRET, SEARCH_TOOL, Events, Partials, agent, connected, exported
from loopback_provider import LoopbackProvider, Reply, delta_chunk, pieces_of, sse
from orvalin_sdk._orvalin_sdk import OrvalinNative

CALL = "Let me look. [tool_call: search]\nq: cats\n[/tool_call]"
ANSWER = ("Three cats were found, all asleep on the warm stones of the garden wall. " * 30).strip()


def burst(reply):
    """`reply` with all its pieces in one write."""
    return Reply.stream([b"".join(reply.pieces)])


class Intents:
    def __init__(self):
        self.heard = []

    async def __call__(self, kind, payload, name):
        self.heard.append((kind, json.loads(payload)))
        return None


class SlowPartials(Partials):
    """Partials that take a millisecond each: the run's lane for them falls
    behind, the run waits for it, and the answer's pieces queue meanwhile."""

    def __call__(self, kind, payload, name):
        time.sleep(0.001)
        super().__call__(kind, payload, name)


async def observe(replies, api="openai", partials_class=Partials):
    async with LoopbackProvider() as provider:
        if api == "openai":
            obj = connected(provider, agent(tools=[SEARCH_TOOL]))
            provider.chats.extend(replies)
        else:
            model = {"type": "gemini", "modelName": "gemini-x",
                     "config": {"type": "literal", "value": {"url": provider.gemini_url}}}
            obj = OrvalinNative(agent(tools=[SEARCH_TOOL], model=model))
            obj.set_gemini_driver(SECRET)
            provider.geminis.extend(replies)
        partials = partials_class()
        # The final answer's partials are those after the tool ran.
        obj.register_tool("search", lambda args: partials.seen.clear() or '{"hits":3}')
        obj.on_intent_partial(partials)
        intents = Intents()
        obj.on_intent(intents)
        events = Events()
        obj.on_middleware_event(events)
        session = await obj.run("find cats", None)
    # The provider's address (in a Gemini run's options) differs from run to run.
    heard = json.loads(json.dumps(events.events).replace(provider.root, "ROOT"))
    return {"session": json.loads(session), "exported": exported(obj), "intents": intents.heard,
            "events": heard, "metadata": json.loads(obj.get_metadata()),
            "answer deltas": partials.deltas(), "partials": len(partials.seen)}


async def test_an_answer_in_one_burst_gives_what_its_pieces_give():
    pieces = [Reply.chat(*pieces_of(CALL, 4), usage={"prompt": 5, "completion": 3}),
              Reply.chat(*pieces_of(ANSWER, 4), usage={"prompt": 9, "completion": 4})]
    single = await observe(pieces)
    together = await observe([burst(r) for r in pieces])

    for what in ("session", "exported", "intents", "events", "metadata", "answer deltas"):
        assert together[what] == single[what], what
    assert single["answer deltas"] == ANSWER
    assert [t["model_response"] for t in together["exported"]["turns"]][1:] == [ANSWER]
    assert ("tool_call", {"type": "search", "args": {"q": "cats"}}) in together["intents"]
    # The final answer's 560 pieces in one write arrive with a few reads:
    # far fewer snapshots than one per piece.
    assert together["partials"] < 100, together["partials"]


async def test_a_burst_stops_at_the_finish_and_keeps_it():
    docs = [sse(delta_chunk({"content": p})) for p in pieces_of("Partly here, ", 4)]
    docs.append(sse(delta_chunk({}, "length")))
    docs += [sse(delta_chunk({"content": p})) for p in pieces_of("and the rest.", 4)]
    docs.append(b"data: [DONE]\n\n")
    single = await observe([Reply.stream(docs)])
    together = await observe([Reply.stream([b"".join(docs)])])
    assert together["session"] == single["session"]
    assert together["metadata"] == single["metadata"]
    assert together["metadata"]["turns"][0]["finish_reason"] == "length"
    assert together["exported"]["turns"][0]["model_response"] == "Partly here, and the rest."


SHORT_ANSWER = ANSWER[:300]


def answers(api, size):
    """The tool call and the final answer in content pieces of `size`
    characters, one event each, in the form of `api`."""
    if api == "openai":
        return [Reply.chat(*pieces_of(CALL, size), usage={"prompt": 5, "completion": 3}),
                Reply.chat(*pieces_of(SHORT_ANSWER, size), usage={"prompt": 9, "completion": 4})]
    return [Reply.gemini_text(*pieces_of(CALL, size),
                              usage={"promptTokenCount": 5, "candidatesTokenCount": 3, "totalTokenCount": 8}),
            Reply.gemini_text(*pieces_of(SHORT_ANSWER, size),
                              usage={"promptTokenCount": 9, "candidatesTokenCount": 4, "totalTokenCount": 13})]


def paced(reply):
    """`reply` with a millisecond's pause before each piece."""
    return Reply.stream(reply.pieces, delay=0.001)


@pytest.mark.parametrize("api", ["openai", "gemini"])
@pytest.mark.parametrize("size", [1, 4, 64])
async def test_what_queued_while_the_run_was_busy_gives_what_its_pieces_give(api, size):
    single = await observe([paced(r) for r in answers(api, size)], api)
    # One write per piece, no pause: while the slow partials hold the run,
    # the pieces queue in the transport and are written together.
    queued = await observe(answers(api, size), api, SlowPartials)
    together = await observe([burst(r) for r in answers(api, size)], api, SlowPartials)

    for what in ("session", "exported", "intents", "events", "metadata", "answer deltas"):
        assert queued[what] == single[what], what
        assert together[what] == single[what], what
    assert single["answer deltas"] == SHORT_ANSWER
    assert [t["model_response"] for t in queued["exported"]["turns"]][1:] == [SHORT_ANSWER]
    assert ("tool_call", {"type": "search", "args": {"q": "cats"}}) in queued["intents"]
    assert queued["partials"] <= single["partials"]

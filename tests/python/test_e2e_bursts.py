"""Answers whose pieces arrive together: the deltas of one network read are
written to the orchestrator as one text, so the run gives what the same
answer streamed piece by piece gives (ready intents, session, the partials'
text), with fewer partial snapshots."""

import json

from e2e_support import SEARCH_TOOL, Events, Partials, agent, connected, exported
from loopback_provider import LoopbackProvider, Reply, delta_chunk, pieces_of, sse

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


async def observe(replies):
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        partials = Partials()
        # The final answer's partials are those after the tool ran.
        obj.register_tool("search", lambda args: partials.seen.clear() or '{"hits":3}')
        obj.on_intent_partial(partials)
        intents = Intents()
        obj.on_intent(intents)
        events = Events()
        obj.on_middleware_event(events)
        provider.chats.extend(replies)
        session = await obj.run("find cats", None)
    return {"session": json.loads(session), "exported": exported(obj), "intents": intents.heard,
            "events": events.events, "metadata": json.loads(obj.get_metadata()),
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

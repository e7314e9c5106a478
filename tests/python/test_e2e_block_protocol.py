"""A block-protocol run end to end: the installed package, asyncio, the
engine and the OpenAI-compatible driver against a loopback provider."""

import json
import os
import site
import sysconfig

import pytest

import orvalin_sdk
from orvalin_sdk import _orvalin_sdk

from e2e_support import SEARCH_TOOL, Events, Partials, agent, connected, exported
from loopback_provider import LoopbackProvider, Reply, pieces_of

CALL = "[tool_call: search]\nq: cats\n[/tool_call]"
ANSWER = "Three cats were found, all asleep."
RESULT = "[result]\nname: search\nargs:\n  q: cats\nresult:\n  hits: 3\n[/result]"
SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_module_is_loaded_from_the_installed_package():
    module = os.path.realpath(_orvalin_sdk.__file__)
    packages = [os.path.realpath(p) for p in site.getsitepackages() + [site.getusersitepackages(),
                                                                      sysconfig.get_paths()["purelib"]]]
    assert any(module.startswith(p + os.sep) for p in packages), module
    assert not module.startswith(os.path.realpath(SOURCE_TREE) + os.sep)
    assert os.path.dirname(module) == os.path.realpath(os.path.dirname(orvalin_sdk.__file__))


async def test_a_tool_call_and_its_answer_in_three_byte_pieces():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        tool_args = []
        partials = Partials()
        # The final answer's partials are those after the tool ran.
        obj.register_tool("search", lambda args: tool_args.append(args) or partials.seen.clear() or '{"hits":3}')
        obj.on_intent_partial(partials)
        events = Events()
        obj.on_middleware_event(events)
        provider.chats.append(Reply.chat(*pieces_of(CALL, 3), usage={"prompt": 11, "completion": 7}))
        provider.chats.append(Reply.chat(*pieces_of(ANSWER, 3), usage={"prompt": 23, "completion": 9, "cached": 4}))

        session = await obj.run("find cats", None)

    assert tool_args == ['{"q":"cats"}']
    first, second = (r["body"] for r in provider.requests)
    assert first["messages"][-1] == {"role": "user", "content": "find cats"}
    assert second["messages"][-1] == {"role": "user", "content": RESULT}
    assert second["messages"][-2] == {"role": "assistant", "content": CALL}
    assert partials.deltas() == ANSWER

    assert session == obj.export_session()
    assert [(t["input"], t["model_response"]) for t in exported(obj)["turns"]] == [
        ("find cats", CALL), (RESULT, ANSWER)]
    metadata = json.loads(obj.get_metadata())
    assert metadata["turns"] == [
        {"turn_index": 0, "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18,
                                    "reasoning_tokens": 0, "cached_tokens": 0},
         "finish_reason": "stop", "model": "chat"},
        {"turn_index": 1, "usage": {"prompt_tokens": 23, "completion_tokens": 9, "total_tokens": 32,
                                    "reasoning_tokens": 0, "cached_tokens": 4},
         "finish_reason": "stop", "model": "chat"},
    ]
    assert metadata["aggregate"] == {"prompt_tokens": 34, "completion_tokens": 16, "total_tokens": 50,
                                     "reasoning_tokens": 0, "cached_tokens": 4}
    assert [(e["type"], e.get("name")) for e in events.events] == [
        ("run_start", None), ("llm_start", None), ("intent", "tool_call"), ("intent", "tool_result"),
        ("llm_end", None), ("intent", "response_text"), ("llm_end", None), ("run_complete", None)]


async def test_no_partial_text_carries_a_piece_of_the_tool_call_marker():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        obj.register_tool("search", lambda args: '{"hits":3}')
        texts = []
        obj.on_intent_partial(lambda kind, payload, name: kind == "response_text" and texts.append(payload))
        provider.chats += [Reply.chat(*pieces_of(CALL, 3)), Reply.chat("Done.")]
        await obj.run("find cats", None)

    assert [json.loads(t)["text"] for t in texts] == ["Done."]


async def test_text_the_host_writes_from_a_tool_callable_follows_the_ended_answer():
    """While the run calls the tool of its first answer, the tool callable
    writes a second call with `write_chunk` (in two pieces) and ends it
    with `end_stream`. The orchestrator reads that text after the ended
    answer: the answer's call is delivered again as a partial, the host's
    call is its second segment, and only the host's call is queued as new.
    The run calls it in its next turn; the host's text is in no turn."""
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        partials, calls = [], []
        host = " And dogs. [tool_call: search]\nq: dogs\n[/tool_call]"

        def search(args):
            calls.append(args)
            if len(calls) == 1:
                obj.write_chunk(host[:9])
                obj.write_chunk(host[9:])
                obj.end_stream()
            return '{"hits":3}'

        obj.register_tool("search", search)
        obj.on_intent_partial(lambda kind, payload, name: partials.append((kind, payload)))
        events = Events()
        obj.on_middleware_event(events)
        provider.chats.append(Reply.chat("Looking. " + CALL))
        provider.chats.append(Reply.chat("Found three."))
        provider.chats.append(Reply.chat("Dogs too."))

        session = await obj.run("find cats", None)
        flags = await obj.process_intents()

    def call(q, segment):
        return ('{"type":"search","args":{"q":"%s"},"partial":true,"complete":false,"mode":"structured",'
                '"segment":%d,"raw":"q: %s"}' % (q, segment, q))

    def text(t):
        return ('{"partial":true,"complete":false,"mode":"text","segment":0,"text":"%s","raw":"%s","delta":"%s"}'
                % (t, t, t))

    assert partials == [("tool_call", call("cats", 0)), ("tool_call", call("cats", 0)),
                        ("tool_call", call("dogs", 1)), ("response_text", text("Found three.")),
                        ("response_text", text("Dogs too."))]
    assert calls == ['{"q":"cats"}', '{"q":"dogs"}']
    assert flags == '{"terminal":false,"actions":false,"hard_stop":false}'
    assert [(e["type"], e.get("name")) for e in events.events] == [
        ("run_start", None), ("llm_start", None), ("intent", "tool_call"), ("intent", "tool_result"),
        ("llm_end", None), ("intent", "tool_call"), ("intent", "tool_result"), ("intent", "response_text"),
        ("llm_end", None), ("intent", "response_text"), ("llm_end", None), ("run_complete", None)]
    assert session == obj.export_session()
    dogs = RESULT.replace("cats", "dogs")
    assert [(t["input"], t["model_response"]) for t in exported(obj)["turns"]] == [
        ("find cats", CALL), (RESULT, "Found three."), (dogs, "Dogs too.")]
    assert [r["body"]["messages"][-1]["content"] for r in provider.requests] == ["find cats", RESULT, dogs]


# Ready keys over 64 KiB (NAME ":" the canonical payload) were told apart by
# a digest made of libstdc++'s string hash of their 64 KiB chunks, whose
# steps can be undone: 16 bytes of one call's "q" were solved for here so
# that both keys' first chunks hash alike, and the second call was dropped
# as a repeat of the first.
MUL = 0xC6A4A7935BD1E995
MASK = (1 << 64) - 1
MUL_INVERSE = pow(MUL, -1, 1 << 64)
ALPHANUMERIC = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def _mixed(word):
    word = word * MUL & MASK
    return (word ^ word >> 47) * MUL & MASK


def _unmixed(value):
    value = value * MUL_INVERSE & MASK
    return (value ^ value >> 47) * MUL_INVERSE & MASK


def _twin(text, at):
    """`text` (bytes) with its 16 bytes at `at` (a multiple of 8) changed to
    other alphanumeric bytes that leave libstdc++'s hash of it as it was."""
    state = 0xC70F6907 ^ (len(text) * MUL & MASK)
    for i in range(0, at, 8):
        state = (state ^ _mixed(int.from_bytes(text[i:i + 8], "little"))) * MUL & MASK
    a, b = (int.from_bytes(text[i:i + 8], "little") for i in (at, at + 8))
    after = ((state ^ _mixed(a)) * MUL & MASK ^ _mixed(b)) * MUL & MASK
    for n in range(1 << 40):
        first = bytes(ALPHANUMERIC[n // 62 ** i % 62] for i in range(8))
        other_a = int.from_bytes(first, "little")
        other_b = _unmixed(after * MUL_INVERSE & MASK ^ (state ^ _mixed(other_a)) * MUL & MASK)
        second = other_b.to_bytes(8, "little")
        if other_a != a and all(c in ALPHANUMERIC for c in second):
            return text[:at] + first + second + text[at + 16:]


async def test_two_long_tool_calls_that_differ_in_a_few_bytes_are_both_made():
    head, filler = "x" * 40, "f" * (100 * 1024)
    prefix = 'tool_call:{"args":{"q":"'
    key = (prefix + head + filler + '"},"type":"search"}').encode()
    at = (len(prefix) + 7) // 8 * 8
    chunk = _twin(key[:64 * 1024], at)
    other = head[:at - len(prefix)] + chunk[at:at + 16].decode() + head[at - len(prefix) + 16:]
    assert other != head and len(other) == len(head)

    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[SEARCH_TOOL]))
        calls = []
        obj.register_tool("search", lambda args: calls.append(json.loads(args)["q"]) or '{"hits":3}')
        provider.chats.append(Reply.chat(*pieces_of(
            "[tool_call: search]\nq: %s\n[/tool_call]\n[tool_call: search]\nq: %s\n[/tool_call]"
            % (head + filler, other + filler), 4096)))
        provider.chats.append(Reply.chat("Done."))
        await obj.run("search twice", None)

    assert [q[:40] for q in calls] == [head, other]
    assert calls == [head + filler, other + filler]

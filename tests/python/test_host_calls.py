"""Host code that blocks, nests or spins: tool and callback callables run on
threads for blocking calls, never on the engine's workers, so a blocked
callable holds up only its own run; and the interpreter exits cleanly while
a callable still runs Python code.

No test here is timed: every wait is bounded only against hangs, and the
scenarios are built so that a starved engine cannot finish them at all."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply, until

MODEL_CONFIG = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                                   "prompt": {"type": "literal", "value": "Be brief."}}}]
AGENT = json.dumps({"name": "plain", "modelConfig": MODEL_CONFIG})
TOOL_AGENT = json.dumps({"name": "caller", "modelConfig": MODEL_CONFIG,
                         "tools": [{"name": "work", "params": {}, "returns": None}]})
CALL = "[tool_call: work]\n[/tool_call]"
# A workflow whose statements call the tools "work" and then "later".
FLOW_AGENT = json.dumps({
    "name": "flows", "modelConfig": MODEL_CONFIG,
    "tools": [{"name": "work", "params": {}, "returns": None}, {"name": "later", "params": {}, "returns": None}],
    "workflows": [{"flowName": "flow", "returns": None, "body": [
        {"type": "functionCall", "value": "work", "args": []},
        {"type": "functionCall", "value": "later", "args": []}]}],
})
FLOW_CALL = "[workflow_call: flow]\n[/workflow_call]"
# A bound against hangs only.
BOUND = 60
# More callables blocked at once than the engine has workers (at least four,
# one per core).
CROWD = max(8, os.cpu_count() or 1) + 4


def answers(body):
    """The provider's reply, by the last user message: a "call ..." input
    calls the tool, a "flow ..." input the workflow, a result is answered
    "done", and any other input is answered back."""
    last = [m["content"] for m in body["messages"] if m["role"] == "user"][-1]
    if last.startswith("call"):
        return Reply.chat(CALL)
    if last.startswith("flow"):
        return Reply.chat(FLOW_CALL)
    if last.startswith("[result]"):
        return Reply.chat("done")
    return Reply.chat("echo " + last)


def serve(provider):
    provider.responder = lambda record: answers(record["body"])


def connected(provider, definition=AGENT, tool=None, later=None):
    obj = OrvalinNative(definition)
    obj.set_openai_driver("k", provider.base_url)
    if tool is not None:
        obj.register_tool("work", tool)
    if later is not None:
        obj.register_tool("later", later)
    return obj


def later_tool(args):
    return '"later"'


def blocks_until(release, calls, result='"woke"'):
    """A tool that records its arguments in `calls`, then blocks its thread,
    as a host tool may, until `release` is set."""

    def tool(args):
        calls.append(args)
        while not release.is_set():
            time.sleep(0.01)
        return result

    return tool


async def run_of(obj, text):
    return await obj.run(text, None)


def last_answer(session):
    return json.loads(session)["turns"][-1]["model_response"]


async def test_blocking_tools_starve_other_runs(provider):
    serve(provider)
    release = threading.Event()
    entered = []

    sleeps = blocks_until(release, entered)

    runs = [asyncio.ensure_future(connected(provider, TOOL_AGENT, sleeps).run("call", None)) for _ in range(CROWD)]
    try:
        # Every tool is inside its callable at once, more than there are workers.
        await until(lambda: len(entered) == CROWD, BOUND)
        other = await asyncio.wait_for(connected(provider).run("unrelated", None), BOUND)
        assert last_answer(other) == "echo unrelated"
        assert not release.is_set() and len(entered) == CROWD
    finally:
        release.set()
    sessions = await asyncio.wait_for(asyncio.gather(*runs), BOUND)
    assert [last_answer(s) for s in sessions] == ["done"] * CROWD


async def test_pool_deadlock_nested_runs_in_tools(provider):
    serve(provider)
    # Every outer tool waits until all of them are inside their callables,
    # and only then runs its inner object's run on an event loop of its own.
    together = threading.Barrier(CROWD, timeout=BOUND)

    def nests(args):
        together.wait()
        inner = connected(provider)
        return json.dumps(last_answer(asyncio.run(run_of(inner, "inner"))))

    runs = [connected(provider, TOOL_AGENT, nests).run("call", None) for _ in range(CROWD)]
    sessions = await asyncio.wait_for(asyncio.gather(*runs), BOUND)
    for session in sessions:
        turns = json.loads(session)["turns"]
        assert "echo inner" in turns[1]["input"], turns[1]["input"]
        assert turns[-1]["model_response"] == "done"


async def test_cancelling_outer_runs_whose_tools_wait_in_nested_runs_leaves_the_process_able_to_run(provider):
    serve(provider)
    release = threading.Event()
    inner_tools, outer_tools_done = [], []

    inner_tool = blocks_until(release, inner_tools, '"inner woke"')

    def nests(args):
        inner = connected(provider, TOOL_AGENT, inner_tool)
        try:
            return json.dumps(last_answer(asyncio.run(run_of(inner, "call inner"))))
        finally:
            outer_tools_done.append(args)

    outer = [connected(provider, TOOL_AGENT, nests) for _ in range(CROWD)]
    runs = [asyncio.ensure_future(o.run("call outer", None)) for o in outer]
    try:
        await until(lambda: len(inner_tools) == CROWD, BOUND)
        for run in runs:
            run.cancel()
        results = await asyncio.gather(*runs, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results), results
        # While every nested run still waits in its tool, other objects run,
        # and so do the objects whose runs were cancelled.
        assert last_answer(await asyncio.wait_for(connected(provider).run("fresh", None), BOUND)) == "echo fresh"
        assert last_answer(await asyncio.wait_for(outer[0].run("again", None), BOUND)) == "echo again"
        assert outer_tools_done == []
    finally:
        release.set()
    await until(lambda: len(outer_tools_done) == CROWD, BOUND)
    assert last_answer(await asyncio.wait_for(connected(provider).run("after", None), BOUND)) == "echo after"


async def test_slow_partial_callables_hold_up_only_their_own_runs_and_see_every_piece_before_the_result(provider):
    serve(provider)
    release = threading.Event()
    texts = {}

    def slow_partial(kind, payload, name):
        while not release.is_set():
            time.sleep(0.01)
        if kind == "response_text":
            texts.setdefault(name, []).append(json.loads(payload)["delta"])

    pieces = ["piece %d," % i for i in range(200)]
    slow = []
    for i in range(CROWD):
        obj = OrvalinNative(json.dumps({"name": "slow%d" % i, "modelConfig": MODEL_CONFIG}))
        obj.set_openai_driver("k", provider.base_url)
        obj.on_intent_partial(slow_partial)
        slow.append(obj)
        provider.chats.append(Reply.chat(*pieces))
    runs = [asyncio.ensure_future(obj.run("streamed", None)) for obj in slow]
    try:
        await until(lambda: len(provider.requests) == CROWD, BOUND)
        other = await asyncio.wait_for(connected(provider).run("meanwhile", None), BOUND)
        assert last_answer(other) == "echo meanwhile"
        assert not any(run.done() for run in runs)
    finally:
        release.set()
    await asyncio.wait_for(asyncio.gather(*runs), BOUND)
    assert {name: "".join(t) for name, t in texts.items()} == {"slow%d" % i: "".join(pieces) for i in range(CROWD)}


async def test_a_partial_callable_blocked_on_an_event_holds_up_no_other_runs_partials(provider):
    # Partials of many runs are delivered by few threads in turn: a callable
    # that blocks there must leave the others' partials to another thread.
    serve(provider)
    release = threading.Event()
    entered = threading.Event()
    counted = []

    def blocking(kind, payload, name):
        entered.set()
        release.wait(BOUND)

    def counting(kind, payload, name):
        if kind == "response_text":
            counted.append(json.loads(payload)["delta"])

    pieces = ["piece %d," % i for i in range(100)]
    blocked = OrvalinNative(json.dumps({"name": "blocked", "modelConfig": MODEL_CONFIG}))
    blocked.set_openai_driver("k", provider.base_url)
    blocked.on_intent_partial(blocking)
    provider.chats.append(Reply.chat(*pieces))
    blocked_run = asyncio.ensure_future(blocked.run("streamed", None))
    try:
        await until(entered.is_set, BOUND)
        other = OrvalinNative(json.dumps({"name": "other", "modelConfig": MODEL_CONFIG}))
        other.set_openai_driver("k", provider.base_url)
        other.on_intent_partial(counting)
        provider.chats.append(Reply.chat(*pieces))
        session = await asyncio.wait_for(other.run("streamed too", None), BOUND)
        assert last_answer(session) == "".join(pieces)
        assert "".join(counted) == "".join(pieces)
        assert not blocked_run.done()
    finally:
        release.set()
    assert last_answer(await asyncio.wait_for(blocked_run, BOUND)) == "".join(pieces)


# Tools called from workflows: the statement that calls them runs off the
# engine's workers too, so the same scenarios hold for them.


async def test_blocking_workflow_tools_starve_no_other_run(provider):
    serve(provider)
    release = threading.Event()
    entered = []

    sleeps = blocks_until(release, entered)

    runs = [asyncio.ensure_future(connected(provider, FLOW_AGENT, sleeps, later_tool).run("flow", None))
            for _ in range(CROWD)]
    try:
        await until(lambda: len(entered) == CROWD, BOUND)
        other = await asyncio.wait_for(connected(provider).run("unrelated", None), BOUND)
        assert last_answer(other) == "echo unrelated"
        assert not release.is_set() and len(entered) == CROWD
    finally:
        release.set()
    sessions = await asyncio.wait_for(asyncio.gather(*runs), BOUND)
    for session in sessions:
        turns = json.loads(session)["turns"]
        assert "result: later" in turns[1]["input"], turns[1]["input"]
        assert turns[-1]["model_response"] == "done"


async def test_nested_runs_in_workflow_tools_do_not_deadlock(provider):
    serve(provider)
    together = threading.Barrier(CROWD, timeout=BOUND)
    inner_answers = []

    def nests(args):
        together.wait()
        inner = connected(provider)
        answer = last_answer(asyncio.run(run_of(inner, "inner")))
        inner_answers.append(answer)
        return json.dumps(answer)

    runs = [connected(provider, FLOW_AGENT, nests, later_tool).run("flow", None) for _ in range(CROWD)]
    sessions = await asyncio.wait_for(asyncio.gather(*runs), BOUND)
    assert inner_answers == ["echo inner"] * CROWD
    assert [last_answer(s) for s in sessions] == ["done"] * CROWD


async def test_cancelled_runs_whose_workflow_tools_block_call_no_further_tool(provider):
    serve(provider)
    release = threading.Event()
    entered, later_calls = [], []

    sleeps = blocks_until(release, entered)

    def later(args):
        later_calls.append(args)
        return '"later"'

    outer = [connected(provider, FLOW_AGENT, sleeps, later) for _ in range(CROWD)]
    runs = [asyncio.ensure_future(o.run("flow", None)) for o in outer]
    try:
        await until(lambda: len(entered) == CROWD, BOUND)
        for run in runs:
            run.cancel()
        results = await asyncio.gather(*runs, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results), results
        assert last_answer(await asyncio.wait_for(connected(provider).run("fresh", None), BOUND)) == "echo fresh"
    finally:
        release.set()
    # Each cancelled run ends its tool call and goes no further: the
    # workflow's next tool is never called, and each object runs again.
    for obj in outer:
        assert last_answer(await asyncio.wait_for(obj.run("again", None), BOUND)) == "echo again"
    assert later_calls == []


EXIT_SCRIPT = r"""
import asyncio, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from loopback_provider import LoopbackProvider, Reply

WHERE = sys.argv[2]
CONFIG = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                             "prompt": {"type": "literal", "value": "Be brief."}}}]
AGENT = json.dumps({"name": "a", "modelConfig": CONFIG, "tools": [{"name": "spin", "params": {}, "returns": None}]})
entered = threading.Event()


def spin(*args):
    # Python code for far longer than the module's exit wait, never sleeping.
    entered.set()
    end = time.monotonic() + 60
    while time.monotonic() < end:
        pass
    return "1"


async def main():
    provider = LoopbackProvider()
    await provider.__aenter__()
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("k", provider.base_url)
    if WHERE == "tool":
        provider.chats.append(Reply.chat("[tool_call: spin]\n[/tool_call]"))
        obj.register_tool("spin", spin)
    elif WHERE == "partial":
        provider.chats.append(Reply.chat("spun"))
        obj.on_intent_partial(spin)
    else:
        provider.chats.append(Reply.chat("spun"))
        obj.on_middleware_event(spin)
    obj.run("go", None)
    while not entered.is_set():
        await asyncio.sleep(0.01)


asyncio.run(main())
print("left")
sys.exit(7)
"""


def test_exit_during_spinning_tool():
    here = os.path.dirname(os.path.abspath(__file__))
    for where in ["tool", "partial", "middleware"]:
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, here, where], capture_output=True, text=True,
                              timeout=120)
        assert "Fatal Python error" not in done.stderr, (where, done.stderr)
        assert done.returncode == 7, (where, done.returncode, done.stderr)
        assert done.stdout == "left\n", where


# The bound of the blocking pool (ORVALIN_MAX_BLOCKING_THREADS, read once
# per process, so each case runs in a child process). A thread that waits
# in a nested run frees its place under the bound, so chains of nested runs
# complete however many there are and however deep they go.

NESTED_SCRIPT = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from loopback_provider import LoopbackProvider, Reply

CHAINS, LEVELS = 8, 3
CONFIG = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                             "prompt": {"type": "literal", "value": "Be brief."}}}]
WORK = {"name": "work", "params": {}, "returns": None}
# Level 2 calls the tool from a workflow's parallel branch: its thread and
# the tool's act for the pool thread that evaluates the statements.
BRANCH = {"type": "parallel", "body": [{"type": "functionCall", "value": "work", "args": []}]}
DEFINITIONS = {
    1: {"name": "one", "modelConfig": CONFIG, "tools": [WORK]},
    2: {"name": "two", "modelConfig": CONFIG, "tools": [WORK],
        "workflows": [{"flowName": "flow", "returns": None, "body": [BRANCH]}]},
    3: {"name": "three", "modelConfig": CONFIG, "tools": [WORK]},
}


def answer(record):
    # A result comes back in the final answer (its brackets turned, so that
    # it is no block); any other input calls the level's tool ("two"
    # through its workflow).
    body = record["body"]
    last = [m["content"] for m in body["messages"] if m["role"] == "user"][-1]
    if last.startswith("[result]"):
        return Reply.chat("done " + last.replace("[", "(").replace("]", ")"))
    if last.startswith("level 2"):
        return Reply.chat("[workflow_call: flow]\n[/workflow_call]")
    return Reply.chat("[tool_call: work]\n[/tool_call]")


def level(url, depth, chain):
    obj = OrvalinNative(json.dumps(DEFINITIONS[depth]))
    obj.set_openai_driver("k", url)

    def work(args):
        if depth == LEVELS:
            return json.dumps("bottom of chain %d" % chain)
        inner = level(url, depth + 1, chain)

        async def nested():
            return await inner.run("level %d" % (depth + 1), None)

        session = json.loads(asyncio.run(nested()))
        return json.dumps(session["turns"][-1]["model_response"])

    obj.register_tool("work", work)
    return obj


async def main():
    async with LoopbackProvider(responder=answer) as provider:
        runs = [level(provider.base_url, 1, i).run("level 1", None) for i in range(CHAINS)]
        sessions = await asyncio.wait_for(asyncio.gather(*runs), 60)
    print(json.dumps([json.loads(s)["turns"][-1]["model_response"] for s in sessions]))


asyncio.run(main())
"""


def child(script, bound, *args):
    env = dict(os.environ, ORVALIN_MAX_BLOCKING_THREADS=bound)
    return subprocess.Popen([sys.executable, "-c", script, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_nested_runs_past_the_thread_bound_complete():
    here = os.path.dirname(os.path.abspath(__file__))
    children = {bound: child(NESTED_SCRIPT, bound, here) for bound in ["1", "4"]}
    for bound, process in children.items():
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, (bound, err)
        answers = json.loads(out)
        assert len(answers) == 8, (bound, answers)
        for chain, text in enumerate(answers):
            assert text.startswith("done "), (bound, text)
            assert "bottom of chain %d" % chain in text, (bound, text)


# Never more tools at once than the bound, whatever the arrival pattern:
# runs started together and 50 ms apart, each calling one tool that sleeps,
# the most inside at once counted by the tools themselves. (The HTTP thread
# that ran a lone answer's consumer used to run that run's tool itself,
# outside the bound.)
BOUND_SCRIPT = r"""
import asyncio, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from loopback_provider import LoopbackProvider, Reply

OBJECTS = 8
CONFIG = [{"defaultConfig": {"model": {"type": "openai", "modelName": "chat"},
                             "prompt": {"type": "literal", "value": "Be brief."}}}]
DEFINITION = {"name": "a", "modelConfig": CONFIG, "tools": [{"name": "nap", "params": {}, "returns": None}]}
lock = threading.Lock()
inside = {"now": 0, "most": 0, "calls": 0}


def nap(args):
    with lock:
        inside["now"] += 1
        inside["calls"] += 1
        inside["most"] = max(inside["most"], inside["now"])
    time.sleep(0.3)
    with lock:
        inside["now"] -= 1
    return json.dumps("rested")


def answer(record):
    last = [m["content"] for m in record["body"]["messages"] if m["role"] == "user"][-1]
    if last.startswith("[result]"):
        return Reply.chat("done")
    return Reply.chat("[tool_call: nap]\n[/tool_call]")


async def runs(gap):
    async with LoopbackProvider(responder=answer) as provider:
        started = []
        for _ in range(OBJECTS):
            obj = OrvalinNative(json.dumps(DEFINITION))
            obj.set_openai_driver("k", provider.base_url)
            obj.register_tool("nap", nap)
            started.append(asyncio.ensure_future(obj.run("go", None)))
            if gap:
                await asyncio.sleep(gap)
        await asyncio.gather(*started)


seen = []
for gap in (0, 0.05):
    inside.update(most=0, calls=0)
    asyncio.run(runs(gap))
    seen.append([inside["most"], inside["calls"]])
print(json.dumps(seen))
"""


def test_no_more_tools_run_at_once_than_the_thread_bound():
    here = os.path.dirname(os.path.abspath(__file__))
    children = {bound: child(BOUND_SCRIPT, bound, here) for bound in ["1", "4"]}
    for bound, process in children.items():
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, (bound, err)
        for gap, (most, calls) in zip(["together", "50 ms apart"], json.loads(out)):
            assert calls == 8, (bound, gap, calls)
            assert 1 <= most <= int(bound), (bound, gap, most)


REFUSED_SCRIPT = r"""
import json, sys
from orvalin_sdk._orvalin_sdk import OrvalinNative

texts = []
for _ in range(2):
    try:
        OrvalinNative(json.dumps({"name": "a"}))
        texts.append(None)
    except ValueError as e:
        texts.append(str(e))
print(json.dumps(texts))
"""


def test_a_thread_bound_that_is_not_a_whole_number_from_1_to_100000_refuses_every_object():
    values = ["0", " 3", "3.0", "abc", "100001"]
    children = {value: child(REFUSED_SCRIPT, value) for value in values}
    for value, process in children.items():
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, (value, err)
        text = ("Failed to start the shared runtime: ORVALIN_MAX_BLOCKING_THREADS is \"%s\": the bound of "
                "threads for blocking calls must be a whole number from 1 to 100000" % value)
        assert json.loads(out) == [text, text], value
    accepted = child(REFUSED_SCRIPT, "100000")
    out, err = accepted.communicate(timeout=120)
    assert json.loads(out) == [None, None], err

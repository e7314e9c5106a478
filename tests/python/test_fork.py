"""Forked children: a prefork server, a task queue's prefork workers and a
`multiprocessing` pool of the fork start method make the objects (and run
them) in a parent, then fork. A child has only the thread that forked; the
package starts afresh there at its first call (its threads, loops and
connections made anew), so a run in the child answers, with a new object
and with one the parent made and ran, and the parent's next run is
untouched: no child ever writes on a connection the parent keeps alive (its
next answer would be another's, or "Received HTTP/0.9 when not allowed").
An object whose run was under way at the fork refuses every call in the
child at once with the fork error; never a hang.

Each scenario runs in a process of its own, whose children are forked from
it while the provider answers on a thread of it with kept-alive
connections. Not a timed test: the bounds only turn a hang into a failure."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# Bounds against hangs only: a child that has not answered by then is
# killed and reported as hung; the scenario's process as a whole gets more.
CHILD_BOUND = 60
SCENARIO_BOUND = 240
FORK_ERROR = ("Fork error: this object was in use when the process forked; "
              "the child must make its own object")

SCRIPT = r"""
import asyncio, json, multiprocessing, os, sys, threading, time, warnings
sys.path.insert(0, sys.argv[1])
# Python warns about a fork of a process with threads, which is the point.
warnings.simplefilter("ignore", DeprecationWarning)
from orvalin_sdk._orvalin_sdk import OrvalinNative
from loopback_provider import LoopbackProvider, Reply, until

SCENARIO, CHILD_BOUND = sys.argv[2], float(sys.argv[3])
AGENT = json.dumps({"name": "a", "modelConfig": [{"defaultConfig": {
    "model": {"type": "openai", "modelName": "chat"},
    "prompt": {"type": "literal", "value": "Be brief."}}}]})


def reply(record):
    text = [m["content"] for m in record["body"]["messages"] if m["role"] == "user"][-1]
    if text == "hold":  # held after its first piece until released
        return Reply.chat("held ", "answer", hold_after=1)
    return Reply.chat("answer to " + text)


# The provider, on a thread of its own: it serves the parent and every child.
provider_loop = asyncio.new_event_loop()
threading.Thread(target=provider_loop.run_forever, daemon=True).start()


def on_provider(coroutine):
    return asyncio.run_coroutine_threadsafe(coroutine, provider_loop).result(CHILD_BOUND)


async def start_provider():
    p = LoopbackProvider(responder=reply, keep_alive=True)
    await p.start()
    return p


provider = on_provider(start_provider())


def new_object():
    obj = OrvalinNative(AGENT)
    obj.set_openai_driver("k", provider.base_url)
    return obj


async def ask_async(obj, text):
    session = json.loads(await obj.run(text, None))
    return session["turns"][-1]["model_response"]


def ask(obj, text):
    return asyncio.run(ask_async(obj, text))


def outcome(work):
    try:
        return {"value": work()}
    except Exception as e:
        return {"error": f"{type(e).__name__}: {e}"}


def fork_child(work):
    # `work` runs in a forked child, which writes its outcome to a pipe and
    # exits the usual way (its exit hooks run).
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(outcome(work)).encode())
        os.close(w)
        sys.exit(0)
    os.close(w)
    return pid, r


def collect(children):
    # Each child's outcome, or {"hung": true} for one still running at the
    # bound (it is killed).
    deadline = time.monotonic() + CHILD_BOUND
    results = []
    for pid, r in children:
        while os.waitpid(pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
        else:
            text = os.read(r, 1 << 16).decode()
            os.close(r)
            results.append(json.loads(text) if text else {"error": "no outcome"})
            continue
        os.close(r)
        results.append({"hung": True})
    return results


parent_object = new_object()


def pool_task(i):
    obj = parent_object if i % 2 else new_object()
    return ask(obj, f"task {i}")


report = {}
report["parent_before"] = outcome(lambda: ask(parent_object, "p1"))
if SCENARIO == "new_object":
    report["children"] = collect([fork_child(lambda i=i: ask(new_object(), f"c{i}")) for i in range(4)])
elif SCENARIO == "parent_object":
    report["children"] = collect([fork_child(lambda i=i: ask(parent_object, f"c{i}")) for i in range(4)])
elif SCENARIO == "pool":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        try:
            report["children"] = [{"value": v} for v in pool.map_async(pool_task, range(12)).get(CHILD_BOUND)]
        except multiprocessing.TimeoutError:
            report["children"] = [{"hung": True}]
            pool.terminate()
elif SCENARIO == "run_under_way":
    # A run of the parent's object waits for its answer (held) on a thread
    # of the parent while the process forks.
    held = {}
    thread = threading.Thread(target=lambda: held.update(outcome(lambda: ask(parent_object, "hold"))))
    thread.start()
    on_provider(until(lambda: any(r["body"]["messages"][-1]["content"] == "hold" for r in provider.requests
                                  if r["body"])))

    def use_held():
        calls = {"run": lambda: ask(parent_object, "c"), "set_context": lambda: parent_object.set_context("{}"),
                 "export_session": parent_object.export_session, "write_chunk": lambda: parent_object.write_chunk("x")}
        return {name: outcome(call) for name, call in calls.items()}

    report["children"] = collect([fork_child(use_held), fork_child(lambda: ask(new_object(), "c"))])
    provider_loop.call_soon_threadsafe(provider.release)
    thread.join(CHILD_BOUND)
    report["held"] = held
report["parent_after"] = outcome(lambda: ask(parent_object, "p2"))
print(json.dumps(report))
"""


def scenario(name):
    """The report of one scenario's process (its children and its own runs)."""
    done = subprocess.run([sys.executable, "-c", SCRIPT, HERE, name, str(CHILD_BOUND)],
                          capture_output=True, text=True, timeout=SCENARIO_BOUND)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    # The parent's runs before and after its children ran: each answer is
    # its own, on the connection the parent keeps alive.
    assert report["parent_before"] == {"value": "answer to p1"}, report
    assert report["parent_after"] == {"value": "answer to p2"}, report
    return report


@pytest.mark.parametrize("name", ["new_object", "parent_object"])
def test_a_forked_child_runs_a_new_object_and_the_parents(name):
    report = scenario(name)
    assert report["children"] == [{"value": f"answer to c{i}"} for i in range(4)], report


def test_a_fork_pool_runs_every_task_with_new_objects_and_the_parents():
    report = scenario("pool")
    assert report["children"] == [{"value": f"answer to task {i}"} for i in range(12)], report


def test_a_child_refuses_an_object_whose_run_was_under_way_at_the_fork():
    report = scenario("run_under_way")
    in_use, new = report["children"]
    # Every call of the object refuses at once; a new object works.
    assert in_use == {"value": {name: {"error": "RuntimeError: " + FORK_ERROR}
                                for name in ("run", "set_context", "export_session", "write_chunk")}}, report
    assert new == {"value": "answer to c"}, report
    # The parent's run went on to its end.
    assert report["held"] == {"value": "held answer"}, report

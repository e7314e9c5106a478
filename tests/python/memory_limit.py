"""What the out-of-memory tests share: the head of a child process's script
and the running of that child.

A child runs `PRELUDE` followed by its own script, with this folder, a
provider's base URL and the headroom in bytes as its first three
arguments (more follow when the test gives them). `PRELUDE` imports the
module and `e2e_support.agent`, reads `BASE_URL` and `HEADROOM`, and gives
`address_space()` (bytes mapped now), `limit_address_space()` (RLIMIT_AS set
to that plus the headroom), `make(definition=None)` (an object wired to the
provider), and `outcome(call)` / `awaited(call)`, which say "returned",
"MemoryError" or the exception's type and text.

`run_child` runs it with one malloc arena (so the limit bounds the heap
rather than the address space glibc reserves per thread), waits for it
within the bound, checks that it exited normally and returns what it
printed, read as JSON.

    report = await run_child(BODY, provider.base_url, 64 << 20)
"""

import asyncio
import json
import os
import sys

# A bound against hangs only.
BOUND = 120

PRELUDE = r"""
import asyncio, gc, json, resource, sys, time
sys.path.insert(0, sys.argv[1])
from orvalin_sdk._orvalin_sdk import OrvalinNative
from e2e_support import agent

BASE_URL = sys.argv[2]
HEADROOM = int(sys.argv[3])


def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def limit_address_space():
    limit = address_space() + HEADROOM
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))


def make(definition=None):
    obj = OrvalinNative(definition or agent())
    obj.set_openai_driver("k", BASE_URL)
    return obj


def outcome(call):
    try:
        call()
        return "returned"
    except MemoryError:
        return "MemoryError"
    except Exception as e:
        return f"{type(e).__name__}: {e}"


async def awaited(call):
    try:
        await call()
        return "returned"
    except MemoryError:
        return "MemoryError"
    except Exception as e:
        return f"{type(e).__name__}: {e}"
"""


async def run_child(script, base_url, headroom, *args, tunables="glibc.malloc.arena_max=1"):
    here = os.path.dirname(os.path.abspath(__file__))
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", PRELUDE + script, here, base_url, str(headroom), *map(str, args),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        env=dict(os.environ, GLIBC_TUNABLES=tunables))
    out, err = await asyncio.wait_for(child.communicate(), BOUND)
    assert child.returncode == 0, (child.returncode, err.decode()[-2000:])
    return json.loads(out)

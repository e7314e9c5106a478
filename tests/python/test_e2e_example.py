"""The quickstart example runs on a fresh machine: without a key it starts
the local scripted provider and shows the streamed answer, the tool call and
the usage."""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_quickstart_runs_against_the_local_provider():
    env = {k: v for k, v in os.environ.items() if k not in ("OPENAI_API_KEY", "OPENAI_BASE_URL")}
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")], env=env,
                          capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert re.fullmatch(r"No OPENAI_API_KEY set: using the local scripted provider at http://127\.0\.0\.1:\d+/v1",
                        lines[0])
    assert lines[1:] == [
        "> What is the weather in Paris?",
        "In Paris it is sunny and 21 degrees.",
        'tool call: get_weather {"city":"Paris"} -> {"city": "Paris", "summary": "sunny and 21 degrees"}',
        lines[4],
        "session: 2 turns",
    ]
    assert re.fullmatch(r"usage: (\d+) prompt \+ (\d+) completion = (\d+) tokens", lines[4])
    prompt, completion, total = map(int, re.findall(r"\d+", lines[4]))
    assert prompt > 0 and completion > 0 and prompt + completion == total

"""The results block read back as YAML: a tool run through the installed
package whose tool gives awkward values, each in a "[result]" section of its
own, and each section read with a YAML 1.1 reader (PyYAML's safe loader, and
its libyaml-based twin where PyYAML has it) and a YAML 1.2 core-schema reader
(ruamel.yaml's pure safe loader). Every reader must give back the record the
block holds, value for value and type for type: a string stays a string
however much it looks like a number, a date or a boolean, an integer an
integer, a float a float."""

import json
import math

import yaml
from ruamel.yaml import YAML

from e2e_support import agent, connected
from loopback_provider import LoopbackProvider, Reply

ECHO_TOOL = {"name": "echo", "params": {"i": {"type": "number"}}, "returns": None}

WORDS = ["y", "Y", "n", "N", "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
         "true", "True", "TRUE", "false", "False", "FALSE", "null", "Null", "NULL", "~", "", "=", "<<",
         ".inf", "-.inf", "+.INF", ".nan", ".NaN", "inf", "nan", "yEs", "nULL"]
NUMBER_LIKE = ["0", "3", "-5", "+1", "1.5", "1.", ".5", "1e3", "1E3", "1.0e+3", "1_000", "1_0.5", "012", "0o17",
               "0x1F", "0x_1", "0b101", "12:30", "12:30:45", "190:20:30.15", "-1:2", "2024-01-01", "2024-1-1",
               "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2024-01-05T10:30:00Z",
               "2024-01-05 10:30", "1.2.3", "192.168.0.1", "3 apples", "555-1234", "1e", "-_", "+", ".", ".."]
INDICATORS = ["-", "- x", "-x", "--verbose", "?", "? x", "?x", ":", ": x", ":x", "x:", "a: b", "a:b", "a #b", "a#b",
              "#x", ",x", "a,b", "[x]", "x]", "{x}", "x}", "&a", "a&b", "*a", "!tag", "|", "|x", ">", ">x", "'",
              "'a'", "it's", "\"", "\"a\"", "quote\"d", "%", "%x", "@at", "`x`", "=x", "<<x", "---", "--- x",
              "...", "... x", "back\\slash", "~/home", "helper:writer"]
BLANKS_AND_BREAKS = [" lead", "trailing ", " ", "  ", "a  b", "\t", "a\tb", "\n", "line1\nline2", "end\n",
                     "\r", "\r\n", "a\rb", "a\x85b", "a\u2028b", "a\u2029b", "\u2028", "\x85", "a\u00a0",
                     "\u00a0b", "a\u3000", "\u2003", "\ufeff", "x\ufeffy", "a \nb", "a\n b", "a\n\nb", " \n "]
CONTROLS_AND_TEXT = ["\x00", "\x01\x02", "\x07", "\x1b[0m", "\x7f", "a\x7fb", "\x80", "\x9f", "\ufffe", "\uffff",
                     "caf\u00e9", "\u65e5\u672c\u8a9e", "emoji \U0001F600", "\U0001F600", "\u0645\u0631\u062d\u0628\u0627",
                     "x" * 2000, "long line " * 300]

NUMBERS = [0, -7, 2.5, -0.0, 0.0, 1e300, -1e300, 1e-7, 5e-324, 1.7976931348623157e308, 1e16, 1e15, 0.1, 100.0,
           9223372036854775807, -9223372036854775808, 18446744073709551615]


def deep(levels):
    value = {"leaf": "yes"}
    for i in range(levels):
        value = [value] if i % 2 else {"level": value}
    return value


AWKWARD_KEYS = {word: i for i, word in enumerate(WORDS + NUMBER_LIKE[:12] + INDICATORS[:20] + BLANKS_AND_BREAKS)}
AWKWARD_KEYS["k" * 1100] = "long key"
AWKWARD_KEYS["q" * 1023 + "\n"] = ["long quoted key"]

VALUES = (WORDS + NUMBER_LIKE + INDICATORS + BLANKS_AND_BREAKS + CONTROLS_AND_TEXT + NUMBERS
          + [None, True, False, [], {}, [[]], [{}], {"e": [], "o": {}},
             WORDS, NUMBER_LIKE, INDICATORS, BLANKS_AND_BREAKS, NUMBERS, AWKWARD_KEYS,
             [{"k": v, "list": [v, [v]]} for v in WORDS[:10] + BLANKS_AND_BREAKS[:10]],
             {"k" * 1100: [1, {"a": 2}]}, deep(100)])


def readers():
    ruamel = YAML(typ="safe", pure=True)
    found = [("PyYAML", yaml.safe_load), ("ruamel.yaml 1.2", ruamel.load)]
    if getattr(yaml, "CSafeLoader", None) is not None:
        found.append(("PyYAML with libyaml", lambda text: yaml.load(text, Loader=yaml.CSafeLoader)))
    return found


def same(a, b):
    """Equal in value and type: True is no 1, 1 is no 1.0, -0.0 is no 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def sections(block):
    """The documents of the "[result]" sections of a results block."""
    parts = block.split("\n\n[result]\n")
    parts[0] = parts[0].removeprefix("[result]\n")
    assert all(p.endswith("\n[/result]") for p in parts)
    return [p.removesuffix("\n[/result]") for p in parts]


async def test_every_result_reads_back_as_the_value_the_tool_gave():
    calls = "".join(f"[tool_call: echo]\ni: {i}\n[/tool_call]\n" for i in range(len(VALUES)))
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[ECHO_TOOL]))
        obj.register_tool("echo", lambda args: json.dumps(VALUES[json.loads(args)["i"]]))
        provider.chats += [Reply.chat(calls), Reply.chat("Done.")]
        await obj.run("echo them", None)

    block = provider.requests[1]["body"]["messages"][-1]["content"]
    documents = sections(block)
    assert len(documents) == len(VALUES)
    for i, (document, value) in enumerate(zip(documents, VALUES)):
        record = {"name": "echo", "args": {"i": i}, "result": value}
        for name, load in readers():
            try:
                read = load(document)
            except Exception as error:  # a reader that refuses the text fails the case
                read = error
            assert same(read, record), f"{name} read {read!r} from {document!r}, the tool gave {value!r}"


async def test_a_plain_record_keeps_its_text():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(tools=[ECHO_TOOL]))
        obj.register_tool("echo", lambda args: json.dumps(
            {"hits": 3, "items": [{"id": 1, "name": "Alice", "score": 0.5, "tags": ["a", "b"]}],
             "next": None, "done": True, "meta": {}, "when": "2024-01-05 10:30", "url": "http://x.test/a?b=1"}))
        provider.chats += [Reply.chat("[tool_call: echo]\ni: 7\n[/tool_call]"), Reply.chat("Done.")]
        await obj.run("echo", None)

    assert provider.requests[1]["body"]["messages"][-1]["content"] == (
        "[result]\nname: echo\nargs:\n  i: 7\nresult:\n  hits: 3\n  items:\n    - id: 1\n      name: Alice\n"
        "      score: 0.5\n      tags:\n        - a\n        - b\n  next: null\n  done: true\n  meta: {}\n"
        "  when: 2024-01-05 10:30\n  url: http://x.test/a?b=1\n[/result]")

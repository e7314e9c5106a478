"""Shared pieces of the end-to-end tests: agent definitions, an object wired
to a loopback provider with the suite's secret key, and recorders of what
the middleware and the partial callable see.

Every end-to-end run uses the key SECRET; the recorders and `exported`
check that no event document or exported session carries it."""

import asyncio
import json

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import until  # noqa: F401 (used by the tests)

SECRET = "sk-SECRET-123456"
# A bound against hangs only.
BOUND = 30


def literal(text):
    return {"type": "literal", "value": text}


def model_config(model=None, prompt="Be brief.", protocol=None, embedding=None):
    config = {"model": model or {"type": "openai", "modelName": "chat"},
              "prompt": prompt if isinstance(prompt, dict) else literal(prompt)}
    if protocol is not None:
        config["toolProtocol"] = protocol
    if embedding is not None:
        config["embedding"] = embedding
    return [{"defaultConfig": config}]


SEARCH_TOOL = {"name": "search", "params": {"q": {"type": "string"}}, "returns": None}


def agent(name="triage", tools=(), **config):
    """An agent definition text; `config` goes to `model_config`."""
    definition = {"name": name, "modelConfig": model_config(**config)}
    if tools:
        definition["tools"] = list(tools)
    return json.dumps(definition)


def connected(provider, definition, key=SECRET):
    obj = OrvalinNative(definition)
    obj.set_openai_driver(key, provider.base_url)
    return obj


def no_secret(text):
    assert SECRET not in text, text
    return text


def exported(obj):
    """The object's exported session, parsed, after checking it for the key."""
    return json.loads(no_secret(obj.export_session()))


class Events:
    """A middleware callable recording every event document (checked for the
    key); `replies` maps an event type to the reply text (or a function of
    the parsed event giving it)."""

    def __init__(self, replies=None):
        self.events = []
        self.replies = replies or {}

    async def __call__(self, text):
        no_secret(text)
        event = json.loads(text)
        self.events.append(event)
        reply = self.replies.get(event["type"])
        return reply(event) if callable(reply) else reply

    def types(self):
        return [e["type"] for e in self.events]

    def of(self, kind):
        return [e for e in self.events if e["type"] == kind]


class Partials:
    """A partial-intent callable keeping (kind, payload, agent) triples."""

    def __init__(self):
        self.seen = []

    def __call__(self, kind, payload, name):
        self.seen.append((kind, json.loads(payload), name))

    def deltas(self):
        return "".join(p.get("delta", "") for k, p, _ in self.seen if k == "response_text")


def loop_kinds():
    """The event loops a test runs under: asyncio's, and uvloop's when it is
    installed."""
    kinds = ["asyncio"]
    try:
        import uvloop  # noqa: F401
        kinds.append("uvloop")
    except ImportError:
        pass
    return kinds

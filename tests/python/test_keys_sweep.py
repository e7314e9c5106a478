"""The provider key never shows at the Python level: for both drivers and
every failure path (refused connection, a TLS handshake against a
plain-HTTP port, a 401 whose body echoes the key, a body that breaks off
mid-stream, and a URL override into which the host itself put the key),
neither the run's RuntimeError, nor any middleware event document (the
"error" ones included), nor the "error" intent, nor the exported session,
nor anything written to standard output or standard error holds the key;
with ORVALIN_DEBUG_TIMING=1 the timing lines name no URL either. On a
successful call the key travels only in the provider's own header."""

import asyncio
import json
import socket

import pytest

from orvalin_sdk._orvalin_sdk import OrvalinNative

from loopback_provider import LoopbackProvider, Reply

KEY = "sk-SECRET-123456"
# A bound against hangs only.
BOUND = 30


def agent(provider, model):
    config = [{"defaultConfig": {"model": {"type": provider, "modelName": model},
                                 "prompt": {"type": "literal", "value": "Be brief."}}}]
    return json.dumps({"name": "triage", "modelConfig": config})


def refused_port():
    """A port on 127.0.0.1 where nothing listens: bound once, then let go."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FailingServer:
    """A loopback HTTP server with one behaviour for every request, on the
    test's own loop:
      plain   a clear-text 400 to whatever arrives (a TLS client fails its
              handshake at once)
      echo    a 401 whose JSON body echoes the key, also in a URL's query
      broken  an SSE head announcing more than it sends, one event in the
              request's provider shape, then the connection closes"""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.request_lines = []

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self._server.close()
        await self._server.wait_closed()

    async def _serve(self, reader, writer):
        try:
            if self.behaviour == "plain":
                await reader.read(1)
                writer.write(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
                await writer.drain()
                return
            head = await reader.readuntil(b"\r\n\r\n")
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            self.request_lines.append(line)
            length = 0
            for h in head.decode("latin-1").split("\r\n")[1:]:
                if h.lower().startswith("content-length:"):
                    length = int(h.split(":", 1)[1])
            await reader.readexactly(length)
            if self.behaviour == "echo":
                body = json.dumps({"error": {
                    "message": f"Incorrect API key provided: {KEY}. "
                               f"See http://127.0.0.1:1/keys?key={KEY} for help."}}).encode()
                writer.write(b"HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\n"
                             + f"content-length: {len(body)}\r\nconnection: close\r\n\r\n".encode() + body)
            else:
                gemini = "/v1beta/" in line
                event = ({"candidates": [{"content": {"parts": [{"text": "par"}]}}]} if gemini
                         else {"choices": [{"index": 0, "delta": {"content": "par"}}]})
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                             b"content-length: 100000\r\nconnection: close\r\n\r\n"
                             + f"data: {json.dumps(event)}\n\n".encode())
            await writer.drain()
            await asyncio.sleep(0.05)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()


@pytest.fixture
async def ports():
    async with FailingServer("plain") as plain, FailingServer("echo") as echo, \
            FailingServer("broken") as broken:
        yield {"refused": ("http", refused_port()), "tls": ("https", plain.port),
               "echo": ("http", echo.port), "broken": ("http", broken.port)}


# (driver, path) -> what the RuntimeError's text begins with. The Gemini
# driver reaches the loopback only through a URL override, and every Gemini
# override carries the key in its query, as a host might write it.
SEND_OPENAI = "Driver error: Failed to send request to OpenAI: "
SEND_GEMINI = "Driver error: Failed to send request to Gemini: "
STREAM = "LLM stream error: Stream error: "
CASES = {
    ("openai", "refused"): SEND_OPENAI,
    ("openai", "tls"): SEND_OPENAI,
    ("openai", "echo"): "Driver error: OpenAI API error (401 Unauthorized): ",
    ("openai", "broken"): STREAM,
    ("openai", "refused, key in override"): SEND_OPENAI,
    ("openai", "echo, key in override"): "Driver error: OpenAI API error (401 Unauthorized): ",
    ("gemini", "refused"): SEND_GEMINI,
    ("gemini", "tls"): SEND_GEMINI,
    ("gemini", "echo"): "Driver error: Gemini API error (401 Unauthorized): ",
    ("gemini", "broken"): STREAM,
    ("gemini single call", "refused"): SEND_GEMINI,
    ("gemini single call", "tls"): SEND_GEMINI,
    ("gemini single call", "echo"): "Driver error: Gemini API error (401 Unauthorized): ",
}


def leaks(text):
    """The parts of `text` that must never show: the key, any part of it
    that names it, and a URL query carrying it."""
    return [part for part in (KEY, "SECRET", "key=") if part in text]


@pytest.mark.parametrize("driver, path", list(CASES), ids=[f"{d}, {p}" for d, p in CASES])
async def test_no_failure_path_shows_the_key(ports, monkeypatch, capfd, driver, path):
    monkeypatch.setenv("ORVALIN_DEBUG_TIMING", "1")
    scheme, port = ports[path.split(",")[0]]
    origin = f"{scheme}://127.0.0.1:{port}"
    override = None
    if driver == "openai":
        obj = OrvalinNative(agent("openai", "chat"))
        obj.set_openai_driver(KEY, origin + "/v1")
        if path.endswith("override"):
            override = f"{origin}/v1/chat/completions?key={KEY}"
    else:
        model = "gemini-x-image" if driver == "gemini single call" else "gemini-x"
        method = "generateContent" if driver == "gemini single call" else "streamGenerateContent?alt=sse&"
        obj = OrvalinNative(agent("gemini", model))
        obj.set_gemini_driver(KEY)
        sep = "" if method.endswith("&") else "?"
        override = f"{origin}/v1beta/models/{model}:{method}{sep}key={KEY}"

    events, intents = [], []

    async def middleware(event):
        document = json.loads(event)
        events.append(event)
        if document["type"] == "llm_start" and override:
            return json.dumps({"url": override})
        return None

    async def intent(kind, payload, name):
        intents.append((kind, payload))

    obj.on_middleware_event(middleware)
    obj.on_intent(intent)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(obj.run("hi", None), BOUND)
    out, err = capfd.readouterr()

    text = str(raised.value)
    assert text.startswith(CASES[driver, path]) and len(text) > len(CASES[driver, path]), text
    assert leaks(text) == [], text
    if path.startswith("echo"):
        assert "[REDACTED]" in text
    errors = [e for e in events if json.loads(e)["type"] == "error"]
    assert errors, events
    for document in events:
        assert leaks(document) == [], document
    assert [k for k, _ in intents if k == "error"] == ["error"]
    for _, payload in intents:
        assert leaks(payload) == [], payload
    assert leaks(obj.export_session()) == []
    # Timing lines were written, and nothing written names the key or a URL.
    assert "[orvalin][timing]" in err
    for written in (out, err):
        assert leaks(written) == [] and "://" not in written and "127.0.0.1" not in written, written


async def test_the_key_travels_only_in_its_header(monkeypatch, capfd):
    monkeypatch.setenv("ORVALIN_DEBUG_TIMING", "1")
    async with LoopbackProvider() as provider:
        provider.chats.append(Reply.chat("fine"))
        obj = OrvalinNative(agent("openai", "chat"))
        obj.set_openai_driver(KEY, provider.base_url)
        capfd.readouterr()
        session = json.loads(await asyncio.wait_for(obj.run("hi", None), BOUND))
        out, err = capfd.readouterr()
    assert session["turns"][-1]["model_response"] == "fine"
    [request] = provider.requests
    assert leaks(request["path"]) == []
    assert request["headers"]["authorization"] == f"Bearer {KEY}"
    assert [name for name, value in request["headers"].items() if KEY in value] == ["authorization"]
    assert KEY not in json.dumps(request["body"])
    assert "[orvalin][timing]" in err
    for written in (out, err):
        assert leaks(written) == [] and "://" not in written, written

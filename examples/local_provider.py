"""A small scripted provider on 127.0.0.1 that speaks the OpenAI-compatible
chat-completions protocol (server-sent events, "data: [DONE]" at the end),
so the quickstart runs with no network and no key.

Its script plays a weather assistant: a conversation whose last user message
is not a "[result]" block gets a call of the tool "get_weather"; one that
carries the tool's result gets a short answer built from it. Each answer is
streamed a word at a time and followed by a usage chunk.

Use it from asyncio:

    provider = await start()          # an asyncio server on an ephemeral port
    print(provider.base_url)          # http://127.0.0.1:PORT/v1
    ...
    await provider.stop()

or run it on its own (`python3 examples/local_provider.py`), which prints its
base URL and serves until interrupted.
"""

import asyncio
import json
import re
from collections.abc import Iterator
from typing import Any

TOOL_CALL = "[tool_call: get_weather]\ncity: {city}\n[/tool_call]"


def _event(document: dict[str, Any]) -> bytes:
    return ("data: " + json.dumps(document, separators=(",", ":")) + "\n\n").encode()


def _stream(text: str, prompt_tokens: int, completion_tokens: int) -> Iterator[bytes]:
    """The pieces of one streamed answer, a word at a time as a model sends
    them: content deltas, a stop, the usage."""
    for word in re.findall(r"\S+\s*|\s+", text):
        yield _event({"choices": [{"index": 0, "delta": {"content": word}, "finish_reason": None}]})
    yield _event({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    yield _event({"choices": [], "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                                           "total_tokens": prompt_tokens + completion_tokens}})
    yield b"data: [DONE]\n\n"


def answer(body: dict[str, Any]) -> Iterator[bytes]:
    """The scripted answer to one chat-completions request body."""
    messages = body.get("messages", [])
    last = messages[-1]["content"] if messages else ""
    prompt_tokens = sum(len(str(m.get("content", "")).split()) for m in messages)
    if isinstance(last, str) and last.startswith("[result]"):
        city = re.search(r"city: (.+)", last)
        summary = re.search(r"summary: (.+)", last)
        text = "In {} it is {}.".format(city.group(1) if city else "that city",
                                       summary.group(1).strip('"') if summary else "unknown")
    else:
        words = re.findall(r"[A-Z][a-z]+", str(last))
        text = TOOL_CALL.format(city=words[-1] if words else "Paris")
    return _stream(text, prompt_tokens, len(text.split()))


class LocalProvider:
    def __init__(self, server: asyncio.Server) -> None:
        self.server = server
        self.base_url = "http://127.0.0.1:{}/v1".format(server.sockets[0].getsockname()[1])

    async def stop(self) -> None:
        self.server.close()
        await self.server.wait_closed()


async def _serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
        path = head[0].split(" ")[1]
        length = next((int(line.split(":", 1)[1]) for line in head[1:]
                       if line.lower().startswith("content-length:")), 0)
        body = json.loads(await reader.readexactly(length) or b"{}")
        if not path.endswith("/chat/completions"):
            writer.write(b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
            return
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                     b"transfer-encoding: chunked\r\nconnection: close\r\n\r\n")
        for piece in answer(body):
            writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, ValueError):
        pass
    finally:
        writer.close()


async def start(port: int = 0) -> LocalProvider:
    """Starts the provider on the running event loop."""
    return LocalProvider(await asyncio.start_server(_serve, "127.0.0.1", port))


async def _main() -> None:
    provider = await start()
    print(provider.base_url, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(_main())
    except KeyboardInterrupt:
        pass

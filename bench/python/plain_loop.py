"""The baseline of the Python benchmarks: an agent loop written with stdlib
asyncio streams and `json` only, against an OpenAI-compatible provider.

It keeps the message list, posts it as JSON, reads the answer's server-sent
events line by line, decodes every "data: " document, joins the content
deltas, finds a "[tool_call: NAME]" block, calls the Python tool and appends
the assistant message and a "[result]" user message, turn after turn, until
an answer holds no tool call. Plain functions taking the provider's URL, so
that other agent frameworks can be measured against the same provider.

    messages = await plain_run(base_url, "key", "model", system, "go", {"search": search})
"""

import asyncio
import json
import re
from urllib.parse import urlsplit

CALL = re.compile(r"\[tool_call: (\w+)\]\n(.*?)\n\[/tool_call\]", re.S)


def block_args(body):
    """The "key: value" lines of a block body as a dict (numbers read as JSON)."""
    args = {}
    for line in body.splitlines():
        key, _, value = line.partition(":")
        value = value.strip()
        try:
            args[key.strip()] = json.loads(value)
        except ValueError:
            args[key.strip()] = value
    return args


def decode_events(lines, on_delta):
    """Decodes each "data: " line among `lines` (bytes) with `json.loads`
    and hands the first choice's content delta to `on_delta`; returns the
    usage of the last document holding one, or None."""
    usage = None
    for line in lines:
        line = line.strip()
        if not line.startswith(b"data: ") or line == b"data: [DONE]":
            continue
        document = json.loads(line[6:])
        for choice in document.get("choices", [])[:1]:
            content = (choice.get("delta") or {}).get("content")
            if isinstance(content, str):
                on_delta(content)
        if "usage" in document:
            usage = document["usage"]
    return usage


async def stream_chat(base_url, key, model, messages):
    """Posts one streamed chat completion; returns (text, usage)."""
    url = urlsplit(base_url.rstrip("/") + "/chat/completions")
    body = json.dumps({"model": model, "messages": messages, "stream": True,
                       "stream_options": {"include_usage": True}}).encode()
    reader, writer = await asyncio.open_connection(url.hostname, url.port)
    try:
        writer.write((f"POST {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\nAuthorization: Bearer {key}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                      f"Connection: close\r\n\r\n").encode() + body)
        status = await reader.readline()
        if b" 200 " not in status:
            raise RuntimeError(status.decode().strip())
        chunked = False
        while (line := await reader.readline()) not in (b"\r\n", b""):
            chunked = chunked or line.lower().startswith(b"transfer-encoding: chunked")
        deltas, usage, pending = [], None, b""
        while True:
            if chunked:
                size = int((await reader.readline()).strip() or b"0", 16)
                if size == 0:
                    break
                data = await reader.readexactly(size + 2)
                pending += data[:-2]
            else:
                data = await reader.read(65536)
                if not data:
                    break
                pending += data
            *lines, pending = pending.split(b"\n")
            usage = decode_events(lines, deltas.append) or usage
        return "".join(deltas), usage
    finally:
        writer.close()


async def plain_run(base_url, key, model, system, user_input, tools):
    """Runs the conversation to its end; returns the message list."""
    messages = [{"role": "system", "content": system}, {"role": "user", "content": user_input}]
    while True:
        text, _ = await stream_chat(base_url, key, model, messages)
        messages.append({"role": "assistant", "content": text})
        call = CALL.search(text)
        if call is None:
            return messages
        name, args = call.group(1), block_args(call.group(2))
        result = json.loads(tools[name](json.dumps(args)))
        if isinstance(result, dict):
            results = "\n" + "\n".join(f"  {k}: {json.dumps(v)}" for k, v in result.items())
        else:
            results = " " + json.dumps(result)
        args_text = "\n".join(f"  {k}: {json.dumps(v)}" for k, v in args.items())
        messages.append({"role": "user", "content": f"[result]\nname: {name}\nargs:\n{args_text}\nresult:{results}\n[/result]"})

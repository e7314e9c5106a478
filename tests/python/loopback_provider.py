"""A loopback provider speaking the OpenAI-compatible and Gemini HTTP routes,
on the caller's event loop (stdlib asyncio only).

Routes (any path prefix, so a base URL such as http://127.0.0.1:PORT/v1 works):
  .../embeddings                answers the next scripted embeddings reply
  .../chat/completions          streams the next scripted chat reply as SSE
                                pieces ("data: [DONE]" closes the builders')
  ...:streamGenerateContent...  streams the next scripted Gemini reply (SSE
                                documents with CRLF line ends, no "[DONE]")

Streamed replies are sent with chunked encoding, one chunk per piece, each
flushed before the next. A piece is bytes, (bytes, delay in seconds) to wait
before sending it, or None to hold the stream until `release`; a client that
leaves a held stream is noticed at once and nothing more is sent.

Every request is recorded as a dict: "method", "path" (with its query),
"headers" (names in lower case), "raw_headers" (name, value pairs as sent and
in order), "raw_body" (bytes), "body" (parsed JSON or None), "time"
(time.monotonic() when the body was read) and "sent" (pieces sent so far).
Every client that disconnects before its answer was sent in full is recorded
in `disconnects` (its path) and `disconnect_times`.

A scripted reply may also be a function of the request's JSON body that
returns the Reply; with every queue empty, `responder(record)` (when given)
computes the reply, else a short default answer is sent.

Strict checks a real service makes, off by default:
  strict_members   a set of allowed top-level body members: any other member
                   gets 400 "unknown member: NAME"
  strict_tools     True: a conversation in which a tool call id is not
                   answered exactly once (or a Gemini functionCall is not
                   answered by one functionResponse) gets 400
Refusals are listed in `refusals`.

With `keep_alive` set, a connection stays open after each answer (no
"connection: close") and serves the client's next request, as a real
service does; `connections` counts the connections accepted.

    async with LoopbackProvider() as provider:
        provider.embeddings.append(Reply.json({"data": [{"embedding": [0.5]}]}))
        obj.set_openai_driver("k", provider.base_url)
"""

import asyncio
import json
import time
from dataclasses import dataclass, field


def sse(document):
    """One OpenAI-compatible server-sent event."""
    text = document if isinstance(document, str) else json.dumps(document, separators=(",", ":"))
    return f"data: {text}\n\n".encode()


def gemini_sse(document):
    """One Gemini server-sent event, with CRLF line ends as the service sends them."""
    return f"data: {json.dumps(document, separators=(',', ':'))}\r\n\r\n".encode()


def delta_chunk(delta, finish=None):
    return {"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def usage_chunk(prompt=0, completion=0, total=None, cached=None, reasoning=None):
    usage = {"prompt_tokens": prompt, "completion_tokens": completion,
             "total_tokens": prompt + completion if total is None else total}
    if cached is not None:
        usage["prompt_tokens_details"] = {"cached_tokens": cached}
    if reasoning is not None:
        usage["completion_tokens_details"] = {"reasoning_tokens": reasoning}
    return {"choices": [], "usage": usage}


def pieces_of(text, size):
    """`text` cut into pieces of `size` characters."""
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


@dataclass
class Reply:
    status: int = 200
    reason: str = "OK"
    body: bytes = b""
    content_type: str = "application/json"
    # Streamed pieces, sent one after another: bytes, (bytes, delay), or
    # None, which waits for `release`.
    pieces: list = field(default_factory=list)
    # Further response headers, (name, value) pairs.
    headers: list = field(default_factory=list)

    @staticmethod
    def json(value, status=200, reason="OK"):
        return Reply(status=status, reason=reason, body=json.dumps(value).encode())

    @staticmethod
    def text(body, status, reason):
        return Reply(status=status, reason=reason, body=body.encode(), content_type="text/plain")

    @staticmethod
    def stream(pieces, delay=0.0):
        """A server-sent-event stream of ready pieces, `delay` seconds before each."""
        if delay:
            pieces = [p if p is None or isinstance(p, tuple) else (p, delay) for p in pieces]
        return Reply(content_type="text/event-stream", pieces=list(pieces))

    @staticmethod
    def chat(*deltas, hold_after=None, usage=None, finish="stop", delay=0.0):
        """An OpenAI-compatible stream of content deltas; with `hold_after`
        set, the stream stops after that many deltas until released; `usage`
        (a dict for `usage_chunk`) adds a usage chunk before "[DONE]"."""
        pieces = []
        for i, d in enumerate(deltas):
            if hold_after is not None and i == hold_after:
                pieces.append(None)
            pieces.append(sse(delta_chunk({"content": d})))
        pieces.append(sse(delta_chunk({}, finish)))
        if usage is not None:
            pieces.append(sse(usage_chunk(**usage)))
        pieces.append(b"data: [DONE]\n\n")
        return Reply.stream(pieces, delay)

    @staticmethod
    def tool_calls(*calls, usage=None, delay=0.0):
        """An OpenAI-compatible stream of native tool calls, each (id, name,
        arguments text) streamed as two pieces, finishing for "tool_calls"."""
        pieces = []
        for index, (call_id, name, arguments) in enumerate(calls):
            half = len(arguments) // 2
            pieces.append(sse(delta_chunk({"tool_calls": [{"index": index, "id": call_id, "type": "function",
                                                           "function": {"name": name, "arguments": arguments[:half]}}]})))
            pieces.append(sse(delta_chunk({"tool_calls": [{"index": index, "function": {"arguments": arguments[half:]}}]})))
        pieces.append(sse(delta_chunk({}, "tool_calls")))
        if usage is not None:
            pieces.append(sse(usage_chunk(**usage)))
        pieces.append(b"data: [DONE]\n\n")
        return Reply.stream(pieces, delay)

    @staticmethod
    def gemini(*documents, delay=0.0):
        """A Gemini stream of response documents."""
        return Reply.stream([gemini_sse(d) for d in documents], delay)

    @staticmethod
    def gemini_text(*texts, usage=None):
        """A Gemini stream with one document per text piece, the last
        finishing with "STOP" and carrying `usage` (a "usageMetadata" dict)."""
        docs = [{"candidates": [{"content": {"role": "model", "parts": [{"text": t}]}}]} for t in texts]
        docs[-1]["candidates"][0]["finishReason"] = "STOP"
        if usage is not None:
            docs[-1]["usageMetadata"] = usage
        return Reply.gemini(*docs)

    @staticmethod
    def gemini_calls(*calls, usage=None):
        """A Gemini answer with one "functionCall" part per (name, args)."""
        parts = [{"functionCall": {"name": name, "args": args}} for name, args in calls]
        doc = {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP"}]}
        if usage is not None:
            doc["usageMetadata"] = usage
        return Reply.gemini(doc)


def unanswered_tool_calls(messages):
    """What is wrong with the tool-call ids of an OpenAI-compatible
    conversation ("" when every call is answered exactly once)."""
    calls, answers = [], []
    for m in messages:
        for c in m.get("tool_calls") or []:
            calls.append(c.get("id"))
        if m.get("role") == "tool":
            answers.append(m.get("tool_call_id"))
    for call_id in calls:
        if answers.count(call_id) != 1:
            return f"tool call {call_id} answered {answers.count(call_id)} times"
    for answer in answers:
        if answer not in calls:
            return f"tool message answers unknown call {answer}"
    return ""


def unanswered_gemini_calls(contents):
    """The same for Gemini contents: every model content's "functionCall"
    parts answered by as many "functionResponse" parts of the same names, in
    order, all in the one user content that follows it, as the service wants."""
    for i, content in enumerate(contents):
        calls = [p["functionCall"].get("name") for p in content.get("parts", []) if "functionCall" in p]
        if not calls:
            continue
        following = contents[i + 1].get("parts", []) if i + 1 < len(contents) else []
        answers = [p["functionResponse"].get("name") for p in following if "functionResponse" in p]
        if answers != calls:
            return f"content {i} makes {len(calls)} calls, answered by {len(answers)}"
    return ""


class LoopbackProvider:
    def __init__(self, responder=None, strict_members=None, strict_tools=False, keep_alive=False):
        self.embeddings = []
        self.chats = []
        self.geminis = []
        self.requests = []
        self.disconnects = []
        self.disconnect_times = []
        self.refusals = []
        self.responder = responder
        self.strict_members = strict_members
        self.strict_tools = strict_tools
        self.keep_alive = keep_alive
        self.connections = 0
        self.released = asyncio.Event()
        self._server = None

    async def __aenter__(self):
        await self.start()
        return self

    async def __aexit__(self, *exc):
        await self.stop()

    async def start(self, port=0, reuse_port=False):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", port, reuse_port=reuse_port,
                                                  backlog=4096)
        self.port = self._server.sockets[0].getsockname()[1]
        self.root = f"http://127.0.0.1:{self.port}"
        self.base_url = self.root + "/v1"
        self.chat_url = self.base_url + "/chat/completions"
        self.gemini_url = self.root + "/v1beta/models/gm:streamGenerateContent?alt=sse"

    async def stop(self):
        self.released.set()
        self._server.close()
        await self._server.wait_closed()

    def release(self):
        self.released.set()

    def chat_requests(self):
        return [r for r in self.requests if r["path"].endswith("/chat/completions")
                or ":streamGenerateContent" in r["path"]]

    def _refusal(self, parsed):
        if not isinstance(parsed, dict):
            return ""
        if self.strict_members is not None:
            for name in parsed:
                if name not in self.strict_members:
                    return f"unknown member: {name}"
        if self.strict_tools:
            if isinstance(parsed.get("messages"), list):
                return unanswered_tool_calls(parsed["messages"])
            if isinstance(parsed.get("contents"), list):
                return unanswered_gemini_calls(parsed["contents"])
        return ""

    def _next(self, queue, parsed, record, default):
        if queue:
            reply = queue.pop(0)
            return reply(parsed) if callable(reply) else reply
        if self.responder is not None:
            return self.responder(record)
        return default()

    async def _serve(self, reader, writer):
        self.connections += 1
        try:
            while await self._serve_one(reader, writer) and self.keep_alive:
                pass
        finally:
            writer.close()

    async def _serve_one(self, reader, writer):
        """Reads one request and answers it; False when the connection ended."""
        path = "?"
        record = None
        try:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except asyncio.IncompleteReadError as e:
                if not e.partial and self.keep_alive:
                    return False  # a kept connection the client closed between requests
                raise
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers, raw_headers = {}, []
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    raw_headers.append((k, v.strip()))
                    headers[k.strip().lower()] = v.strip()
            body = await reader.readexactly(int(headers.get("content-length", "0")))
            try:
                parsed = json.loads(body) if body else None
            except ValueError:
                parsed = None
            record = {"method": method, "path": path, "headers": headers, "raw_headers": raw_headers,
                      "raw_body": body, "body": parsed, "time": time.monotonic(), "sent": 0}
            self.requests.append(record)
            refusal = self._refusal(parsed)
            if refusal:
                self.refusals.append(refusal)
                reply = Reply.text(refusal, 400, "Bad Request")
            elif path.endswith("/embeddings"):
                reply = self._next(self.embeddings, parsed, record,
                                   lambda: Reply.text("no reply", 500, "Internal Server Error"))
            elif path.split("?")[0].endswith("/chat/completions"):
                reply = self._next(self.chats, parsed, record, lambda: Reply.chat(""))
            elif ":streamGenerateContent" in path:
                reply = self._next(self.geminis, parsed, record, lambda: Reply.gemini_text(""))
            else:
                reply = Reply.text("not found", 404, "Not Found")
            await self._answer(reply, reader, writer, record)
            return True
        except (ConnectionError, asyncio.IncompleteReadError):
            # The client went away before its answer was sent in full.
            self.disconnects.append(path)
            self.disconnect_times.append(time.monotonic())
            return False

    async def _answer(self, reply, reader, writer, record):
        head = f"HTTP/1.1 {reply.status} {reply.reason}\r\ncontent-type: {reply.content_type}\r\n"
        if not self.keep_alive:
            head += "connection: close\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in reply.headers)
        if not reply.pieces:
            writer.write(head.encode() + f"content-length: {len(reply.body)}\r\n\r\n".encode() + reply.body)
            await writer.drain()
            return
        writer.write(head.encode() + b"transfer-encoding: chunked\r\n\r\n")
        await writer.drain()
        for piece in reply.pieces:
            if piece is None:
                await self._hold(reader)
                continue
            if isinstance(piece, tuple):
                piece, delay = piece
                await asyncio.sleep(delay)
            if writer.is_closing() or writer.transport.is_closing():
                raise ConnectionResetError("the client left")
            writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            await writer.drain()
            record["sent"] += 1
        writer.write(b"0\r\n\r\n")
        await writer.drain()

    async def _hold(self, reader):
        """Waits for `release`; a client that closes its end meanwhile (the
        request was read in full, so the next read ends) is a disconnect."""
        closed = asyncio.ensure_future(reader.read())
        released = asyncio.ensure_future(self.released.wait())
        done, _ = await asyncio.wait({closed, released}, return_when=asyncio.FIRST_COMPLETED)
        if closed in done:
            released.cancel()
            raise ConnectionResetError("the client closed while the stream was held")
        closed.cancel()


async def until(condition, bound=30):
    """Waits until `condition()` holds, polling every 5 ms; fails after
    `bound` seconds (a bound against hangs only)."""
    for _ in range(int(bound * 200)):
        if condition():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("condition not reached")


def long_answer(size, piece, tail):
    """A plain answer of `size` bytes, then `tail`, in pieces of `piece`
    bytes, all sent at once."""
    text = ("All work and no play makes a long answer. " * (size // 40 + 1))[:size] + "\n" + tail
    docs = [sse(delta_chunk({"content": text[i:i + piece]})) for i in range(0, len(text), piece)]
    return Reply.stream(docs + [sse(delta_chunk({}, "stop")), b"data: [DONE]\n\n"])

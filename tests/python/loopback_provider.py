"""A loopback provider speaking the OpenAI-compatible HTTP routes, on the
test's own event loop (stdlib asyncio only).

Routes (any path prefix, so a base URL such as http://127.0.0.1:PORT/v1 works):
  .../embeddings         answers the next scripted embeddings reply
  .../chat/completions   streams the next scripted chat reply as SSE pieces

Every request is recorded (method, path, headers, parsed JSON body), and so is
every client that disconnects before its answer was sent in full; a stream
held before its rest (a piece of None) notices the client leaving at once and
sends nothing more. A scripted chat reply may also be a function of the
request's JSON body that returns the Reply.

    async with LoopbackProvider() as provider:
        provider.embeddings.append(Reply.json({"data": [{"embedding": [0.5]}]}))
        obj.set_openai_driver("k", provider.base_url)
"""

import asyncio
import json
from dataclasses import dataclass, field


@dataclass
class Reply:
    status: int = 200
    reason: str = "OK"
    body: bytes = b""
    content_type: str = "application/json"
    # SSE pieces, sent one after another; a piece of None waits for `release`.
    pieces: list = field(default_factory=list)

    @staticmethod
    def json(value, status=200, reason="OK"):
        return Reply(status=status, reason=reason, body=json.dumps(value).encode())

    @staticmethod
    def text(body, status, reason):
        return Reply(status=status, reason=reason, body=body.encode(), content_type="text/plain")

    @staticmethod
    def chat(*deltas, hold_after=None):
        """An OpenAI-compatible stream of content deltas; with `hold_after`
        set, the stream stops after that many deltas until released."""
        pieces = []
        for i, d in enumerate(deltas):
            if hold_after is not None and i == hold_after:
                pieces.append(None)
            chunk = {"choices": [{"index": 0, "delta": {"content": d}, "finish_reason": None}]}
            pieces.append(f"data: {json.dumps(chunk)}\n\n".encode())
        done = {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
        pieces.append(f"data: {json.dumps(done)}\n\n".encode())
        pieces.append(b"data: [DONE]\n\n")
        return Reply(content_type="text/event-stream", pieces=pieces)


class LoopbackProvider:
    def __init__(self):
        self.embeddings = []
        self.chats = []
        self.requests = []
        self.disconnects = []
        self.released = asyncio.Event()
        self._server = None

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        port = self._server.sockets[0].getsockname()[1]
        self.base_url = f"http://127.0.0.1:{port}/v1"
        return self

    async def __aexit__(self, *exc):
        self.released.set()
        self._server.close()
        await self._server.wait_closed()

    def release(self):
        self.released.set()

    async def _serve(self, reader, writer):
        path = "?"
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            body = await reader.readexactly(int(headers.get("content-length", "0")))
            try:
                parsed = json.loads(body) if body else None
            except ValueError:
                parsed = None
            self.requests.append({"method": method, "path": path, "headers": headers, "body": parsed})
            if path.endswith("/embeddings"):
                reply = self.embeddings.pop(0) if self.embeddings else Reply.text("no reply", 500, "Internal Server Error")
            elif path.endswith("/chat/completions"):
                reply = self.chats.pop(0) if self.chats else Reply.chat("")
                if callable(reply):
                    reply = reply(parsed)
            else:
                reply = Reply.text("not found", 404, "Not Found")
            await self._answer(reply, reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            # The client went away before its answer was sent in full.
            self.disconnects.append(path)
        finally:
            writer.close()

    async def _answer(self, reply, reader, writer):
        head = f"HTTP/1.1 {reply.status} {reply.reason}\r\ncontent-type: {reply.content_type}\r\nconnection: close\r\n"
        if not reply.pieces:
            writer.write(head.encode() + f"content-length: {len(reply.body)}\r\n\r\n".encode() + reply.body)
            await writer.drain()
            return
        writer.write(head.encode() + b"\r\n")
        await writer.drain()
        for piece in reply.pieces:
            if piece is None:
                await self._hold(reader)
                continue
            writer.write(piece)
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

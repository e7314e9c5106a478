"""The bare client the package is measured against: stdlib asyncio streams
and `json` only, on kept-alive HTTP/1.1 connections, replaying requests
captured from the package (head and body, byte for byte, the Host line
rewritten for the provider it posts to).

It reads each answer's chunked body, splits the server-sent events into
lines, decodes every "data: " document with `json.loads` and joins the
content deltas, handing each to `on_piece` when one is given. A run posts
its captured requests one after another on one connection, and between two
of them calls the tool that the answer so far calls, inline; the next
request is the captured one, so the tool's result is computed but the
bytes posted are the package's own.

    pool = Pool("127.0.0.1", port)
    text = await replay(pool, [(head, body)])                  # one answer
    text = await replay(pool, requests, tools={"add": add})    # a tool run
    pool.close()

A pool keeps one connection per run in flight and hands it to the next run
when the run ends, as a kept-alive client does; a run that fails drops its
connection.
"""

import asyncio
import json
import re

from plain_loop import CALL, block_args, decode_events


class Pool:
    def __init__(self, host, port):
        self.host = host
        self.port = port
        self.idle = []

    async def take(self):
        if self.idle:
            return self.idle.pop()
        return await asyncio.open_connection(self.host, self.port)

    def give(self, connection):
        self.idle.append(connection)

    def close(self):
        for _, writer in self.idle:
            writer.close()
        self.idle.clear()


def retarget(head, port, path=None, new_path=None):
    """The captured request head with its Host line naming `port`, and
    `path` at the start of its target replaced by `new_path` when given."""
    head = re.sub(rb"(?im)^(host: *[^:\r\n]+):\d+", rb"\g<1>:" + str(port).encode(), head)
    if path is not None:
        method, target = head.split(b" ", 2)[:2]
        assert target.startswith(path.encode()), target
        head = method + b" " + new_path.encode() + head[len(method) + 1 + len(path):]
    return head


async def answer(reader, writer, request, on_piece=None):
    """Posts `request` (bytes) and reads its answer; returns the joined
    content deltas."""
    writer.write(request)
    status = await reader.readline()
    if b" 200 " not in status:
        raise RuntimeError(status.decode().strip() or "connection closed")
    chunked = False
    while (line := await reader.readline()) not in (b"\r\n", b""):
        chunked = chunked or line.lower().startswith(b"transfer-encoding: chunked")
    if not chunked:
        raise RuntimeError("the bare client reads chunked answers only")
    deltas, pending = [], b""
    take = deltas.append
    if on_piece is not None:
        def take(content):
            deltas.append(content)
            on_piece(content)
    while size := int(await reader.readline(), 16):
        pending += (await reader.readexactly(size + 2))[:-2]
        *lines, pending = pending.split(b"\n")
        decode_events(lines, take)
    await reader.readexactly(2)
    return "".join(deltas)


async def replay(pool, requests, tools=None, on_piece=None):
    """Posts `requests` ((head, body) pairs already retargeted) on one
    connection of `pool`; between two of them calls the tool the last
    answer called. Returns the last answer's text."""
    reader, writer = await pool.take()
    try:
        for index, (head, body) in enumerate(requests):
            text = await answer(reader, writer, head + body, on_piece)
            if index + 1 < len(requests) and tools and (call := CALL.search(text)):
                tools[call.group(1)](json.dumps(block_args(call.group(2))))
    except BaseException:
        writer.close()
        raise
    pool.give((reader, writer))
    return text

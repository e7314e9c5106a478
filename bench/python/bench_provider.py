"""The benchmarks' provider: a stateless OpenAI-compatible chat-completions
service that computes each answer from the conversation it receives, run in
processes of its own so that its work never shares the measured interpreter.

The scenario is part of the base URL, so one provider serves them all:

    http://127.0.0.1:PORT/s/<scenario>/<turns>/<delay_ms>/v1

  turns   a block-protocol run: while the conversation holds fewer than
          <turns> assistant messages, the answer is a 3 KB text ending in one
          "search" tool call, in 40 pieces; then a final text answer
  add     the two-turn tool run: a streamed "add" call with a 2 and b 3, then
          "The answer is 5."; each answer followed by a usage chunk
  stream  one plain text answer of <turns> pieces of 16 bytes, then the
          usage chunk (a stream to read, no tool call)
  long    one plain text answer of <turns> MB in pieces of 256 bytes, then
          the usage chunk (an answer too large to hold many copies of)

Pieces go out with chunked encoding, <delay_ms> apart (0: no pause; one
timer per process paces every open stream).

    provider = start_provider(workers=4)    # processes on one port
    url = provider.base_url("turns", 20, 0)
    ...
    provider.stop()

`async with Recorder() as recorder:` serves the same scenarios from the
running loop on a port of its own, appending each request's head and body
(bytes, as received) to `recorder.requests`: what a client sent, to be
replayed byte for byte.

`python3 bench/python/bench_provider.py PORT` serves in the foreground.
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
import time

ANSWER_BYTES = 3072
ANSWER_PIECES = 40
CALL = "[tool_call: search]\nq: turn {n}\n[/tool_call]"
ADD_CALL = "[tool_call: add]\na: 2\nb: 3\n[/tool_call]"
ADD_ANSWER = "The answer is 5."
FINAL = "All turns are done."
STREAM_PIECE = "Streamed words. "
LONG_LINE = "A long answer goes on line after line, without a tool call.\n"
LONG_PIECE = 256
SYSTEM = "Answer with a search call per turn."


def _event(document):
    return b"data: " + json.dumps(document, separators=(",", ":")).encode() + b"\n\n"


def _content(text):
    return _event({"choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}]})


def _close(prompt_tokens, completion_tokens):
    return [_event({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}),
            _event({"choices": [], "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                                             "total_tokens": prompt_tokens + completion_tokens}}),
            b"data: [DONE]\n\n"]


def turn_text(n):
    """The n-th answer of the turns scenario: prose, then the tool call, 3 KB."""
    call = CALL.format(n=n)
    filler = ("Looking this up step by step before the call. " * 80)[:ANSWER_BYTES - len(call) - 1]
    return filler + "\n" + call


def long_text(megabytes):
    """The answer of the long scenario: `megabytes` MB of lines."""
    size = megabytes << 20
    return (LONG_LINE * (size // len(LONG_LINE) + 1))[:size]


def split(text, count):
    size = -(-len(text) // count)
    return [text[i:i + size] for i in range(0, len(text), size)]


_cache = {}


def answer_pieces(scenario, turns, calls_made):
    """The pieces of the answer to a conversation that holds `calls_made`
    assistant messages."""
    key = (scenario, turns, calls_made)
    if key not in _cache:
        if scenario == "stream":
            pieces = [_content(STREAM_PIECE) for _ in range(turns)] + _close(20, turns)
        elif scenario == "long":
            pieces = [_content(p) for p in split(long_text(turns), len(long_text(turns)) // LONG_PIECE)]
            pieces += _close(20, len(pieces))
        elif scenario == "add":
            if calls_made == 0:
                pieces = [_content(p) for p in split(ADD_CALL, 6)] + _close(20, 12)
            else:
                pieces = [_content(p) for p in split(ADD_ANSWER, 4)] + _close(40, 5)
        elif calls_made < turns:
            pieces = [_content(p) for p in split(turn_text(calls_made), ANSWER_PIECES)] + _close(100, 700)
        else:
            pieces = [_content(p) for p in split(FINAL, 4)] + _close(100, 5)
        _cache[key] = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces] + [b"0\r\n\r\n"]
    return _cache[key]


class _Ticker:
    """Sends the next piece of every open stream each `delay_ms`: one timer
    for all streams of a process, so that many slow streams cost little.

    The ticks keep a fixed rate (each is due `delay_ms` after the one before,
    not after the previous tick's writes ended), so a tick that writes to
    many streams does not stretch every stream's pacing; a tick that ends
    late is followed at once, never by a burst of catch-up ticks."""

    def __init__(self, delay_ms):
        self.streams = []
        self.task = asyncio.get_running_loop().create_task(self.run(delay_ms / 1000))

    async def run(self, delay):
        loop = asyncio.get_running_loop()
        due = loop.time()
        while True:
            due += delay
            now = loop.time()
            if due > now:
                await asyncio.sleep(due - now)
            else:
                due = now
                await asyncio.sleep(0)
            still = []
            for stream in self.streams:
                transport, pieces, index, done = stream
                if transport.is_closing():
                    done.set_result(None)
                    continue
                transport.write(pieces[index])
                stream[2] = index + 1
                if index + 2 == len(pieces):
                    # The terminating chunk goes with the last piece.
                    transport.write(pieces[-1])
                    done.set_result(None)
                else:
                    still.append(stream)
            self.streams = still


_tickers = {}


def _ticker(delay_ms):
    if delay_ms not in _tickers:
        _tickers[delay_ms] = _Ticker(delay_ms)
    return _tickers[delay_ms]


async def _serve(reader, writer, record=None):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            length = 0
            for line in lines[1:]:
                if line[:15].lower() == "content-length:":
                    length = int(line[15:])
            raw = await reader.readexactly(length)
            if record is not None:
                record.append((head, raw))
            body = json.loads(raw)
            scenario, turns, delay_ms = path.split("/")[2:5]
            calls_made = sum(1 for m in body["messages"] if m["role"] == "assistant")
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")
            pieces = answer_pieces(scenario, int(turns), calls_made)
            if delay_ms == "0":
                writer.write(b"".join(pieces))
            else:
                done = asyncio.get_running_loop().create_future()
                _ticker(int(delay_ms)).streams.append([writer.transport, pieces, 0, done])
                await done
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, ValueError):
        pass
    finally:
        writer.close()


class Recorder:
    """A server of the scenarios on the running loop that records each
    request (head, body) into `requests`; its URLs are those of
    Provider(port, []).base_url. Leaving it closes the connections that
    clients keep alive, and waits until their handlers end."""

    def __init__(self):
        self.requests = []
        self._open = []

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._record, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def _record(self, reader, writer):
        self._open.append((asyncio.current_task(), writer))
        await _serve(reader, writer, self.requests)

    async def __aexit__(self, *_):
        self._server.close()
        for _, writer in self._open:
            writer.close()
        await asyncio.gather(*(task for task, _ in self._open))
        await self._server.wait_closed()


async def _main(port):
    server = await asyncio.start_server(_serve, "127.0.0.1", port, reuse_port=True, backlog=8192)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


class Provider:
    def __init__(self, port, processes):
        self.port = port
        self.processes = processes
        self.root = f"http://127.0.0.1:{port}"

    def base_url(self, scenario, turns=0, delay_ms=0):
        return f"{self.root}/s/{scenario}/{turns}/{delay_ms}/v1"

    def stop(self):
        for p in self.processes:
            p.terminate()
        for p in self.processes:
            p.wait()


def start_provider(workers=1):
    """Starts `workers` provider processes listening on one port."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    processes = [subprocess.Popen([sys.executable, os.path.abspath(__file__), str(port)], stdout=subprocess.PIPE)
                 for _ in range(workers)]
    for p in processes:
        p.stdout.readline()
    holder.close()
    time.sleep(0.05)
    return Provider(port, processes)


if __name__ == "__main__":
    try:
        import resource

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass
    try:
        asyncio.run(_main(int(sys.argv[1])))
    except KeyboardInterrupt:
        pass

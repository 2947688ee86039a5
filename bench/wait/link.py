"""A slow link on loopback: a TCP proxy that delays each direction by a fixed
time and paces it to a fixed rate, shared by every connection through it, as
one household line would be.

    link = Link(("127.0.0.1", nginx_port), rate_bits=10_000_000, delay=0.010)
    link.port            # connect here instead
    link.mark()          # forget what was seen so far
    link.downstream()    # [(CLOCK_MONOTONIC µs, bytes)] delivered server -> client since mark()
    link.close()
    link.nodelay = False # later connections: the proxy sends as a server
                         # without TCP_NODELAY would (Nagle's algorithm on)

It runs on an asyncio loop of its own thread. Each chunk read from one side
takes its turn on that direction's line (size * 8 / rate seconds after the
line is free) and arrives `delay` later. A short queue per connection and
direction passes back-pressure on to the sender, so a fast server does not
fill the proxy's memory.
"""

import asyncio
import socket
import threading
import time

CHUNK = 16 * 1024
QUEUE = 16  # chunks in flight per connection and direction


class _Line:
    """One direction of the link: when it is next free to send."""

    def __init__(self, rate_bits):
        self.rate_bits = rate_bits
        self.free_at = 0.0

    def send(self, size):
        """Books `size` bytes on the line; the time their last bit leaves."""
        now = time.monotonic()
        self.free_at = max(now, self.free_at) + size * 8 / self.rate_bits
        return self.free_at


class Link:
    def __init__(self, target, rate_bits=10_000_000, delay=0.010):
        self._target = target
        self.nodelay = True
        self._delay = delay
        self._up = _Line(rate_bits)
        self._down = _Line(rate_bits)
        self._seen = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        self.port = listener.getsockname()[1]
        started = threading.Event()

        def run():
            asyncio.set_event_loop(self._loop)
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, sock=listener))
            started.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="slow-link", daemon=True)
        self._thread.start()
        started.wait()

    def mark(self):
        with self._lock:
            self._seen = []

    def downstream(self):
        with self._lock:
            return list(self._seen)

    def close(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=5)

    async def _serve(self, client_reader, client_writer):
        # asyncio turns Nagle's algorithm off on every TCP socket, as nginx
        # does; a server that leaves it on makes each small write after the
        # first wait for the client's (delayed) acknowledgement.
        if not self.nodelay:
            client_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
        try:
            server_reader, server_writer = await asyncio.open_connection(*self._target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            self._pipe(client_reader, server_writer, self._up, record=False),
            self._pipe(server_reader, client_writer, self._down, record=True),
            return_exceptions=True)

    async def _pipe(self, reader, writer, line, record):
        queue = asyncio.Queue(QUEUE)

        async def deliver():
            broken = False  # the receiver went away: drain the queue, send nothing
            while True:
                item = await queue.get()
                if item is None:
                    break
                if broken:
                    continue
                arrive, data = item
                wait = arrive - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                try:
                    writer.write(data)
                    await writer.drain()
                except OSError:
                    broken = True
                    continue
                if record:
                    with self._lock:
                        self._seen.append((time.monotonic_ns() // 1000, len(data)))

        delivery = asyncio.ensure_future(deliver())
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                await queue.put((line.send(len(data)) + self._delay, data))
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            await queue.put(None)
            await delivery
            try:
                writer.close()
            except OSError:
                pass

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
        self._writers = set()  # every open stream, to be cut by close()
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
        """Ends the link in order: no new connections, every open one cut and
        its tasks finished, then the loop stopped and closed. Stopping the loop
        with connections still open left their tasks to be destroyed pending,
        each with an "Event loop is closed" traceback."""
        async def shut_down():
            self._server.close()
            await self._server.wait_closed()
            for writer in list(self._writers):
                writer.close()
            # Cut streams end their pipes at once; anything still waiting then
            # is cancelled.
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            if tasks:
                _, pending = await asyncio.wait(tasks, timeout=5)
                for task in pending:
                    task.cancel()
                await asyncio.gather(*pending, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut_down(), self._loop).result(timeout=30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=30)
        self._loop.run_until_complete(self._loop.shutdown_asyncgens())
        self._loop.close()

    async def _serve(self, client_reader, client_writer):
        # asyncio turns Nagle's algorithm off on every TCP socket, as nginx
        # does; a server that leaves it on makes each small write after the
        # first wait for the client's (delayed) acknowledgement.
        if not self.nodelay:
            client_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
        self._writers.add(client_writer)
        try:
            server_reader, server_writer = await asyncio.open_connection(*self._target)
        except OSError:
            client_writer.close()
            self._writers.discard(client_writer)
            return
        self._writers.add(server_writer)
        try:
            await asyncio.gather(
                self._pipe(client_reader, server_writer, self._up, record=False),
                self._pipe(server_reader, client_writer, self._down, record=True),
                return_exceptions=True)
        except asyncio.CancelledError:
            pass  # close() ends the connection; asyncio would log a cancelled handler
        finally:
            self._writers.discard(client_writer)
            self._writers.discard(server_writer)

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

"""Small TCP servers on 127.0.0.1 for the tunnel tests, each in its own threads.

Every server records what happened on its connections (bytes, digests, resets) in `events`, a
queue the test reads with a deadline, so that assertions are about what the far end saw.
"""
import errno
import hashlib
import queue
import socket
import struct
import threading

CHUNK = 65536


def reset(sock):
    """Closes so that the other end sees a reset (RST), not an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Server:
    """Accepts on an ephemeral port and runs `handle(conn)` for each connection in a thread."""

    def __init__(self, handle):
        self._handle = handle
        self.events = queue.Queue()
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self._listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.release = threading.Event()  # lets go of connections held by never_read
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self._handle(self, conn)
        except OSError as error:
            self.events.put(("error", type(error).__name__))
        finally:
            conn.close()

    def next_event(self, timeout):
        return self.events.get(timeout=timeout)

    def close(self):
        self.release.set()
        self._listener.close()


def read_all(conn):
    """Reads to the end; returns (byte count, SHA-256 hex digest)."""
    digest = hashlib.sha256()
    total = 0
    while True:
        data = conn.recv(CHUNK)
        if not data:
            return total, digest.hexdigest()
        total += len(data)
        digest.update(data)


def echo(server, conn):
    """Sends back everything, then finishes its side after the client finished its own."""
    while True:
        data = conn.recv(CHUNK)
        if not data:
            break
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)
    server.events.put(("echoed",))


def digest_sink(server, conn):
    """Reads to the end, then answers '<count> <sha256>' and closes: the reply comes only after
    the client shut down its sending side, so it needs a carried half-close."""
    total, digest = read_all(conn)
    conn.sendall(f"{total} {digest}\n".encode())
    server.events.put(("sunk", total, digest))


def pattern_source(size):
    """Sends `size` bytes of pattern_block() blocks, then closes."""
    def handle(server, conn):
        sent = 0
        while sent < size:
            block = pattern_block(sent // CHUNK)[: size - sent]
            conn.sendall(block)
            sent += len(block)
        conn.shutdown(socket.SHUT_WR)
        conn.recv(1)  # the client's end
        server.events.put(("sourced", sent))
    return handle


_BASE = hashlib.shake_256(b"tunnel pattern").digest(CHUNK + 4096)


def pattern_block(index):
    """A 64 KiB block that differs from its neighbours, so that reordering would show."""
    offset = (index * 4093) % 4096
    return _BASE[offset:offset + CHUNK]


def endless_source(server, conn):
    """Sends until the client goes away, counting in `server.sent` what the network took."""
    server.sent = 0
    server.events.put(("sourcing",))
    block = pattern_block(0)
    try:
        while not server.release.is_set():
            server.sent += conn.send(block)
    except OSError:
        pass


def banner_then_read(server, conn):
    """Says hello and finishes its side at once, then still reads what the client sends."""
    conn.sendall(b"hello from the target\n")
    conn.shutdown(socket.SHUT_WR)
    total, digest = read_all(conn)
    server.events.put(("read_after_finish", total, digest))


def read_then_wait(server, conn):
    """Reads to the end without answering, then reports a reset that arrives."""
    server.events.put(("eof", read_all(conn)[0]))
    wait_for_reset(server, conn)


def wait_for_reset(server, conn):
    while not server.release.wait(0.05):
        error = conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error:
            server.events.put(("error", errno.errorcode[error]))
            return


def reset_after_hello(server, conn):
    """Sends a few bytes, then resets the connection."""
    conn.sendall(b"about to reset\n")
    reset(conn)
    server.events.put(("reset_sent",))


def watch_for_reset(server, conn):
    """Reports the first bytes, then whether the end was a reset or an orderly close."""
    try:
        server.events.put(("receiving", conn.recv(CHUNK)))
        total, _ = read_all(conn)
        server.events.put(("closed", total))
    except ConnectionResetError:
        server.events.put(("reset_seen",))


def never_read(server, conn):
    """Accepts and never reads, until the test releases it; reports a reset that arrives."""
    server.events.put(("stalled",))
    wait_for_reset(server, conn)

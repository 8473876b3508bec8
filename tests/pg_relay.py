"""A relay between an engine and the PostgreSQL server that loses one answer on purpose.

The engine connects to the relay (127.0.0.1 only), which passes every byte on both ways. Once
armed with a piece of SQL text, it lets the nth statement holding that text through to the server,
waits until the server has answered it, and then drops that answer along with both connections:
the server ran the statement (a COMMIT committed, an INSERT outside a transaction stored its row),
the engine hears only that the connection was lost. A statement inside a transaction that the cut
ends is rolled back by the server.

Statements are read from the frontend protocol: a simple query is its text; an extended-protocol
execution is the text of the statement its Bind names (the relay keeps what each Parse named).
Every socket has a timeout and the relay's threads end with it, and the relay accepts connections
for two minutes at most, so a test that fails leaves nothing running for long.
"""

import socket
import struct
import threading
import time
from urllib.parse import urlsplit, urlunsplit

TIMEOUT = 20.0  # seconds any one socket may wait; the relay's threads end with it
LIFETIME = 120.0  # seconds the relay accepts connections, whether or not it is closed


class StatementCutter:
    def __init__(self, dsn):
        url = urlsplit(dsn)
        self.target = (url.hostname, url.port or 5432)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.5)
        port = self.listener.getsockname()[1]
        # The relay reads the protocol from its first byte: no TLS or GSS negotiation.
        self.dsn = urlunsplit(url._replace(netloc=f"{url.username}@127.0.0.1:{port}",
                                           query="sslmode=disable&gssencmode=disable"))
        self.lock = threading.Lock()
        self.text = None
        self.after = None
        self.unless = None
        self.nth = 1
        self.seen = 0
        self.round_trips = 0  # Syncs and simple queries sent, on every connection
        self.cut = threading.Event()
        self.closed = False
        self.sockets = []
        self.hook = None
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, text, nth=1, after=None, unless=None):
        """Cut at the nth statement holding `text` (counted once a statement holding `after` ran,
        when given; a statement also holding `unless` is not counted)."""
        with self.lock:
            self.text, self.nth, self.after, self.unless, self.seen = text, nth, after, unless, 0
            self.cut.clear()

    def before(self, text, action):
        """Runs `action` once, when the first statement holding `text` is about to reach the
        server; that statement waits until it returns. A window between two statements of one
        call is held open this way."""
        with self.lock:
            self.hook = (text, action)

    def _run_hook(self, sql):
        with self.lock:
            if self.hook is None or self.hook[0] not in sql:
                return
            action, self.hook = self.hook[1], None
        action()

    def disarm(self):
        with self.lock:
            self.text = None

    def count(self, text, unless=None):
        """Counts, without cutting, the statements holding `text` (and not `unless`) from now on
        (`seen`)."""
        self.arm(text, nth=0, unless=unless)

    def close(self):
        self.closed = True
        self.listener.close()
        for s in list(self.sockets):
            _close(s)

    def _round_trip(self):
        with self.lock:
            self.round_trips += 1

    # Whether the statement a client message runs is the one to cut at.
    def _matches(self, sql):
        with self.lock:
            if self.text is None or self.cut.is_set():
                return False
            if self.after is not None:
                if self.after in sql:
                    self.after = None
                return False
            if self.text not in sql or (self.unless is not None and self.unless in sql):
                return False
            self.seen += 1
            return self.seen == self.nth

    def _accept(self):
        ends = time.monotonic() + LIFETIME
        while not self.closed and time.monotonic() < ends:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=TIMEOUT)
            except OSError:
                _close(client)
                continue
            client.settimeout(TIMEOUT)
            self.sockets += [client, server]
            state = {"syncs": 1, "readies": 0, "cut_at": None}  # the start-up ends with one ReadyForQuery
            threading.Thread(target=self._upstream, args=(client, server, state), daemon=True).start()
            threading.Thread(target=self._downstream, args=(server, client, state), daemon=True).start()
        self.listener.close()

    def _upstream(self, client, server, state):
        buf = b""
        started = False
        prepared = {}
        bound = ""
        try:
            while data := client.recv(65536):
                buf += data
                out = b""
                while True:
                    if not started:
                        if len(buf) < 8:
                            break
                        (length,) = struct.unpack("!I", buf[:4])
                        if len(buf) < length:
                            break
                        (code,) = struct.unpack("!I", buf[4:8])
                        started = code == 196608  # the start-up message of protocol 3.0
                        out, buf = out + buf[:length], buf[length:]
                        continue
                    if len(buf) < 5:
                        break
                    kind = buf[:1]
                    (length,) = struct.unpack("!I", buf[1:5])
                    if len(buf) < 1 + length:
                        break
                    message, buf = buf[:1 + length], buf[1 + length:]
                    body = message[5:]
                    if kind == b"P":
                        name, rest = body.split(b"\0", 1)
                        prepared[name] = rest.split(b"\0", 1)[0].decode(errors="replace")
                    elif kind == b"B":
                        bound = prepared.get(body.split(b"\0")[1], "")
                    elif kind == b"E":
                        self._run_hook(bound)
                        if self._matches(bound):
                            state["cut_at"] = state["syncs"] + 1  # answered by the next Sync
                    elif kind == b"Q":
                        state["syncs"] += 1
                        self._round_trip()
                        sql = body.split(b"\0", 1)[0].decode(errors="replace")
                        self._run_hook(sql)
                        if self._matches(sql):
                            state["cut_at"] = state["syncs"]
                    elif kind == b"S":
                        state["syncs"] += 1
                        self._round_trip()
                    out += message
                if out:
                    server.sendall(out)
        except OSError:
            pass
        _close(server)
        _close(client)

    def _downstream(self, server, client, state):
        buf = b""
        try:
            while data := server.recv(65536):
                buf += data
                out = b""
                while len(buf) >= 5:
                    (length,) = struct.unpack("!I", buf[1:5])
                    if len(buf) < 1 + length:
                        break
                    message, buf = buf[:1 + length], buf[1 + length:]
                    if message[:1] == b"Z":
                        state["readies"] += 1
                    if state["cut_at"] is None:
                        out += message
                    elif state["readies"] >= state["cut_at"]:
                        # The server has answered the statement: the engine never hears of it.
                        if out:
                            client.sendall(out)
                        self.cut.set()
                        _close(client)
                        _close(server)
                        return
                if out:
                    client.sendall(out)
        except OSError:
            pass
        _close(client)
        _close(server)


def _close(s):
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    s.close()

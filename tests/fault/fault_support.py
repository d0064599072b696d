"""What the fault and abuse tests share that is not a fixture (the fixtures
are in conftest.py beside this file; the general helpers in tests/harness.py):

  AGENT_ID, TOKEN      the identity every agent under test registers with
  FakeGateway          a scripted gateway over TCP or TLS that speaks the
                       frame protocol and then misbehaves as told
  SocketServer         a raw loopback listener whose connections a test serves
  QuietHTTPServer      a threaded loopback HTTP server for local targets
  PathEchoTarget       a local target answering its prefix and the path, counting
  proc_usage(pid)      threads, open descriptors and resident memory
  api(listen, ...)     one admin API request -> (status, parsed JSON or None, raw)
  tunnel_status(...)   one tunnel's entry of /api/status
  tunnel(sub, port)    a tunnel record for a configuration
  frame, read_frame    the gateway link's length-prefixed frames

Time limits are upper bounds for events, never expected durations.
"""

import http.client
import http.server
import json
import os
import socket
import struct
import threading
import time

import pytest

from harness import WAIT, admin_headers

AGENT_ID = "fault-agent"
TOKEN = "fault-token-7Qm2Lx9Vd4Rk8Wz3Np6T"


def api(listen, method, path, body=None, headers=None, timeout=WAIT):
    """One admin request (with the agent's admin key when `listen` is an
    AdminAddress); returns (status, JSON value or None, raw body)."""
    host, port = listen.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        h = {"Content-Type": "application/json"} if data is not None else {}
        h.update(headers or {})
        c.request(method, path, body=data, headers=admin_headers(listen, h))
        r = c.getresponse()
        raw = r.read()
        try:
            value = json.loads(raw) if raw else None
        except ValueError:
            value = None
        return r.status, value, raw
    finally:
        c.close()


def tunnel_status(listen, sub):
    status, doc, raw = api(listen, "GET", "/api/status")
    assert status == 200, raw
    return {t["subdomain"]: t for t in doc["tunnels"] or []}.get(sub, {})


def proc_usage(pid):
    """(threads, open descriptors, resident KiB) of a running process."""
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return threads, fds, rss


# --- frames -----------------------------------------------------------------

def frame(msg):
    body = msg if isinstance(msg, bytes) else json.dumps(msg, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def recv_exact(sock, n):
    # Into one buffer: frames of many mebibytes are not copied per piece.
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:], n - got)
        if k == 0:
            raise EOFError("connection closed after %d of %d bytes" % (got, n))
        got += k
    return bytes(buf)


def read_frame(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    return json.loads(recv_exact(sock, n))


# --- servers ------------------------------------------------------------------

class SocketServer:
    """A TCP listener on a free 127.0.0.1 port; each accepted connection is
    served by `self._serve(conn)` on a thread of its own. Subclasses call
    `_listen()` once their own state is set up."""

    def _listen(self, backlog=64):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._accepted()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _accepted(self):
        """Called on the accepting thread for every connection."""

    def _serve(self, conn):
        raise NotImplementedError

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# --- a scripted gateway -----------------------------------------------------

class FakeGateway(SocketServer):
    """Accepts agent connections on 127.0.0.1 (TLS when given a context) and
    hands each to `behaviour(conn, register_message)` on a thread of its own,
    after answering the registration. Records every connection."""

    def __init__(self, behaviour, tls_context=None, answer_register=True):
        self.behaviour = behaviour
        self.tls_context = tls_context
        self.answer_register = answer_register
        self.lock = threading.Condition()
        self.connections = 0
        self.registrations = []
        self.first_bytes = []   # what arrived on connections that never registered
        self.errors = []
        self.closed = False
        self._listen()

    def _accepted(self):
        with self.lock:
            self.connections += 1
            self.lock.notify_all()

    def _serve(self, raw):
        conn = raw
        try:
            conn.settimeout(WAIT * 4)
            if self.tls_context is not None:
                conn = self.tls_context.wrap_socket(raw, server_side=True)
            hello = read_frame(conn)
            with self.lock:
                self.registrations.append(hello)
                self.lock.notify_all()
            if self.answer_register:
                conn.sendall(frame({"type": "registered"}))
            self.behaviour(conn, hello)
        except Exception as e:  # recorded for the test to look at
            with self.lock:
                self.errors.append(repr(e))
                self.lock.notify_all()
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def wait_registrations(self, n, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.registrations) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail("only %d of %d registrations arrived" % (len(self.registrations), n))
                self.lock.wait(left)
            return list(self.registrations)

    def close(self):
        self.closed = True
        super().close()


def tunnel(sub, port, host="127.0.0.1", enabled=True):
    return {"name": sub, "subdomain": sub, "local_host": host, "local_port": port, "enabled": enabled}


class QuietHTTPServer(http.server.ThreadingHTTPServer):
    """A threaded HTTP server for local targets that does not print the
    resets of connections the agent drops on purpose (stop, caps)."""

    daemon_threads = True

    @classmethod
    def start(cls, handler):
        """Serves `handler` on a free loopback port from a background thread."""
        server = cls(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()

    def handle_error(self, request, client_address):
        pass


class PathEchoTarget:
    """A local target that answers every GET with 200 and `prefix` followed by
    the request path, and counts the requests it served."""

    def __init__(self, prefix):
        self.count = 0
        self.lock = threading.Lock()
        target = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with target.lock:
                    target.count += 1
                body = prefix + self.path.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = QuietHTTPServer.start(Handler)
        self.port = self.server.port

    def close(self):
        self.server.stop()

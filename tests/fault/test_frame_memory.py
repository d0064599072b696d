"""A frame costs the agent memory in proportion to its size.

The agent runs under an address-space limit (RLIMIT_AS) of what it takes
when idle plus three times the frame limit and a fixed margin, and is fed the
largest frame of every hostile shape (tests/fault/hostile_frames.py). After
each it must still serve the same connection: a request sent right after
the frame is answered, and every hostile request gets its own reply.

Addresses, not resident pages, are what the limit counts, so the allocator's
caching is fixed for this test (one arena, a fixed threshold above which
blocks go straight back to the system): how much the allocator keeps in
reserve is its business, not this test's."""

import base64
import http.server
import json
import os
import queue
import struct
import subprocess
import sys
import threading

import pytest

from fault_support import QuietHTTPServer, read_frame, tunnel
from harness import WAIT

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_frames  # noqa: E402

MIB = 1024 * 1024
MARGIN = 64 * MIB


def vm_size(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize for %d" % pid)


class SizeTarget:
    """Answers every request with 200 and the size of the body it received."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                got = len(self.rfile.read(n)) if n else 0
                body = str(got).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(self, *a):
                pass

        self.server = QuietHTTPServer.start(Handler)
        self.port = self.server.port


def send(conn, body):
    conn.sendall(struct.pack(">I", len(body)) + body)


def replies_until(conn, wanted):
    """Reads reply frames until every request_id in `wanted` has one."""
    got = {}
    while not wanted.issubset(got):
        m = read_frame(conn)
        got[m.get("request_id", "")] = m
    return got


def test_the_largest_frame_of_every_shape_leaves_the_tunnel_serving(fake_gateways, agent_on, agent_env):
    target = SizeTarget()
    conns = queue.Queue()
    finished = threading.Event()

    def behaviour(conn, hello):
        conns.put(conn)
        finished.wait(WAIT * 20)

    gateway = fake_gateways(behaviour)
    env = dict(agent_env, MALLOC_ARENA_MAX="1", MALLOC_MMAP_THRESHOLD_=str(128 * 1024))
    proc, _ = agent_on(gateway.address, [tunnel("mem", target.port)], env=env)
    try:
        conn = conns.get(timeout=WAIT)
        conn.settimeout(WAIT * 4)
        honest = {"type": "request", "method": "GET", "path": "/"}
        # Warm up: the forwarding and its connection to the target exist.
        send(conn, json.dumps(dict(honest, request_id="warm")).encode())
        assert replies_until(conn, {"warm"})["warm"]["status_code"] == 200

        idle = vm_size(proc.popen.pid)
        if idle > 64 * 1024 * MIB:
            pytest.skip("a sanitizer runtime reserves the address space (%d GiB)" % (idle // 1024 // MIB))
        limit = idle + 3 * hostile_frames.MAX_FRAME + MARGIN
        subprocess.run(["prlimit", "--pid", str(proc.popen.pid), "--as=%d:%d" % (limit, limit)],
                       check=True, timeout=WAIT)

        for name, body, reply_id in hostile_frames.shapes():
            send(conn, body)
            after = "after " + name
            send(conn, json.dumps(dict(honest, request_id=after)).encode())
            wanted = {after} | ({reply_id} if reply_id else set())
            try:
                got = replies_until(conn, wanted)
            except (EOFError, OSError) as e:
                pytest.fail("%s: the connection ended (%r); agent output: %s" % (name, e, proc.stdout_lines[-3:]))
            assert got[after].get("status_code") == 200, (name, got[after])
            if reply_id == "body":
                assert got["body"].get("status_code") == 200, got["body"].get("error")
                expected = len(base64.b64decode(body[body.index(b'"body":"') + 8:].split(b'"')[0]))
                assert base64.b64decode(got["body"]["body"]) == str(expected).encode()
            elif reply_id:
                error = got[reply_id].get("error", "")
                assert error and len(error) < 4096, (name, error[:200])
            assert proc.popen.poll() is None, name
    finally:
        finished.set()
        target.server.stop()

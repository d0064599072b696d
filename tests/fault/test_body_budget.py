"""No crowd of public callers can exhaust the agent's memory: the bodies it
holds (requests decoded, answers being read or sent) stay within one budget
of 256 MiB for every tunnel together.

A scripted gateway holds three tunnels. On "flood" it sends 100 request
frames carrying 11 MiB bodies each (the largest that fits a 16 MiB frame) to
a target that reads them and never answers; on "dl" it asks for 100 answers
of 10 MiB each at once; on "calm" it sends a small request every 100 ms
throughout. The agent's peak resident memory stays under the budget plus a
fixed margin, the requests beyond the budget get its error at once, the calm
tunnel is answered meanwhile, and afterwards the agent's memory returns to
its idle level."""

import base64
import http.server
import json
import os
import queue
import socket
import struct
import threading
import time

import pytest

from fault_support import QuietHTTPServer, SocketServer, api, read_frame, tunnel
from harness import WAIT, TextTarget, wait_until

MIB = 1024 * 1024
BUDGET = 256 * MIB
# What the agent holds besides the bodies it counts: its idle memory, the
# frame each connection is reading (up to 16 MiB), buffers each forwarding
# loop keeps, libcurl's and the allocator's own.
MARGIN = 96 * MIB
BUSY = "agent busy: bodies in flight exceed 256 MiB"
UPLOAD = 11 * MIB
DOWNLOAD = 10 * MIB
REQUESTS = 100


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class Tunnel:
    """One tunnel's gateway connection: frames sent from the test, replies
    read on a thread of their own into `replies` (request_id -> (message,
    monotonic time of arrival))."""

    def __init__(self, conn):
        self.conn = conn
        self.send_lock = threading.Lock()
        self.replies = {}
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                m = read_frame(self.conn)
                with self.cond:
                    self.replies[m.get("request_id", "")] = (m, time.monotonic())
                    self.cond.notify_all()
        except (OSError, EOFError, ValueError):
            pass

    def send(self, *pieces):
        body_len = sum(len(p) for p in pieces)
        with self.send_lock:
            self.conn.sendall(struct.pack(">I", body_len))
            for p in pieces:
                self.conn.sendall(p)

    def request(self, request_id, method, path, body=b""):
        head = json.dumps({"type": "request", "request_id": request_id, "method": method, "path": path})
        if not body:
            self.send(head.encode())
            return
        self.send(head[:-1].encode() + b',"body":"', base64.b64encode(body), b'"}')

    def wait_replies(self, ids, timeout=WAIT * 4):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not set(ids) <= set(self.replies):
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail("%d of %d replies arrived" % (len(set(ids) & set(self.replies)), len(ids)))
                self.cond.wait(left)
            return {i: self.replies[i] for i in ids}


class SilentTarget(SocketServer):
    """Reads whatever it is sent and never answers, until release() closes
    every connection; counts the uploads (POST) that began to arrive (the
    agent's health probes come too)."""

    def __init__(self):
        self.cond = threading.Condition()
        self.started = 0
        self.conns = []
        self._listen(backlog=256)

    def _serve(self, conn):
        with self.cond:
            self.conns.append(conn)
        counted = False
        try:
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    return
                if not counted and chunk.startswith(b"POST "):
                    counted = True
                    with self.cond:
                        self.started += 1
                        self.cond.notify_all()
        except OSError:
            pass

    def release(self):
        with self.cond:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
                c.close()
            except OSError:
                pass


class DownloadTarget:
    """Answers GET /dl with 200 and the same 10 MiB body, anything else with "ok"."""

    class Server(QuietHTTPServer):
        request_queue_size = 256  # the downloads all come at once

    def __init__(self):
        body = bytes(range(256)) * (DOWNLOAD // 256)
        self.body = body

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                reply = body if self.path == "/dl" else b"ok"
                try:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except OSError:
                    pass  # refused for the budget: the agent dropped the transfer

            def log_message(self, *a):
                pass

        self.server = self.Server.start(Handler)
        self.port = self.server.port


class Calm:
    """A small request on the calm tunnel every 100 ms until stopped; keeps
    the time each took to be answered."""

    def __init__(self, t):
        self.t = t
        self.latencies = []
        self.failures = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        i = 0
        while not self.stopped.is_set():
            rid = "calm-%d" % i
            sent = time.monotonic()
            self.t.request(rid, "GET", "/calm")
            (m, arrived), = self.t.wait_replies([rid]).values()
            if m.get("status_code") != 200:
                self.failures.append(m)
            self.latencies.append(arrived - sent)
            i += 1
            self.stopped.wait(0.1)

    def stop(self):
        self.stopped.set()
        self.thread.join(WAIT)
        return max(self.latencies), len(self.latencies)


def test_bodies_in_flight_stay_within_the_budget(fake_gateways, agent_on, agent_env):
    conns = queue.Queue()
    finished = threading.Event()

    def behaviour(conn, hello):
        conn.settimeout(None)
        conns.put((hello["subdomain"], conn))
        finished.wait(WAIT * 20)

    silent = SilentTarget()
    downloads = DownloadTarget()
    calm_target = TextTarget("calma")
    gateway = fake_gateways(behaviour)
    proc, listen = agent_on(gateway.address, [tunnel("flood", silent.port), tunnel("dl", downloads.port),
                                              tunnel("calm", calm_target.port)])
    pid = proc.popen.pid
    try:
        tunnels = {}
        for _ in range(3):
            sub, conn = conns.get(timeout=WAIT)
            tunnels[sub] = Tunnel(conn)
        # Warm up: every forwarding loop and its connection to its target exist.
        tunnels["dl"].request("warm", "GET", "/")
        tunnels["calm"].request("warm", "GET", "/")
        for sub in ("dl", "calm"):
            assert tunnels[sub].wait_replies(["warm"])["warm"][0]["status_code"] == 200
        sanitized = status_kib(pid, "VmSize") > 64 * 1024 * 1024
        idle = status_kib(pid, "VmRSS") * 1024

        def peak_from_here():
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # the peak resident memory (VmHWM) counts from here

        peak_from_here()
        calm = Calm(tunnels["calm"])

        # 100 uploads of 11 MiB to a target that never answers: those beyond
        # the budget are refused while the others still wait.
        flood = tunnels["flood"]
        upload = os.urandom(UPLOAD)
        ids = ["up-%d" % i for i in range(REQUESTS)]
        for rid in ids:
            flood.request(rid, "POST", "/up", upload)
        wait_until(lambda: silent.started + len(flood.replies) >= REQUESTS,
                   lambda: "every upload to reach the target or be refused (%d held, %d replies)"
                   % (silent.started, len(flood.replies)))
        with flood.cond:
            refused = dict(flood.replies)
        held = silent.started
        assert 0 < held < REQUESTS and held + len(refused) == REQUESTS, (held, len(refused))
        for rid, (m, _) in refused.items():
            assert m == {"type": "response", "request_id": rid, "error": BUSY}, m
        upload_peak = status_kib(pid, "VmHWM") * 1024

        # Released, the held uploads end with an error each, and their bodies go.
        silent.release()
        answered = flood.wait_replies(ids)
        assert all("error" in m and m["error"] != BUSY for rid, (m, _) in answered.items() if rid not in refused)
        wait_until(lambda: metric(listen, "vortlin_relay_bodies_in_flight_bytes") == 0,
                   "the uploads' bodies to be let go")

        # 100 downloads of 10 MiB at once: each answer is whole or refused.
        peak_from_here()
        dl = tunnels["dl"]
        dl_ids = ["dl-%d" % i for i in range(REQUESTS)]
        for rid in dl_ids:
            dl.request(rid, "GET", "/dl")
        got = dl.wait_replies(dl_ids)
        whole = [rid for rid, (m, _) in got.items() if m.get("status_code") == 200]
        busy = [rid for rid, (m, _) in got.items() if m.get("error") == BUSY]
        assert whole and busy and len(whole) + len(busy) == REQUESTS, (len(whole), len(busy))
        for rid in busy:
            assert got[rid][0] == {"type": "response", "request_id": rid, "error": BUSY}
        for rid in whole:
            assert base64.b64decode(got[rid][0]["body"]) == downloads.body, rid
        download_peak = status_kib(pid, "VmHWM") * 1024
        worst_calm, calm_count = calm.stop()
        assert not calm.failures, calm.failures[:3]

        refusals = metric(listen, "vortlin_relay_budget_refusals_total")
        assert refusals == len(refused) + len(busy)
        wait_until(lambda: metric(listen, "vortlin_relay_bodies_in_flight_bytes") == 0, "the answers to be let go")
        assert any("] request up-" in l and "failed: " + BUSY in l for l in proc.stdout_lines), proc.stdout_lines[-5:]

        print("\nbody budget: idle %.1f MiB; uploads: peak %.1f MiB, %d held, %d refused; "
              "downloads: peak %.1f MiB, %d whole, %d refused; calm tunnel: %d requests, slowest answered in %.3f s"
              % (idle / MIB, upload_peak / MIB, held, len(refused), download_peak / MIB, len(whole), len(busy),
                 calm_count, worst_calm))
        # A generous bound: the figure is reported above, and in tests/RELIABILITY.md.
        assert worst_calm < 5.0, worst_calm
        if sanitized:
            return  # a sanitizer's allocator keeps freed memory in quarantine: no figure to hold
        assert upload_peak < BUDGET + MARGIN, (upload_peak / MIB, idle / MIB)
        assert download_peak < BUDGET + MARGIN, (download_peak / MIB, idle / MIB)
        # Memory goes back once the loops are idle (2 s) and give their buffers back.
        wait_until(lambda: status_kib(pid, "VmRSS") * 1024 < idle + 16 * MIB,
                   lambda: "memory to return to its idle level (%.1f MiB idle, %.1f MiB now)"
                   % (idle / MIB, status_kib(pid, "VmRSS") / 1024))
    finally:
        finished.set()
        silent.release()
        silent.close()
        downloads.server.stop()
        calm_target.close()


def metric(listen, name):
    status, _, raw = api(listen, "GET", "/metrics")
    assert status == 200
    for line in raw.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError("no %s in /metrics" % name)

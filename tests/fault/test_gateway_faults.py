"""A gateway that misbehaves: each fault ends only that connection run (or is
carried), the agent reconnects after its pause, the process stays up and the
admin API answers throughout. Also: what a gateway sends can never smuggle a
method or header line to the local target."""

import os
import socket
import threading
import time

import pytest

from fault_support import PathEchoTarget, SocketServer, api, frame, read_frame, tunnel
from harness import WAIT, wait_until

# A frame every millisecond; the length of the flood is a parameter (the
# production promise is a minute; CI uses less, see tests/RELIABILITY.md).
FLOOD_SECONDS = float(os.environ.get("VORTLIN_FAULT_FLOOD_SECONDS", "10"))


def drain(conn):
    """Reads until the agent closes the connection."""
    conn.settimeout(WAIT * 4)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


class OnceThenIdle:
    """The first registered connection gets `fault`; later ones just stay open."""

    def __init__(self, fault):
        self.fault = fault
        self.first = threading.Lock()
        self.done = False

    def __call__(self, conn, hello):
        with self.first:
            mine = not self.done
            self.done = True
        if mine:
            self.fault(conn)
        drain(conn)


@pytest.mark.parametrize("name, payload, error", [
    ("garbage json", b"\x00\x00\x00\x08garbage!", None),
    ("text instead of frames", b"HTTP/1.1 400 Bad Request\r\n\r\n", "invalid frame size: 1213486160"),
    ("zero length", b"\x00\x00\x00\x00", "invalid frame size: 0"),
    ("4 GiB length", b"\xff\xff\xff\xff", "invalid frame size: 4294967295"),
    ("just over the limit", b"\x01\x00\x00\x01", "invalid frame size: 16777217"),
    ("half a frame then the end", b"\x00\x00\x00\x40{\"type\":\"req", "unexpected EOF"),
])
def test_a_bad_frame_ends_only_that_run(fake_gateways, agent_on, name, payload, error):
    def fault(conn):
        conn.sendall(payload)
        if error == "unexpected EOF":
            conn.shutdown(socket.SHUT_WR)

    gw = fake_gateways(OnceThenIdle(fault))
    agent, listen = agent_on(gw.address, [tunnel("app", 9)])
    gw.wait_registrations(1)
    # The run ends with the codec's error, the manager dials again after its pause.
    gw.wait_registrations(2, timeout=WAIT * 2)
    line = agent.wait_for_line(r"\[app\] connection ended: ")
    if error:
        assert line.endswith("connection ended: " + error)
    assert agent.popen.poll() is None
    status, value, _ = api(listen, "GET", "/api/config")
    assert status == 200 and value["tunnels"][0]["subdomain"] == "app"


def test_half_a_frame_then_silence_is_carried_without_holding_anything_up(fake_gateways, agent_on):
    release = threading.Event()
    conns = []

    def fault(conn):
        conn.sendall(b"\x00\x00\x01\x00{\"type\":\"request\",\"request_")
        conns.append(conn)
        release.wait(WAIT * 4)

    gw = fake_gateways(OnceThenIdle(fault))
    agent, listen = agent_on(gw.address, [tunnel("app", 9)])
    gw.wait_registrations(1)
    wait_until(lambda: conns, "the half frame to be sent")
    # The run waits for the rest of the frame; the agent goes on serving.
    for _ in range(20):
        status, value, _ = api(listen, "GET", "/api/status")
        assert status == 200
        assert value["tunnels"][0]["connected"] is True
    assert len(gw.registrations) == 1
    # When the gateway finally hangs up, that run ends and a new one starts.
    conns[0].shutdown(socket.SHUT_RDWR)
    release.set()
    gw.wait_registrations(2, timeout=WAIT * 2)
    agent.wait_for_line(r"\[app\] connection ended: unexpected EOF$")
    assert agent.popen.poll() is None


def test_a_frame_every_millisecond_is_carried_and_the_admin_api_keeps_answering(fake_gateways, agent_on):
    target = PathEchoTarget(b"pong ")
    sent_requests = []
    sent_frames = [0]
    responses = {}
    flood_done = threading.Event()
    lock = threading.Lock()

    def flood(conn, hello):
        def reader():
            try:
                while True:
                    m = read_frame(conn)
                    with lock:
                        responses[m.get("request_id")] = m
            except (OSError, EOFError, ValueError):
                pass

        threading.Thread(target=reader, daemon=True).start()
        try:
            send_flood(conn)
        finally:
            flood_done.set()
        # Keep the connection until every answer is in (or the test gives up).
        deadline = time.monotonic() + WAIT * 4
        while time.monotonic() < deadline:
            with lock:
                if len(responses) >= len(sent_requests):
                    break
            time.sleep(0.05)

    def send_flood(conn):
        # Every tenth frame is a request to the local target; the others are
        # frames of a type the agent does not act on.
        next_at = time.monotonic()
        end = next_at + FLOOD_SECONDS
        i = 0
        while time.monotonic() < end:
            if i % 10 == 0:
                rid = "flood-%d" % i
                conn.sendall(frame({"type": "request", "request_id": rid, "method": "GET", "path": "/f/%d" % i}))
                sent_requests.append(rid)
            else:
                conn.sendall(frame({"type": "ping", "request_id": "p-%d" % i}))
            i += 1
            sent_frames[0] = i
            next_at += 0.001
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    gw = fake_gateways(flood)
    try:
        agent, listen = agent_on(gw.address, [tunnel("app", target.port)])
        gw.wait_registrations(1)
        answered = 0
        give_up = time.monotonic() + FLOOD_SECONDS + WAIT * 4
        while not flood_done.is_set() and time.monotonic() < give_up:
            status, value, _ = api(listen, "GET", "/api/status")
            assert status == 200 and value["tunnels"][0]["subdomain"] == "app"
            answered += 1
        assert flood_done.is_set() and answered > 0
        assert not gw.errors, gw.errors
        wait_until(lambda: len(responses) >= len(sent_requests), "every flooded request to be answered",
                   timeout=WAIT * 4)
        with lock:
            for rid in sent_requests:
                m = responses[rid]
                assert m["type"] == "response" and m.get("status_code") == 200, m
        assert target.count >= len(sent_requests)
        print("\nflood: %d frames in %.0f s, %d requests answered, %d status reads meanwhile"
              % (sent_frames[0], FLOOD_SECONDS, len(sent_requests), answered))
        assert len(gw.registrations) == 1, "the flood ended the connection run"
        assert agent.popen.poll() is None
    finally:
        target.close()


class RawTarget(SocketServer):
    """A local target that records the raw bytes of every connection and
    answers each request with an empty 200."""

    def __init__(self):
        self.received = []
        self.lock = threading.Lock()
        self._listen()

    def _serve(self, c):
        c.settimeout(WAIT)
        data = b""
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                with self.lock:
                    self.received.append(chunk)
                data += chunk
                while b"\r\n\r\n" in data:
                    head, data = data.split(b"\r\n\r\n", 1)
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
        finally:
            c.close()

    def all_bytes(self):
        with self.lock:
            return b"".join(self.received)


INJECTIONS = [
    # request fields -> what must never reach the target: an injected header
    # line or request line (an injected text percent-encoded inside the path
    # is harmless and may arrive)
    ({"method": "GET / HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET", "path": "/m1"}, b"\r\nX-Evil"),
    ({"method": "GET\r\nX-Evil: 2", "path": "/m2"}, b"\r\nX-Evil"),
    ({"method": "DELETE /other", "path": "/m3"}, b"DELETE"),
    ({"method": "GET", "path": "/h1", "headers": {"X-Ok": ["fine\r\nX-Evil: 3"]}}, b"\r\nX-Evil"),
    ({"method": "GET", "path": "/h2", "headers": {"X-Ok": ["fine\nX-Evil: 4"]}}, b"\r\nX-Evil"),
    ({"method": "GET", "path": "/h3", "headers": {"X-Evil: 5\r\nX-Ok": ["v"]}}, b"\r\nX-Evil"),
    ({"method": "GET", "path": "/h4", "headers": {"X-Ok": ["a\x00X-Evil: 6"]}}, b"\r\nX-Evil"),
    ({"method": "GET", "path": "/h5", "headers": {"Bad Name": ["v"]}}, b"\r\nBad Name"),
    ({"method": "GET", "path": "/p1 HTTP/1.1\r\nX-Evil: 7\r\n\r\n"}, b"\r\nX-Evil"),
    ({"method": "GET", "path": "/p2\r\nX-Evil: 8"}, b"\r\nX-Evil"),
]


def test_method_header_and_path_injection_never_reach_the_local_target(fake_gateways, agent_on):
    target = RawTarget()
    replies = {}
    done = threading.Event()

    def inject(conn, hello):
        for i, (fields, _) in enumerate(INJECTIONS):
            conn.sendall(frame(dict(fields, type="request", request_id="inj-%d" % i)))
        # One honest request last, to show that the connection still works.
        conn.sendall(frame({"type": "request", "request_id": "honest", "method": "GET", "path": "/honest",
                            "headers": {"X-Ok": ["yes"]}}))
        conn.settimeout(WAIT * 2)
        while len(replies) < len(INJECTIONS) + 1:
            m = read_frame(conn)
            replies[m["request_id"]] = m
        done.set()

    gw = fake_gateways(inject)
    try:
        agent, listen = agent_on(gw.address, [tunnel("app", target.port)])
        gw.wait_registrations(1)
        wait_until(done.is_set, lambda: "a reply to every request (got %r; target saw %r; gateway %r)"
                   % (replies, target.all_bytes(), gw.errors), timeout=WAIT * 2)
        seen = target.all_bytes()
        assert b"/honest" in seen and b"X-Ok: yes" in seen
        for i, (fields, marker) in enumerate(INJECTIONS):
            reply = replies["inj-%d" % i]
            assert reply["type"] == "response"
            assert marker not in seen, (fields, seen)
            # Either refused before sending, or sent with the line breaks encoded.
            if reply.get("error"):
                assert not reply.get("status_code")
        # Only the honest request and encoded paths may have reached the target.
        request_lines = [l for l in seen.split(b"\r\n") if b" HTTP/1.1" in l]
        for line in request_lines:
            method, rest = line.split(b" ", 1)
            assert method in (b"GET", b"HEAD"), line
            assert rest.count(b" ") == 1, line
        assert agent.popen.poll() is None
    finally:
        target.close()

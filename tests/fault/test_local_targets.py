"""Local targets that refuse, hang, reset in the middle of a body, or answer
100 MiB: each request gets its error (an answer beyond the cap is one), and requests to
other targets (and the admin API) go on meanwhile."""

import http.client
import re
import socket
import threading
import time

import pytest

from fault_support import AGENT_ID, TOKEN, SocketServer, api, tunnel
from harness import WAIT, free_port, wait_until

FORWARD_LIMIT = 55.0


class Target(SocketServer):
    """One listening socket; the first request line's path picks the
    behaviour: /hang never answers, /reset sends half a body then a reset,
    /big answers 100 MiB, anything else a short 200."""

    def __init__(self):
        self.hanging = []
        self.stop = threading.Event()
        self._listen()

    def _serve(self, c):
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = c.recv(65536)
                if not chunk:
                    return
                data += chunk
            path = data.split(b" ", 2)[1]
            if path.startswith(b"/hang"):
                self.hanging.append(c)
                self.stop.wait(FORWARD_LIMIT * 3)
            elif path.startswith(b"/reset"):
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 5000)
                time.sleep(0.2)
                # SO_LINGER 0: close with a reset instead of an orderly end.
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            elif path.startswith(b"/big"):
                total = 100 * 1024 * 1024
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          b"Content-Length: %d\r\n\r\n" % total)
                block = bytes(range(256)) * 4096  # 1 MiB
                try:
                    for _ in range(total // len(block)):
                        c.sendall(block)
                except OSError:
                    pass  # the agent may stop reading after its cap
            else:
                body = b"ok " + path
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.stop.set()
        super().close()


@pytest.fixture
def setup(start_process, devgateway_path, agent_on, tmp_path):
    target = Target()
    tokens = tmp_path / "tokens.txt"
    tokens.write_text("%s %s\n" % (AGENT_ID, TOKEN))
    gw = start_process([devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0", "-tokens", tokens,
                        "-response-timeout", str(FORWARD_LIMIT * 2)])
    m = re.search(r"agents=(\S+) public=(\S+)", gw.wait_for_line(r"^listening agents="))
    agents, public = m.group(1), m.group(2)
    refused = free_port()  # nothing listens here
    agent, listen = agent_on(agents, [tunnel("app", target.port), tunnel("gone", refused)], tls=False)
    for sub in ("app", "gone"):
        gw.wait_for_line(r"agent %s registered %s\b" % (AGENT_ID, sub), stream="stderr", timeout=WAIT * 2)
    yield target, public, agent, listen
    target.close()


def public_request(public, sub, path, timeout=WAIT):
    host, port = public.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        c.request("GET", path, headers={"Host": "%s.localhost:%s" % (sub, port)})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def test_each_faulty_target_gets_its_own_outcome_and_others_go_on(setup):
    target, public, agent, listen = setup
    results = {}

    def hang():
        started = time.monotonic()
        results["hang"] = public_request(public, "app", "/hang", timeout=FORWARD_LIMIT * 3) + (
            time.monotonic() - started,)

    hanging = threading.Thread(target=hang)
    hanging.start()
    wait_until(lambda: target.hanging, "the hanging request to reach its target")

    # While one request hangs, the others each get their own outcome.
    status, body = public_request(public, "gone", "/x")
    assert status == 502 and b"127.0.0.1:" in body, body
    status, body = public_request(public, "app", "/reset")
    assert status == 502, (status, body[:200])
    # Beyond the cap the caller learns why, and never gets a cut answer as a success.
    status, body = public_request(public, "app", "/big", timeout=WAIT * 4)
    assert status == 502, (status, body[:200])
    assert body.endswith(b'/big": response body exceeds 10 MiB\n'), body[:300]
    for i in range(5):
        assert public_request(public, "app", "/fine/%d" % i) == (200, b"ok /fine/%d" % i)
    status, value, _ = api(listen, "GET", "/api/status")
    assert status == 200 and {t["subdomain"] for t in value["tunnels"]} == {"app", "gone"}
    assert hanging.is_alive(), "the hanging request ended before its time limit"

    # The hanging request ends with the forwarding time limit's error.
    hanging.join(FORWARD_LIMIT * 3)
    assert not hanging.is_alive()
    status, body, took = results["hang"]
    assert status == 502, body
    assert took >= FORWARD_LIMIT - 1, took
    assert agent.popen.poll() is None

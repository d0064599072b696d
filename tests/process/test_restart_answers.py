"""Restarts of the tunnels while public callers wait for their answers: the
development gateway over TLS 1.3, the real agent with two tunnels "a" and
"b", and a local target that takes 100 ms to answer (2 s for /slow), all on
loopback. A restart (a configuration change, "reconnect") stops taking
requests at once but writes the answers of those in flight within its pause;
what takes longer ends with the connection, as before."""

import http.client
import http.server
import re
import threading
import time

import pytest

from end_to_end_setup import AGENT_ID, TOKEN, Setup, api
from harness import WAIT, AdminAddress, free_port, wait_until, write_config


class SlowTarget:
    """Answers every request after 100 ms (2 s for /slow) with 201 for a POST,
    200 otherwise, and "METHOD path body"; counts the requests that arrived."""

    def __init__(self):
        self.arrived = 0
        self.cond = threading.Condition()
        target = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with target.cond:
                    target.arrived += 1
                    target.cond.notify_all()
                time.sleep(2.0 if self.path == "/slow" else 0.1)
                reply = b"%s %s %s" % (self.command.encode(), self.path.encode(), body)
                try:
                    self.send_response(201 if self.command == "POST" else 200)
                    self.send_header("Content-Length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except OSError:
                    pass

            do_GET = do_POST = answer

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_arrived(self, n):
        deadline = time.monotonic() + WAIT
        with self.cond:
            while self.arrived < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail("only %d of %d requests reached the target" % (self.arrived, n))
                self.cond.wait(left)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def public(public_address, sub, method, path, body=None):
    """(status, body) of a public caller's request to tunnel `sub`."""
    host, port = public_address.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        c.request(method, path, body=body, headers={"Host": "%s.localhost:%s" % (sub, port)})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


@pytest.fixture
def two_tunnels(start_process, start_agent, devgateway_path, pki, config_path, base_env, tmp_path):
    """Gateway, agent and the slow target, both tunnels serving; returns
    (Setup, admin address, target, agent Proc)."""
    s = Setup(start_process, devgateway_path, pki, tmp_path)
    s.start_gateway()
    target = SlowTarget()
    port = free_port()
    listen = AdminAddress("127.0.0.1:%d" % port, config_path)
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server=s.agents, server_name="localhost",
                 tls=True, admin_listen=listen,
                 tunnels=[{"name": name, "subdomain": sub, "local_host": "127.0.0.1", "local_port": target.port,
                           "enabled": True} for name, sub in (("A", "a"), ("B", "b"))])
    env = dict(base_env, SSL_CERT_FILE=str(pki / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)
    agent = start_agent("-config", config_path, env=env)
    agent.wait_for_port(port)
    wait_until(lambda: both_serve(s), "both tunnels to serve")
    yield s, listen, target, agent
    target.close()


def both_serve(s):
    return all(public(s.public, sub, "GET", "/up")[0] == 200 for sub in ("a", "b"))


def registrations(s, sub):
    return len([l for l in s.gateway.stderr_lines if re.search(r"agent %s registered %s\b" % (AGENT_ID, sub), l)])


def rename_b(listen):
    status, cfg = api(listen, "GET", "/api/config")
    assert status == 200
    cfg["tunnels"][1]["name"] = "B renombrado"
    return api(listen, "POST", "/api/config", cfg)


def reconnect(listen):
    return api(listen, "POST", "/api/reconnect")


@pytest.mark.parametrize("restart", [rename_b, reconnect], ids=["tunnel b renamed", "reconnect"])
def test_requests_in_flight_get_the_targets_answers_across_a_restart(two_tunnels, restart):
    s, listen, target, agent = two_tunnels
    calls = [("GET", "/get-%d" % i, None) for i in range(3)] + [("POST", "/post-%d" % i, b"nuevo %d" % i)
                                                                for i in range(3)]
    calls.append(("GET", "/slow", None))
    results = [None] * len(calls)

    def call(i):
        method, path, body = calls[i]
        results[i] = public(s.public, "a", method, path, body)

    before = target.arrived
    registered = {sub: registrations(s, sub) for sub in ("a", "b")}
    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    target.wait_arrived(before + len(calls))
    assert restart(listen) == (200, {"ok": True})
    for t in threads:
        t.join(WAIT)

    for (method, path, body), (status, reply) in zip(calls[:-1], results[:-1]):
        assert status == (201 if method == "POST" else 200), (method, path, reply)
        assert reply == b"%s %s %s" % (method.encode(), path.encode(), body or b"")
    assert results[-1] == (502, b"tunnel connection lost\n")

    # The restart happened (both tunnels registered again), and the next
    # generation serves as before.
    wait_until(lambda: all(registrations(s, sub) > registered[sub] for sub in ("a", "b")),
               "both tunnels to register again")
    wait_until(lambda: both_serve(s), "both tunnels to serve after the restart")
    assert public(s.public, "a", "POST", "/after", b"otra vez") == (201, b"POST /after otra vez")
    assert agent.popen.poll() is None

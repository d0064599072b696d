"""End to end: a public caller, the development gateway over TLS 1.3, the real
agent executable and a local HTTP service, all on loopback.

The gateway's certificate comes from a private CA made here with the openssl
command; the agent trusts it only through SSL_CERT_FILE.
"""

import http.client
import http.server
import json
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from harness import WAIT, free_port, wait_until, write_config

TOKEN = "e2e-token-5b1f0c"
AGENT_ID = "e2e-agent"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A private CA and a gateway certificate for localhost and 127.0.0.1."""
    d = tmp_path_factory.mktemp("pki")

    def openssl(*args):
        subprocess.run(["openssl", *[str(a) for a in args]], check=True, capture_output=True, timeout=WAIT)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=E2E test CA", "-keyout", d / "ca.key", "-out", d / "ca.pem")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=localhost", "-keyout", d / "gateway.key", "-out", d / "gateway.csr")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", d / "gateway.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", d / "ext.cnf", "-out", d / "gateway.pem")
    return d


class LocalService:
    """A threaded HTTP service that records what it receives and answers with
    a status, headers and body that the test can recognise."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with service.lock:
                    service.seen.append({"method": self.command, "path": self.path,
                                         "host": self.headers.get("Host"),
                                         "x-probe": self.headers.get("X-Probe"), "body": body})
                if self.path.startswith("/missing"):
                    reply, status = b"nada por aqui", 404
                else:
                    reply = json.dumps({"method": self.command, "path": self.path,
                                        "body": body.decode("utf-8", "replace")}).encode()
                    status = 201 if self.command == "POST" else 200
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("X-Served-By", "local-service")
                self.send_header("Set-Cookie", "a=1")
                self.send_header("Set-Cookie", "b=2")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = do_PUT = do_DELETE = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def requests(self):
        with self.lock:
            return list(self.seen)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def local_service():
    s = LocalService()
    yield s
    s.close()


class Setup:
    """Gateway, agent and local service wired together; the gateway can be
    killed and started again on the same ports."""

    def __init__(self, start_process, devgateway_path, pki, tmp_path):
        self.start_process = start_process
        self.devgateway_path = devgateway_path
        self.pki = pki
        self.tokens = tmp_path / "tokens.txt"
        self.tokens.write_text("%s %s\n" % (AGENT_ID, TOKEN))
        self.gateway = None
        self.agents = "127.0.0.1:0"
        self.public = "127.0.0.1:0"

    def start_gateway(self):
        self.gateway = self.start_process([
            self.devgateway_path, "-agents", self.agents, "-public", self.public, "-tokens", self.tokens,
            "-cert", self.pki / "gateway.pem", "-key", self.pki / "gateway.key", "-response-timeout", "60"])
        line = self.gateway.wait_for_line(r"^listening agents=\S+ public=\S+ tls=on")
        m = re.search(r"agents=(\S+) public=(\S+)", line)
        # Later restarts reuse the ports picked by the system the first time.
        self.agents, self.public = m.group(1), m.group(2)
        return self.gateway

    def registrations(self):
        return [l for l in self.gateway.stderr_lines if re.search(r"agent %s registered app\b" % AGENT_ID, l)]


def api(listen, method, path):
    host, port = listen.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        c.request(method, path, headers={"Content-Length": "0"} if method == "POST" else {})
        r = c.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        c.close()


def public_request(public, method, path, body=None, headers=None):
    host, port = public.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        h = {"Host": "app.localhost:%s" % port}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        return r.status, r.headers, r.read()
    finally:
        c.close()


def tunnel_status(listen):
    status, doc = api(listen, "GET", "/api/status")
    assert status == 200
    return {t["subdomain"]: t for t in doc["tunnels"] or []}["app"]


def write_app_config(config_path, s, local_service):
    """Writes a configuration with one tunnel "app" to the local service,
    connecting to the gateway of `s` over TLS; returns the admin port."""
    port = free_port()
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server=s.agents, server_name="localhost",
                 tls=True, admin_listen="127.0.0.1:%d" % port,
                 tunnels=[{"name": "App", "subdomain": "app", "local_host": "127.0.0.1",
                           "local_port": local_service.port, "enabled": True}])
    return port


@pytest.fixture
def system(start_process, start_agent, devgateway_path, pki, local_service, config_path, base_env, tmp_path):
    """A running gateway and agent with one tunnel "app" to the local service;
    returns (Setup, agent Proc, admin address)."""
    s = Setup(start_process, devgateway_path, pki, tmp_path)
    s.start_gateway()
    port = write_app_config(config_path, s, local_service)
    listen = "127.0.0.1:%d" % port
    env = dict(base_env, SSL_CERT_FILE=str(pki / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)
    agent = start_agent("-config", config_path, env=env)
    agent.wait_for_port(port)
    s.gateway.wait_for_line(r"agent %s registered app\b" % AGENT_ID, stream="stderr")
    wait_until(lambda: tunnel_status(listen)["connected"], "the tunnel to show as connected")
    return s, agent, listen


def test_gateway_speaks_only_tls13_with_the_private_ca(system, pki):
    s, _, _ = system
    host, port = s.agents.split(":")
    ctx = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    with ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=WAIT),
                         server_hostname="localhost") as tls:
        assert tls.version() == "TLSv1.3"
    old = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    old.maximum_version = ssl.TLSVersion.TLSv1_2
    with pytest.raises(ssl.SSLError):
        with old.wrap_socket(socket.create_connection((host, int(port)), timeout=WAIT),
                             server_hostname="localhost"):
            pass


def test_public_requests_reach_the_local_service_and_its_answers_come_back(system, local_service):
    s, agent, _ = system
    cases = [
        # method, public path, body, expected status, path the service sees
        ("GET", "/hola?x=1&y=dos", None, 200, "/hola?x=1&y=dos"),
        ("POST", "/api/items", b'{"nombre":"caf\xc3\xa9"}', 201, "/api/items"),
        # The gateway relays the decoded path; the agent encodes it again.
        ("PUT", "/a%20b/c", bytes(range(256)) * 40, 200, "/a%20b/c"),
        ("GET", "/missing", None, 404, "/missing"),
    ]
    for i, (method, path, body, want, local_path) in enumerate(cases):
        probe = "e2e-%d" % i
        status, headers, reply = public_request(s.public, method, path, body, {"X-Probe": probe})
        assert status == want, (method, path, reply)
        assert headers["X-Served-By"] == "local-service"
        assert headers.get_all("Set-Cookie") == ["a=1", "b=2"]
        # The agent's health probes reach the service too; they carry no X-Probe.
        [seen] = [r for r in local_service.requests() if r["x-probe"] == probe]
        assert seen["method"] == method and seen["path"] == local_path
        assert seen["body"] == (body or b"")
        # The target sees its own address as Host, not the public name.
        assert seen["host"] == "127.0.0.1:%d" % local_service.port
        if want == 404:
            assert reply == b"nada por aqui"
        else:
            doc = json.loads(reply)
            assert (doc["method"], doc["path"]) == (method, local_path)
            assert doc["body"] == (body or b"").decode("utf-8", "replace")
    assert len([r for r in local_service.requests() if r["x-probe"]]) == len(cases)
    assert agent.popen.poll() is None


def test_a_stopped_local_service_gives_the_caller_a_502_with_the_error(system, local_service):
    s, _, _ = system
    local_service.close()
    status, _, reply = public_request(s.public, "GET", "/x")
    assert status == 502
    assert b"127.0.0.1:%d" % local_service.port in reply


def test_reconnect_replaces_the_connection(system):
    s, _, listen = system
    assert len(s.registrations()) == 1
    first = tunnel_status(listen)["connected_at"]
    assert api(listen, "POST", "/api/reconnect") == (200, {"ok": True})
    s.gateway.wait_for_line(r"agent %s \(app\) disconnected" % AGENT_ID, stream="stderr")
    wait_until(lambda: len(s.registrations()) == 2, "a second registration")
    wait_until(lambda: tunnel_status(listen).get("connected_at") not in (None, first),
               "a new connected_at")
    status, _, _ = public_request(s.public, "GET", "/after-reconnect")
    assert status == 200


def test_a_restarted_gateway_is_rejoined_after_the_pause(system):
    s, agent, listen = system
    killed_at = time.monotonic()
    s.gateway.signal(signal.SIGKILL)
    s.gateway.wait_exit()
    wait_until(lambda: not tunnel_status(listen)["connected"], "the tunnel to show as disconnected")
    assert tunnel_status(listen).get("last_error")
    agent.wait_for_line(r"\[app\] connection ended: ")

    s.start_gateway()
    back_at = time.monotonic()
    s.gateway.wait_for_line(r"agent %s registered app\b" % AGENT_ID, stream="stderr", timeout=60)
    registered_at = time.monotonic()
    # The manager waits a fixed 3 s after the lost connection before dialling
    # again (a failed dial while the gateway was down also counts as a run).
    assert registered_at - killed_at >= 2.5, "reconnected without the pause"
    assert registered_at - back_at <= 15.0, "no reconnection soon after the gateway came back"
    wait_until(lambda: tunnel_status(listen)["connected"], "the tunnel to show as connected again")
    status, _, reply = public_request(s.public, "GET", "/again")
    assert status == 200 and json.loads(reply)["path"] == "/again"


def test_the_agent_trusts_the_gateway_only_through_the_given_ca(
        start_process, start_agent, devgateway_path, pki, local_service, config_path, base_env, tmp_path):
    s = Setup(start_process, devgateway_path, pki, tmp_path)
    s.start_gateway()
    port = write_app_config(config_path, s, local_service)
    listen = "127.0.0.1:%d" % port
    env = dict(base_env)
    env.pop("SSL_CERT_FILE", None)
    env.pop("SSL_CERT_DIR", None)
    agent = start_agent("-config", config_path, env=env)
    agent.wait_for_port(port)
    wait_until(lambda: "certificate verify failed" in tunnel_status(listen).get("last_error", ""),
               "a certificate verification error")
    assert not s.registrations()

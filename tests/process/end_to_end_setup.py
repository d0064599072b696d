"""The end-to-end setup the process tests share: the development gateway over
TLS 1.3 with the private CA's certificate (the `pki` fixture), the real agent
trusting that CA only, and a local HTTP service, all on loopback. The fixtures
that build it (local_service, system) are in conftest.py beside this file.

  TOKEN, AGENT_ID      the identity the agent registers with
  LocalService         a local HTTP service that records what it receives
  Setup                gateway and agent wired together; the gateway restarts on its ports
  api, tunnel_status   admin API requests
  public_request       a request from a public caller through the gateway
  write_app_config     a configuration with one tunnel "app" to the local service
"""

import http.client
import http.server
import json
import re
import threading

from harness import WAIT, admin_headers, free_port, write_config

TOKEN = "e2e-token-5b1f0c"
AGENT_ID = "e2e-agent"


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
            "-cert", self.pki / "good.pem", "-key", self.pki / "gateway.key", "-response-timeout", "60"])
        line = self.gateway.wait_for_line(r"^listening agents=\S+ public=\S+ tls=on")
        m = re.search(r"agents=(\S+) public=(\S+)", line)
        # Later restarts reuse the ports picked by the system the first time.
        self.agents, self.public = m.group(1), m.group(2)
        return self.gateway

    def registrations(self):
        return [l for l in self.gateway.stderr_lines if re.search(r"agent %s registered app\b" % AGENT_ID, l)]


def api(listen, method, path, value=None):
    """(status, parsed reply) of an admin API request, with `value` as its
    JSON body when given."""
    host, port = listen.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        if value is not None:
            body = json.dumps(value).encode()
            c.request(method, path, body=body, headers=admin_headers(listen, {"Content-Type": "application/json"}))
        else:
            c.request(method, path, headers=admin_headers(listen, {"Content-Length": "0"} if method == "POST" else {}))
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

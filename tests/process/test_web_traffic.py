"""Web traffic as browsers, curl and ordinary servers produce it, through the
development gateway (TLS 1.3) and the real agent. Every case is sent twice:
to the local target directly and through the tunnel's public address, and
the two outcomes are compared. The targets are Python's http.server (files,
raw answers written by hand) and nginx.
"""

import hashlib
import http.client
import os
import re
import socket
import subprocess
import threading
import http.server
from urllib.parse import urljoin

import pytest

from harness import WAIT, free_port, wait_until, write_config
from end_to_end_setup import AGENT_ID, TOKEN, Setup, tunnel_status

MIB = 1024 * 1024
FRAME_LIMIT = 16 * MIB

# Answers a library server would not write: a chunked body with a trailer,
# and an obsolete folded header line.
CHUNKED = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
           b"6\r\nhello \r\n5\r\nworld\r\n0\r\nX-Sum: 42\r\n\r\n")
FOLDED = (b"HTTP/1.1 200 OK\r\nX-Folded: first\r\n   second\r\n\tthird\r\nContent-Type: text/plain\r\n"
          b"Content-Length: 2\r\nConnection: close\r\n\r\nok")


class WebTarget:
    """Python's file server over a small site, plus a few routes:
    /echo... answers with the request target exactly as it arrived, /size/N
    with N bytes, /chunked and /folded with the raw answers above, POST
    /login with a redirect to its own absolute origin (as frameworks write
    them from Host), PUT /upload with the length and SHA-256 of the body."""

    def __init__(self, site):
        target = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(site), **kwargs)

            def _send(self, status, body, ctype="application/octet-stream", extra=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                for name, value in extra:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                raw = self.path.encode("latin-1")  # the request line's bytes
                if raw.startswith(b"/echo"):
                    return self._send(200, raw)
                if raw.startswith(b"/size/"):
                    return self._send(200, target.blob[:int(raw[6:])])
                if raw in (b"/chunked", b"/folded"):
                    self.close_connection = True
                    self.wfile.write(CHUNKED if raw == b"/chunked" else FOLDED)
                    return None
                return super().do_GET()

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/login":
                    return self._send(303, b"", extra=[("Location", "http://%s/home" % self.headers["Host"])])
                return self._send(404, b"")

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                return self._send(200, b"%d %s" % (len(body), hashlib.sha256(body).hexdigest().encode()))

            def log_message(self, *args):
                pass

        self.blob = os.urandom(11 * MIB)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def make_site(root):
    root.mkdir()
    (root / "caf\u00e9.txt").write_text("caf\u00e9 con leche\n", encoding="utf-8")
    (root / "a b.txt").write_text("con espacio\n")
    (root / "docs").mkdir()
    (root / "docs" / "index.html").write_text("<!doctype html><title>docs</title><p>documentos</p>\n")
    return root


def start_nginx(start_process, site, tmp_path):
    """nginx serving `site` on a free loopback port; returns the port."""
    port = free_port()
    d = tmp_path / "nginx"
    (d / "tmp").mkdir(parents=True)
    # One process, running as the test's user (who can read the site): the
    # test's clean-up kills the process it started, and a worker of a killed
    # master would live on.
    (d / "nginx.conf").write_text("""master_process off;
pid %s/nginx.pid;
error_log stderr;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;
  uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;
  types { text/html html; text/plain txt; }
  server { listen 127.0.0.1:%d; root %s; }
}
""" % (d, d, d, d, d, d, port, site))
    proc = start_process(["/usr/sbin/nginx", "-p", d, "-c", d / "nginx.conf", "-e", "stderr", "-g", "daemon off;"])
    proc.wait_for_port(port)
    return port


def exchange(address, host, method, target, body=b"", headers=()):
    """One request with the exact bytes of `target` on its request line;
    returns (status, headers, body)."""
    h, p = address.rsplit(":", 1)
    with socket.create_connection((h, int(p)), timeout=WAIT) as sock:
        head = [method.encode() + b" " + target + b" HTTP/1.1", b"Host: " + host.encode(), b"Connection: close"]
        head += [("%s: %s" % kv).encode() for kv in headers]
        if body or method in ("POST", "PUT"):
            head.append(b"Content-Length: %d" % len(body))
        sock.sendall(b"\r\n".join(head) + b"\r\n\r\n" + body)
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        return resp.status, resp.headers, resp.read()


class Traffic:
    """The running system: target, nginx, gateway and agent; `direct` and
    `tunnel` send one request each way."""

    def __init__(self, setup, target, nginx_port):
        self.setup = setup
        self.target = target
        self.nginx_port = nginx_port
        self.public = setup.public

    def direct(self, method, path, body=b"", headers=(), port=None):
        port = port or self.target.port
        return exchange("127.0.0.1:%d" % port, "127.0.0.1:%d" % port, method, path, body, headers)

    def tunnel(self, method, path, body=b"", headers=(), sub="app"):
        return exchange(self.public, "%s.localhost:%s" % (sub, self.public.rsplit(":", 1)[1]),
                        method, path, body, headers)


@pytest.fixture
def traffic(start_process, start_agent, devgateway_path, pki, config_path, base_env, tmp_path):
    target = WebTarget(make_site(tmp_path / "site"))
    nginx_port = start_nginx(start_process, tmp_path / "site", tmp_path)
    s = Setup(start_process, devgateway_path, pki, tmp_path)
    s.start_gateway()
    admin = free_port()
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server=s.agents, server_name="localhost",
                 tls=True, admin_listen="127.0.0.1:%d" % admin,
                 tunnels=[{"name": "App", "subdomain": "app", "local_host": "127.0.0.1",
                           "local_port": target.port, "enabled": True},
                          {"name": "Web", "subdomain": "web",
                           "local_host": "http://127.0.0.1:%d#inicio" % nginx_port,
                           "local_port": 0, "enabled": True}])
    env = dict(base_env, SSL_CERT_FILE=str(pki / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)
    agent = start_agent("-config", config_path, env=env)
    agent.wait_for_port(admin)
    for sub in ("app", "web"):
        s.gateway.wait_for_line(r"agent %s registered %s\b" % (AGENT_ID, sub), stream="stderr")
    wait_until(lambda: tunnel_status("127.0.0.1:%d" % admin)["connected"], "the tunnel to show as connected")
    yield Traffic(s, target, nginx_port)
    target.close()


QUERIES = [b"fields=a|b", b"filter[name]=x", b'f={"k":1}', b"q=^", b"a\\b", b'q="x"', b"t=<b>&u=>",
           b"q=caf\xc3\xa9", b"p=%", b"p=%zz", b"x=%41&y=%2F&z=%c3%a9", b"q=a?b/c", b"tick=`", b"plus=a+b",
           b"k"]


def test_queries_reach_the_target_byte_for_byte(traffic):
    for q in QUERIES:
        target = b"/echo?" + q
        direct = traffic.direct("GET", target)
        tunnel = traffic.tunnel("GET", target)
        assert direct[0] == 200 and direct[2] == target, (q, direct)
        assert (tunnel[0], tunnel[2]) == (direct[0], direct[2]), q


def test_encoded_and_non_ascii_paths_reach_the_same_files(traffic):
    for path in [b"/caf%C3%A9.txt", b"/a%20b.txt", b"/", b"/docs/", b"/no%20such.txt"]:
        direct = traffic.direct("GET", path)
        tunnel = traffic.tunnel("GET", path)
        assert (tunnel[0], tunnel[2]) == (direct[0], direct[2]), path
        assert direct[0] == (404 if b"no" in path else 200), path
    # The directory listing's own links lead to the files through the tunnel too.
    status, _, listing = traffic.tunnel("GET", b"/")
    links = re.findall(rb'href="([^"]+\.txt)"', listing)
    assert sorted(links) == [b"a%20b.txt", b"caf%C3%A9.txt"]
    for link in links:
        assert traffic.tunnel("GET", b"/" + link)[:3:2] == traffic.direct("GET", b"/" + link)[:3:2]


def test_an_answer_over_ten_mebibytes_is_an_error_never_a_short_success(traffic):
    for size in (10 * MIB, 10 * MIB + 1, 11 * MIB):
        path = b"/size/%d" % size
        direct = traffic.direct("GET", path)
        assert direct[0] == 200 and len(direct[2]) == size
        status, _, body = traffic.tunnel("GET", path)
        if size <= 10 * MIB:
            assert (status, body) == (200, direct[2])
        else:
            assert status == 502, (size, status, len(body))
            assert body.endswith(b": response body exceeds 10 MiB\n"), body[:300]


def test_redirects_to_the_local_origin_keep_the_caller_on_the_public_address(traffic, tmp_path):
    # A form posting to a server that redirects to its own absolute origin.
    direct = traffic.direct("POST", b"/login", b"user=ana")
    tunnel = traffic.tunnel("POST", b"/login", b"user=ana")
    direct_base = "http://127.0.0.1:%d/" % traffic.target.port
    public_base = "http://app.localhost:%s/" % traffic.public.rsplit(":", 1)[1]
    assert direct[0] == tunnel[0] == 303
    assert urljoin(direct_base, direct[1]["Location"]) == direct_base + "home"
    assert urljoin(public_base, tunnel[1]["Location"]) == public_base + "home"

    # nginx's trailing-slash redirect, followed by curl; the tunnel "web" has
    # a fragment in its target, which is never sent.
    def curl(url, *extra):
        out = tmp_path / "curl-body"
        r = subprocess.run(["curl", "-sS", "-L", "--max-redirs", "3", "-o", out, "-w", "%{http_code} %{url_effective}",
                            *extra, url], capture_output=True, text=True, timeout=WAIT)
        assert r.returncode == 0, r.stderr
        code, effective = r.stdout.split(" ", 1)
        return int(code), effective, out.read_bytes()

    public_port = traffic.public.rsplit(":", 1)[1]
    code, effective, body = curl("http://127.0.0.1:%d/docs" % traffic.nginx_port)
    assert (code, effective) == (200, "http://127.0.0.1:%d/docs/" % traffic.nginx_port)
    via = curl("http://web.localhost:%s/docs" % public_port, "--resolve", "web.localhost:%s:127.0.0.1" % public_port)
    assert via == (200, "http://web.localhost:%s/docs/" % public_port, body)
    # The redirect itself: nginx names its own origin, the caller gets the path.
    status, headers, _ = traffic.direct("GET", b"/docs", port=traffic.nginx_port)
    assert (status, headers["Location"]) == (301, "http://127.0.0.1:%d/docs/" % traffic.nginx_port)
    status, headers, _ = traffic.tunnel("GET", b"/docs", sub="web")
    assert (status, headers["Location"]) == (301, "/docs/")


def test_chunked_answers_and_folded_headers_arrive_as_http_stacks_read_them(traffic):
    direct = traffic.direct("GET", b"/chunked")
    tunnel = traffic.tunnel("GET", b"/chunked")
    assert direct[0] == tunnel[0] == 200
    assert direct[2] == tunnel[2] == b"hello world"
    assert direct[1]["Transfer-Encoding"] == "chunked"
    assert tunnel[1]["X-Sum"] is None and tunnel[1]["Trailer"] is None

    direct = traffic.direct("GET", b"/folded")
    tunnel = traffic.tunnel("GET", b"/folded")
    assert direct[0] == tunnel[0] == 200
    assert direct[2] == tunnel[2] == b"ok"
    assert " ".join(direct[1]["X-Folded"].split()) == "first second third"
    assert tunnel[1]["X-Folded"] == "first second third"


def test_bodies_just_under_the_gateway_cap_pass_and_those_over_get_413(traffic):
    # Base64 of 12 MiB alone fills a frame, so the cap lies just below it:
    # 3 KiB less leaves 4 KiB of the frame for the other members.
    for size, through in ((12 * MIB - 3 * 1024, 200), (12 * MIB - 30, 413), (12 * MIB, 413)):
        body = os.urandom(size)
        direct = traffic.direct("PUT", b"/upload", body)
        assert direct == (200, direct[1], b"%d %s" % (size, hashlib.sha256(body).hexdigest().encode()))
        status, _, reply = traffic.tunnel("PUT", b"/upload", body)
        assert status == through, (size, reply[:200])
        if through == 200:
            assert reply == direct[2]
        else:
            assert reply == b"request body too large\n"
    # The tunnel is as it was: nothing was lost, the next request passes.
    assert not [l for l in traffic.setup.gateway.stderr_lines if "disconnected" in l]
    assert traffic.tunnel("GET", b"/echo?after")[2] == b"/echo?after"

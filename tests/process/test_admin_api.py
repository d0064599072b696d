"""The admin JSON API of a running agent, row by row: page and routing forms,
status, configuration, identity, target test, reconnect, and the refusal of
requests from foreign web pages."""

import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from harness import DEFAULT_CONFIG, AdminAddress, admin_headers, free_port, write_config

TOKEN = "t0ken-0123456789-abcdefgh"  # 25 bytes
CONFIG_INVALID = {"error": "configuración inválida"}
IDENTITY_INVALID = {"error": "identidad inválida"}
OK = {"ok": True}


class Reply:
    def __init__(self, resp):
        self.status = resp.status
        self.headers = resp.getheaders()
        self.raw = resp.read()
        self.text = self.raw.decode("utf-8")

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return sorted(k.lower() for k, _ in self.headers)

    def json(self):
        assert self.header("Content-Type") == "application/json", self.headers
        assert self.text.endswith("\n") and not self.text.endswith("\n\n"), repr(self.text)
        return json.loads(self.text)


def api(listen, method, path, body=None, headers=None):
    """One request on a fresh connection (with the agent's admin key when
    `listen` is an AdminAddress); returns a Reply."""
    host, port = listen.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        if isinstance(body, str):
            body = body.encode("utf-8")
        conn.request(method, path, body=body, headers=admin_headers(listen, headers))
        return Reply(conn.getresponse())
    finally:
        conn.close()


def post_json(listen, path, value):
    return api(listen, "POST", path, json.dumps(value, ensure_ascii=False))


def tunnel(name="Servicio principal", subdomain="vortlin-dev", host="127.0.0.1", port=8080, enabled=False):
    return {"name": name, "subdomain": subdomain, "local_host": host, "local_port": port, "enabled": enabled}


@pytest.fixture
def agent(start_agent, config_path):
    """Starts an agent whose gateway address is a closed loopback port (so an
    enabled tunnel never leaves the machine) and whose tunnel is disabled.
    Returns a function start(**config fields) -> "host:port" of the admin API
    (an AdminAddress: requests carry the agent's admin key)."""

    def start(**fields):
        port = free_port()
        listen = "127.0.0.1:%d" % port
        cfg = dict(admin_listen=listen, server="127.0.0.1:%d" % free_port(), server_name="localhost",
                   tls=False, token=TOKEN, tunnels=[tunnel()])
        cfg.update(fields)
        write_config(config_path, **cfg)
        proc = start_agent("-config", config_path)
        proc.wait_for_port(port)
        return AdminAddress(listen, config_path)

    return start


def read_config(config_path):
    with open(config_path, encoding="utf-8") as f:
        return json.load(f)


# ---------------------------------------------------------------------------
# Page, routing and the standard replies

# What every reply tells browsers: never framed, no type guessing, no Referer.
REPLY_POLICY = {
    "X-Frame-Options": "DENY",
    "Content-Security-Policy": "default-src 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


def assert_reply_policy(r, csp=REPLY_POLICY["Content-Security-Policy"]):
    for name, value in REPLY_POLICY.items():
        want = csp if name == "Content-Security-Policy" else value
        assert [v for k, v in r.headers if k.lower() == name.lower()] == [want], (name, r.status, r.headers)


def inline_hashes(html, tag):
    """The CSP hash sources of the page's inline <tag> elements."""
    texts = re.findall("<%s>(.*?)</%s>" % (tag, tag), html, re.S)
    assert texts, tag
    return " ".join("'sha256-%s'" % base64.b64encode(hashlib.sha256(t.encode()).digest()).decode() for t in texts)


def test_page_runs_only_its_own_inline_script_and_style(agent):
    r = api(agent(), "GET", "/")
    assert r.status == 200
    assert_reply_policy(r, csp="default-src 'none'; script-src %s; style-src %s; connect-src 'self'; img-src data:; "
                                "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
                                % (inline_hashes(r.text, "script"), inline_hashes(r.text, "style")))
    # The policy forbids inline handlers, so the page must have none.
    assert not re.search(r"<[^>]*\son[a-z]+\s*=", r.text, re.I)


def raw_exchange(listen, data):
    host, port = listen.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    return int(head[0].split()[1]), [tuple(x.strip() for x in line.split(":", 1)) for line in head[1:]]


def test_every_kind_of_reply_carries_the_browser_policy(agent):
    listen = agent()
    replies = [
        api(listen, "GET", "/api/status"),
        api(listen, "GET", "/api/config"),
        api(listen, "POST", "/api/config", "oops"),
        api(listen, "GET", "/nowhere"),
        api(listen, "GET", "//api/status"),
        api(listen, "GET", "/api/test"),
        api(listen, "POST", "/api/reconnect", None, {"Origin": "http://evil.example"}),
    ]
    assert [r.status for r in replies] == [200, 200, 400, 404, 301, 405, 403]
    for r in replies:
        assert_reply_policy(r)

    class Raw:  # the server's own replies to requests it cannot read
        def __init__(self, status, headers):
            self.status, self.headers = status, headers

    for data in [b"GET / HTTP/1.1\r\n\r\n", b"BROKEN\r\n\r\n"]:
        r = Raw(*raw_exchange(listen, data))
        assert r.status == 400, data
        assert_reply_policy(r)


def page_pattern():
    """The embedded page as a regex: the source file without its first-line
    note for readers (the build leaves it out) and with the public domain
    placeholder standing for any text."""
    source = os.path.join(os.path.dirname(__file__), "..", "..", "src", "admin", "admin.html")
    with open(source, encoding="utf-8") as f:
        parts = re.sub(r"\A<!--[^\n]*-->\n", "", f.read()).split("{{PUBLIC_BASE_DOMAIN}}")
    return re.compile("[a-z0-9.-]+".join(re.escape(p) for p in parts), re.S)


def test_page_is_served_at_root_for_any_method_and_query(agent):
    listen = agent()
    pattern = page_pattern()
    for method, path in [("GET", "/"), ("GET", "/?x=1&y"), ("POST", "/"), ("DELETE", "/")]:
        r = api(listen, method, path)
        assert r.status == 200, (method, path)
        assert r.header("Content-Type") == "text/html; charset=utf-8"
        assert pattern.fullmatch(r.text), (method, path)


@pytest.mark.parametrize("path", ["/index.html", "/api/status/", "/api", "/API/STATUS", "/api/config/x"])
def test_unknown_paths_get_the_standard_not_found_reply(agent, path):
    r = api(agent(), "GET", path)
    assert r.status == 404
    assert r.raw == b"404 page not found\n"
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") == "nosniff"


@pytest.mark.parametrize("method,path", [
    ("PUT", "/api/config"), ("DELETE", "/api/config"), ("get", "/api/config"),
    ("HEAD", "/api/identity"), ("PUT", "/api/identity"),
    ("GET", "/api/test"), ("PUT", "/api/test"),
    ("GET", "/api/reconnect"), ("HEAD", "/api/reconnect"),
    ("POST", "/api/requests"), ("HEAD", "/api/requests"), ("POST", "/metrics"), ("head", "/metrics"),
])
def test_methods_a_route_does_not_take_get_405_with_nothing_else(agent, method, path):
    r = api(agent(), method, path)
    assert r.status == 405
    assert r.raw == b""
    # Only the transport's own headers and the browser policy every reply
    # carries: no type, no list of allowed methods.
    assert set(r.header_names()) <= {"content-length", "date"} | {k.lower() for k in REPLY_POLICY}
    assert_reply_policy(r)


@pytest.mark.parametrize("method,path,location", [
    ("GET", "//api/status", "/api/status"),
    ("GET", "/api/./status?x=1", "/api/status?x=1"),
    ("POST", "/x/../api/reconnect?a=b&c", "/api/reconnect?a=b&c"),
    ("GET", "/api//config/", "/api/config/"),
    ("GET", "/a/../../", "/"),
])
def test_unclean_paths_are_redirected_before_any_handler(agent, config_path, method, path, location):
    listen = agent()
    before = read_config(config_path)
    r = api(listen, method, path)
    assert r.status == 301
    assert r.header("Location") == location
    assert read_config(config_path) == before


def test_status_document_for_any_method(agent):
    listen = agent(name="Planta <Norte>", tunnels=[tunnel(), tunnel("B", "b-sub", "localhost", 81, True)])
    for method in ["GET", "POST", "PUT"]:
        r = api(listen, method, "/api/status")
        assert r.status == 200
        doc = r.json()
        assert list(doc) == ["version", "agent_id", "name", "tunnels"]
        assert doc["version"] == "0.6.2"
        assert doc["agent_id"] == "vortlin-dev-01"
        assert doc["name"] == "Planta <Norte>"
        assert "\\u003cNorte\\u003e" in r.text  # HTML-safe
        assert [t["subdomain"] for t in doc["tunnels"]] == ["vortlin-dev", "b-sub"]
        first = doc["tunnels"][0]
        assert list(first)[:7] == ["name", "subdomain", "public_url", "local_url", "enabled", "connected",
                                   "local_reachable"]
        assert first["local_url"] == "http://127.0.0.1:8080"
        assert first["enabled"] is False and first["connected"] is False


@pytest.mark.parametrize("body", ['{"name":"x","tunnels":[]}', '{"name":"x","tunnels":null}', '{"name":"x"}'])
def test_config_without_tunnels_is_refused_as_the_next_start_would(agent, config_path, body):
    # Saving it would leave a file the next start refuses: the service would
    # be lost on the next reboot.
    listen = agent()
    before_file = config_path.read_bytes()
    before_api = api(listen, "GET", "/api/config").text
    r = api(listen, "POST", "/api/config", body)
    assert (r.status, r.json()) == (400, {"error": "config v0.4 requiere tunnels"})
    assert config_path.read_bytes() == before_file
    assert api(listen, "GET", "/api/config").text == before_api
    assert [t["subdomain"] for t in api(listen, "GET", "/api/status").json()["tunnels"]] == ["vortlin-dev"]


# ---------------------------------------------------------------------------
# Configuration

def test_config_get_returns_name_and_tunnels_in_record_order(agent):
    listen = agent(name="Dev & <Co>")
    r = api(listen, "GET", "/api/config")
    assert r.status == 200
    assert r.text == ('{"name":"Dev \\u0026 \\u003cCo\\u003e","tunnels":[{"name":"Servicio principal",'
                      '"subdomain":"vortlin-dev","local_host":"127.0.0.1","local_port":8080,"enabled":false}]}\n')


@pytest.mark.parametrize("body", ["oops", "", "[]", '"x"', "5", '{"name":1}', '{"tunnels":{}}',
                                  '{"tunnels":[{"local_port":"80"}]}', '{"name":"a"', '{"tunnels":[5]}'])
def test_config_bodies_that_do_not_decode_are_refused(agent, config_path, body):
    listen = agent()
    before = read_config(config_path)
    r = api(listen, "POST", "/api/config", body)
    assert (r.status, r.json()) == (400, CONFIG_INVALID)
    assert read_config(config_path) == before


def test_config_save_normalises_stores_and_keeps_the_rest(agent, config_path):
    listen = agent()
    before = read_config(config_path)
    r = post_json(listen, "/api/config", {
        "name": "Planta",
        "tunnels": [tunnel("Mi túnel", "  Mi-Tunel  ", "  192.168.1.10 ", 8081, True)],
        "agent_id": "ignored", "token": "ignored", "admin_listen": "ignored", "unknown": [1, 2]})
    assert (r.status, r.json()) == (200, OK)

    want_tunnels = [tunnel("Mi túnel", "mi-tunel", "192.168.1.10", 8081, True)]
    assert api(listen, "GET", "/api/config").json() == {"name": "Planta", "tunnels": want_tunnels}
    stored = read_config(config_path)
    assert stored["tunnels"] == want_tunnels and stored["name"] == "Planta"
    for key in ["agent_id", "server", "server_name", "token", "admin_listen", "tls"]:
        assert stored[key] == before[key], key
    status = api(listen, "GET", "/api/status").json()
    assert [(t["name"], t["subdomain"]) for t in status["tunnels"]] == [("Mi túnel", "mi-tunel")]


@pytest.mark.parametrize("path,body", [
    ("/api/config", {"name": "Planta", "tunnels": [tunnel()]}),
    ("/api/identity", {"agent_id": "planta-02", "token": TOKEN}),
])
def test_a_save_leaves_a_configuration_file_others_could_read_owner_only(agent, config_path, path, body):
    listen = agent()
    os.chmod(config_path, 0o644)  # as an editor or a copy with the usual umask leaves it
    r = post_json(listen, path, body)
    assert (r.status, r.json()) == (200, OK)
    assert stat.S_IMODE(os.stat(config_path).st_mode) == 0o600
    with open(config_path.parent / "logs" / "agent.log", encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert "config file %s was open to other users (mode 0644); saved owner-only (mode 0600)" % config_path \
        in [l[20:] for l in lines], lines


def test_config_save_without_name_leaves_it_empty(agent):
    listen = agent()
    assert post_json(listen, "/api/config", {"tunnels": [tunnel()]}).status == 200
    assert api(listen, "GET", "/api/config").json()["name"] == ""


def test_config_reads_only_the_first_json_value(agent):
    listen = agent()
    first = json.dumps({"name": "primero", "tunnels": [tunnel()]})
    r = api(listen, "POST", "/api/config", first + ' {"name":"segundo"} garbage')
    assert (r.status, r.json()) == (200, OK)
    assert api(listen, "GET", "/api/config").json()["name"] == "primero"


@pytest.mark.parametrize("value,error", [
    ({"name": "d", "tunnels": [tunnel("a", "x", enabled=True), tunnel("b", " X ", enabled=True)]},
     "subdominio duplicado: x"),
    ({"name": "d", "tunnels": [tunnel("a", "x", "<b> x", enabled=True)]}, "host local inválido: <b> x"),
    ({"name": "d", "tunnels": [tunnel("a", "x", port=0, enabled=True)]}, "puerto local inválido: 0"),
    ({"name": "d", "tunnels": [tunnel("a", "", enabled=True)]}, "subdominio inválido: "),
])
def test_config_validation_errors_come_back_unchanged_and_change_nothing(agent, config_path, value, error):
    listen = agent()
    before_file = read_config(config_path)
    before_api = api(listen, "GET", "/api/config").text
    r = post_json(listen, "/api/config", value)
    assert (r.status, r.json()) == (400, {"error": error})
    if "<" in error:
        assert "\\u003cb\\u003e" in r.text
    assert read_config(config_path) == before_file
    assert api(listen, "GET", "/api/config").text == before_api


def body_of_length(total):
    """A configuration body of exactly `total` bytes whose JSON value ends at its last byte."""
    head, tail = '{"name":"', '","tunnels":' + json.dumps([tunnel()]) + '}'
    return head + "a" * (total - len(head) - len(tail)) + tail


def test_config_body_limit_is_65536_bytes_for_the_value(agent):
    listen = agent()
    at_limit = body_of_length(65536)
    assert len(at_limit.encode()) == 65536

    r = api(listen, "POST", "/api/config", at_limit)
    assert (r.status, r.json()) == (200, OK)
    # Whatever follows a value that ended in time is not examined.
    r = api(listen, "POST", "/api/config", at_limit + " " * 5000 + "{")
    assert (r.status, r.json()) == (200, OK)
    assert r.header("Connection") == "close"  # the unread rest ends the connection

    before = api(listen, "GET", "/api/config").text
    r = api(listen, "POST", "/api/config", body_of_length(65537))
    assert (r.status, r.json()) == (400, CONFIG_INVALID)
    assert r.header("Connection") == "close"
    assert api(listen, "GET", "/api/config").text == before


def test_config_save_failure_returns_its_error_and_changes_nothing(agent, config_dir):
    listen = agent()
    before = api(listen, "GET", "/api/config").text
    # Turn the configuration folder into a file: no save can succeed.
    shutil.rmtree(config_dir)
    config_dir.write_text("not a folder")
    r = post_json(listen, "/api/config", {"name": "nuevo", "tunnels": [tunnel()]})
    assert r.status == 400
    assert r.json()["error"]  # the file system's own text
    assert api(listen, "GET", "/api/config").text == before


# ---------------------------------------------------------------------------
# Identity

def test_identity_get_never_returns_the_token(agent):
    listen = agent()
    r = api(listen, "GET", "/api/identity")
    assert r.status == 200
    assert r.text == '{"agent_id":"vortlin-dev-01","token":""}\n'


@pytest.mark.parametrize("body", ["oops", "", "[]", '{"agent_id":5}', '{"token":true}', '{"agent_id":"a"'])
def test_identity_bodies_that_do_not_decode_are_refused(agent, body):
    r = api(agent(), "POST", "/api/identity", body)
    assert (r.status, r.json()) == (400, IDENTITY_INVALID)


CONTROL_CHARACTERS = "Agent ID inválido: contiene caracteres de control"


@pytest.mark.parametrize("agent_id,token,error", [
    ("", TOKEN, "Agent ID inválido"),
    ("   ", TOKEN, "Agent ID inválido"),
    ("a b", TOKEN, "Agent ID inválido"),
    ("a/b", TOKEN, "Agent ID inválido"),
    ("a\\b", TOKEN, "Agent ID inválido"),
    ("a b", "short", "Agent ID inválido"),          # the agent id is judged first
    ("a\tb", TOKEN, CONTROL_CHARACTERS),             # invisible on the page, forged log lines
    ("planta\n01", TOKEN, CONTROL_CHARACTERS),
    ("planta\r\n01", TOKEN, CONTROL_CHARACTERS),
    ("a\x00b", TOKEN, CONTROL_CHARACTERS),
    ("a\x1b[31mb", TOKEN, CONTROL_CHARACTERS),
    ("a\x7fb", TOKEN, CONTROL_CHARACTERS),
    ("a\u0085b", TOKEN, CONTROL_CHARACTERS),         # C1: NEXT LINE
    ("a\u009bb", TOKEN, CONTROL_CHARACTERS),         # C1: CONTROL SEQUENCE INTRODUCER
    ("a\tb", "short", CONTROL_CHARACTERS),          # before the token, like the other agent id checks
    ("planta", "x" * 23, "token inválido"),
    ("planta", "  " + "x" * 23 + "\t\n", "token inválido"),  # counted after trimming
    ("planta", "ñ" * 11 + "x", "token inválido"),   # 23 bytes
    ("planta", "", "token inválido"),
])
def test_identity_rules_refuse_bad_values_and_save_nothing(agent, config_path, agent_id, token, error):
    listen = agent()
    before = read_config(config_path)
    r = post_json(listen, "/api/identity", {"agent_id": agent_id, "token": token})
    assert (r.status, r.json()) == (400, {"error": error})
    assert read_config(config_path) == before


@pytest.mark.parametrize("agent_id,token,stored_id,stored_token", [
    ("  Planta-01  ", "x" * 24, "planta-01", "x" * 24),
    ("ÁRBOL-Ñ", "  " + "y" * 24 + " ", "árbol-ñ", "y" * 24),
    ("a\u3000b", "ñ" * 12, "a\u3000b", "ñ" * 12),   # only U+0020 is refused; 12 two-byte characters are 24 bytes
    ("\t planta-02 \n", "x" * 24, "planta-02", "x" * 24),  # control characters at the ends are trimmed
])
def test_identity_save_trims_lower_cases_and_stores(agent, config_path, agent_id, token, stored_id, stored_token):
    listen = agent()
    before = read_config(config_path)
    r = post_json(listen, "/api/identity", {"agent_id": agent_id, "token": token})
    assert (r.status, r.json()) == (200, OK)
    assert api(listen, "GET", "/api/identity").json() == {"agent_id": stored_id, "token": ""}
    stored = read_config(config_path)
    assert stored["agent_id"] == stored_id and stored["token"] == stored_token
    assert stored["tunnels"] == before["tunnels"]
    assert api(listen, "GET", "/api/status").json()["agent_id"] == stored_id


def test_identity_validation_error_of_the_whole_configuration(agent, config_path):
    listen = agent(server="")
    before = read_config(config_path)
    r = post_json(listen, "/api/identity", {"agent_id": "planta", "token": TOKEN})
    assert (r.status, r.json()) == (400, {"error": "gateway no configurado"})
    assert read_config(config_path) == before


def test_identity_save_failure_is_a_fixed_500(agent, config_dir):
    listen = agent()
    shutil.rmtree(config_dir)
    config_dir.write_text("not a folder")
    r = post_json(listen, "/api/identity", {"agent_id": "planta", "token": TOKEN})
    assert (r.status, r.json()) == (500, {"error": "no se pudo guardar la configuración"})
    assert api(listen, "GET", "/api/identity").json()["agent_id"] == "vortlin-dev-01"


def test_identity_body_limit_is_16384_bytes(agent):
    listen = agent()
    head, tail = '{"agent_id":"planta","token":"', '"}'
    at_limit = head + "k" * (16384 - len(head) - len(tail)) + tail
    assert len(at_limit) == 16384
    assert api(listen, "POST", "/api/identity", at_limit + "   trailing").status == 200
    over = head + "k" * (16385 - len(head) - len(tail)) + tail
    r = api(listen, "POST", "/api/identity", over)
    assert (r.status, r.json()) == (400, IDENTITY_INVALID)


# ---------------------------------------------------------------------------
# Target test and reconnect

class _Target(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def local_target():
    """A small HTTP server on loopback; yields its port."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Target)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("path,body", [
    ("/api/test", None),
    ("/api/test?subdomain=", None),
    ("/api/test?subdomain=mi_tunel", None),
    ("/api/test?subdomain=---", None),
    ("/api/test", '{"subdomain":"vortlin-dev"}'),      # never taken from a body
    ("/api/test?Subdomain=vortlin-dev", None),
])
def test_test_needs_a_usable_subdomain_in_the_query(agent, path, body):
    r = api(agent(), "POST", path, body)
    assert (r.status, r.json()) == (400, {"error": "subdominio requerido"})


def test_test_of_an_unknown_tunnel_is_502(agent):
    r = api(agent(), "POST", "/api/test?subdomain=nadie")
    assert r.status == 502
    assert re.fullmatch(r'\{"elapsed_ms":\d+,"error":"túnel no encontrado","ok":false\}\n', r.text), r.text


def test_test_probes_the_normalised_tunnel_and_records_the_outcome(agent, local_target):
    closed = free_port()
    listen = agent(tunnels=[tunnel("A", "abc", "127.0.0.1", local_target, False),
                            tunnel("B", "caido", "127.0.0.1", closed, False)])
    r = api(listen, "POST", "/api/test?subdomain=-Abc-")
    assert r.status == 200
    assert re.fullmatch(r'\{"elapsed_ms":\d+,"ok":true\}\n', r.text), r.text

    r = api(listen, "POST", "/api/test?x=1&subdomain=caido&subdomain=abc")
    assert r.status == 502
    doc = r.json()
    assert list(doc) == ["elapsed_ms", "error", "ok"]
    assert doc["ok"] is False and doc["error"] and isinstance(doc["elapsed_ms"], int)

    tunnels = {t["subdomain"]: t for t in api(listen, "GET", "/api/status").json()["tunnels"]}
    assert tunnels["abc"]["local_reachable"] is True and "last_local_error" not in tunnels["abc"]
    assert tunnels["caido"]["local_reachable"] is False
    assert tunnels["caido"]["last_local_error"] == doc["error"]


@pytest.fixture
def self_signed_target(tmp_path):
    """An HTTPS server on loopback with a self-signed certificate for another
    host name; yields (port, SHA-256 of the certificate as "AB:CD:...")."""
    cert, key = tmp_path / "camera.pem", tmp_path / "camera.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=camera.invalid",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    der = ssl.PEM_cert_to_DER_cert(cert.read_text())
    digest = hashlib.sha256(der).hexdigest().upper()
    fingerprint = ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Target)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1], fingerprint
    server.shutdown()
    server.server_close()


def test_test_names_the_certificate_an_untrusted_target_presented(agent, self_signed_target):
    port, fingerprint = self_signed_target
    url = "https://127.0.0.1:%d" % port
    wrong = ("00" if not fingerprint.startswith("00") else "11") + fingerprint[2:]
    pinned = dict(tunnel("P", "fijo", url, 0, False), local_tls_fingerprint=fingerprint.replace(":", "").lower())
    mispinned = dict(tunnel("W", "otro", url, 0, False), local_tls_fingerprint=wrong)
    listen = agent(tunnels=[tunnel("S", "camara", url, 0, False), pinned, mispinned])

    for sub in ("camara", "otro"):
        r = api(listen, "POST", "/api/test?subdomain=" + sub)
        assert r.status == 502, r.text
        doc = r.json()
        assert list(doc) == ["elapsed_ms", "error", "fingerprint", "ok"], doc
        assert doc["fingerprint"] == fingerprint and doc["ok"] is False
        assert "certificate" in doc["error"], doc["error"]

    r = api(listen, "POST", "/api/test?subdomain=fijo")
    assert r.status == 200, r.text
    assert re.fullmatch(r'\{"elapsed_ms":\d+,"ok":true\}\n', r.text), r.text


def test_reconnect_answers_ok_every_time(agent):
    listen = agent()
    for _ in range(2):
        r = api(listen, "POST", "/api/reconnect")
        assert (r.status, r.text) == (200, '{"ok":true}\n')


# ---------------------------------------------------------------------------
# Requests from foreign web pages

@pytest.mark.parametrize("headers,status", [
    ({}, 200),
    ({"Origin": "http://{listen}"}, 200),
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": "null"}, 403),
    ({"Origin": "http://127.0.0.1:1"}, 403),
    ({"Origin": "https://{listen}"}, 403),
    ({"Host": "localhost:{port}"}, 200),
    ({"Host": "localhost:{port}", "Origin": "http://localhost:{port}"}, 200),
    ({"Host": "evil.example:{port}"}, 403),
    ({"Host": "evil.example:{port}", "Origin": "http://evil.example:{port}"}, 403),
])
def test_foreign_origins_and_hosts_are_refused(agent, config_path, headers, status):
    listen = agent()
    port = listen.rsplit(":", 1)[1]
    headers = {k: v.format(listen=listen, port=port) for k, v in headers.items()}
    before = read_config(config_path)

    r = api(listen, "POST", "/api/config", json.dumps({"name": "cambiado", "tunnels": [tunnel()]}), headers)
    assert r.status == status, r.text
    if status == 403:
        want = "host no permitido" if "evil" in headers.get("Host", "") else "origen no permitido"
        assert r.json() == {"error": want}
        assert read_config(config_path) == before
        # The page, the status, the activity and the metrics are refused the same way.
        assert api(listen, "GET", "/", None, headers).status == 403
        assert api(listen, "GET", "/api/status", None, headers).status == 403
        assert api(listen, "GET", "/api/requests", None, headers).json() == {"error": want}
        assert api(listen, "GET", "/metrics", None, headers).json() == {"error": want}
    else:
        assert r.json() == OK
        assert read_config(config_path)["name"] == "cambiado"
        assert api(listen, "GET", "/api/requests", None, headers).json() == {"requests": []}
        assert api(listen, "GET", "/metrics", None, headers).status == 200


def test_a_hanging_target_test_does_not_hold_up_other_requests(agent):
    # A target that accepts connections and never answers: the probe runs
    # into its own 10 s limit.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        listen = agent(tunnels=[tunnel("Mudo", "mudo", "127.0.0.1", silent.getsockname()[1], False)])

        result = {}
        probe = threading.Thread(target=lambda: result.update(r=api(listen, "POST", "/api/test?subdomain=mudo")))
        probe.start()
        served = 0
        while probe.is_alive() and served < 5:
            assert api(listen, "GET", "/api/status").status == 200
            assert api(listen, "GET", "/api/config").status == 200
            served += 1
        assert served == 5, "other requests waited for the probe"
        probe.join(60)

    r = result["r"]
    assert r.status == 502
    doc = r.json()
    assert doc["ok"] is False and doc["elapsed_ms"] >= 10000

"""Security promises seen from outside: TLS to the gateway refuses what it
must (the token is never sent there), and the device token (and the admin
key) never appears in the log, in any admin API reply or in the status
document."""

import ssl
import urllib.parse

import pytest

from fault_support import TOKEN, api, tunnel, tunnel_status
from harness import WAIT, wait_until


def server_context(pki, cert, max_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pki / cert), str(pki / "gateway.key"))
    if max_version is not None:
        ctx.maximum_version = max_version
    return ctx


def hold(conn, hello):
    conn.settimeout(WAIT * 4)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


REFUSALS = [
    # certificate, server name the agent asks for, highest TLS version, text in the error
    ("untrusted.pem", "localhost", None, "unable to get local issuer certificate"),
    ("expired.pem", "localhost", None, "certificate has expired"),
    ("wrongname.pem", "localhost", None, "hostname mismatch"),
    ("good.pem", "localhost", ssl.TLSVersion.TLSv1_2, "protocol version"),
]


@pytest.mark.parametrize("cert, name, max_version, error", REFUSALS,
                         ids=["untrusted", "expired", "wrong name", "tls 1.2 only"])
def test_tls_refuses_the_gateway_and_never_sends_the_token(fake_gateways, agent_on, pki, cert, name, max_version,
                                                           error):
    gw = fake_gateways(hold, tls_context=server_context(pki, cert, max_version))
    agent, listen = agent_on(gw.address, [tunnel("app", 9)], tls=True, server_name=name)
    # Two dial attempts: the refusal is stable, not a first-try accident.
    wait_until(lambda: gw.connections >= 2, "two dial attempts", timeout=WAIT * 2)
    last = wait_until(lambda: tunnel_status(listen, "app").get("last_error"), "a last_error")
    assert error in last, last
    assert not tunnel_status(listen, "app")["connected"]
    assert gw.registrations == [], "a register frame (with the token) went through a refused handshake"
    assert agent.popen.poll() is None


def test_tls_with_the_right_certificate_registers(fake_gateways, agent_on, pki):
    gw = fake_gateways(hold, tls_context=server_context(pki, "good.pem"))
    agent, listen = agent_on(gw.address, [tunnel("app", 9)], tls=True)
    [hello] = gw.wait_registrations(1)
    assert hello["type"] == "register" and hello["token"] == TOKEN
    wait_until(lambda: tunnel_status(listen, "app").get("connected"), "the tunnel to show as connected")


NEW_TOKEN = "second-secret-Hq8Zt3Vw6Pn1Ks5Xc9"


def test_the_token_never_appears_in_replies_status_or_log(fake_gateways, agent_on, pki, config_path):
    gw = fake_gateways(hold, tls_context=server_context(pki, "good.pem"))
    agent, listen = agent_on(gw.address, [tunnel("app", 9)], tls=True)
    gw.wait_registrations(1)
    wait_until(lambda: tunnel_status(listen, "app").get("connected"), "the tunnel to show as connected")
    # The admin key every request here carries is as secret as the token.
    tokens = [TOKEN.encode(), NEW_TOKEN.encode(),
              urllib.parse.quote(TOKEN).encode(), urllib.parse.quote(NEW_TOKEN).encode(), listen.key.encode()]
    replies = []

    def call(method, path, body=None, headers=None):
        status, value, raw = api(listen, method, path, body, headers)
        replies.append((method, path, status, raw))
        return status, value

    for method in ("GET", "POST", "PUT", "DELETE"):
        for path in ("/", "/api/status", "/api/config", "/api/identity", "/api/test", "/api/reconnect",
                     "/api/nothing", "/api//status"):
            call(method, path)
    call("POST", "/api/config", {"name": "x", "tunnels": [tunnel("no valid!", 1)]})
    call("POST", "/api/identity", {"agent_id": "x y", "token": TOKEN})
    call("POST", "/api/identity", {"agent_id": "ok", "token": "short"})
    call("GET", "/api/test?subdomain=app")
    call("GET", "/api/status", headers={"Origin": "http://evil.example"})
    # A change of identity: the new token is stored but never shown either.
    assert call("POST", "/api/identity", {"agent_id": "fault-agent", "token": NEW_TOKEN}) == (200, {"ok": True})
    gw.wait_registrations(2, timeout=WAIT * 2)
    assert gw.registrations[-1]["token"] == NEW_TOKEN
    status, doc = call("GET", "/api/status")
    assert status == 200 and doc["agent_id"] == "fault-agent"
    status, doc = call("GET", "/api/identity")
    assert doc == {"agent_id": "fault-agent", "token": ""}

    for method, path, status, raw in replies:
        for t in tokens:
            assert t not in raw, (method, path, status)
    log = (config_path.parent / "logs" / "agent.log").read_bytes()
    assert b"registered" in log or b"connected" in log  # the log was written
    for t in tokens:
        assert t not in log
        assert t.decode() not in agent.stdout and t.decode() not in agent.stderr


@pytest.mark.parametrize("headers", [
    {"Host": "rebind.example:{port}"},
    {"Host": "127.0.0.1.rebind.example:{port}"},
    {"Origin": "http://evil.example"},
    {"Origin": "http://127.0.0.1:{port}.evil.example"},
    {"Host": "rebind.example:{port}", "Origin": "http://rebind.example:{port}"},
], ids=["rebinding host", "host with the address as prefix", "foreign origin", "origin with the address as prefix",
        "rebinding host and its own origin"])
def test_identity_and_reconnect_refuse_foreign_pages(agent_on, config_path, headers):
    agent, listen = agent_on("127.0.0.1:9", [tunnel("app", 9, enabled=False)])
    port = listen.rsplit(":", 1)[1]
    headers = {k: v.format(port=port) for k, v in headers.items()}
    before = config_path.read_bytes()
    for path, body in (("/api/identity", {"agent_id": "intruso", "token": "t" * 40}),
                       ("/api/config", {"name": "intruso", "tunnels": [tunnel("intruso", 9, enabled=False)]}),
                       ("/api/reconnect", None)):
        status, value, raw = api(listen, "POST", path, body, headers)
        assert status == 403 and set(value) == {"error"}, (path, raw)
    assert config_path.read_bytes() == before
    status, value, _ = api(listen, "GET", "/api/identity")
    assert status == 200 and value["agent_id"] != "intruso"

"""End to end: a public caller, the development gateway over TLS 1.3, the real
agent executable and a local HTTP service, all on loopback.

The gateway's certificate comes from the private CA of the pki fixture; the
agent trusts it only through SSL_CERT_FILE. The setup (end_to_end_setup.py and
the system fixture of conftest.py) serves other process tests too.
"""

import json
import signal
import socket
import ssl
import time

import pytest

from end_to_end_setup import AGENT_ID, Setup, api, public_request, tunnel_status, write_app_config
from harness import WAIT, wait_until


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

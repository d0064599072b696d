"""The `status` command against a running agent: one line per tunnel and an
exit status that monitoring scripts can use (0 all enabled tunnels connected,
1 one is not, 3 no agent answers). Gateway (plain TCP), agent and local
service all on 127.0.0.1."""

import http.client
import http.server
import json
import threading
import time
from collections import namedtuple

import pytest

from harness import WAIT, TextTarget, free_port, write_config

Gateway = namedtuple("Gateway", "address proc")

AGENT_ID = "status-agent"
TOKEN = "status-token-0123456789abcdef"


@pytest.fixture
def local_service():
    target = TextTarget("ok")
    yield target.port
    target.close()


@pytest.fixture
def gateway(start_process, devgateway_path, tmp_path):
    """The development gateway over plain TCP; returns (address, proc)."""
    tokens = tmp_path / "tokens.txt"
    tokens.write_text("%s %s\n" % (AGENT_ID, TOKEN))
    p = start_process([devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0", "-tokens", tokens])
    line = p.wait_for_line(r"^listening agents=\S+ public=\S+ tls=off")
    return Gateway(address=line.split("agents=")[1].split()[0], proc=p)


def tunnel(name, subdomain, port, enabled=True):
    return {"name": name, "subdomain": subdomain, "local_host": "127.0.0.1", "local_port": port,
            "enabled": enabled}


def api_status(listen):
    conn = http.client.HTTPConnection(listen, timeout=WAIT)
    try:
        conn.request("GET", "/api/status")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def wait_for_status(listen, pred):
    deadline = time.monotonic() + WAIT
    while True:
        doc = api_status(listen)
        if pred({t["subdomain"]: t for t in doc["tunnels"] or []}):
            return doc
        if time.monotonic() > deadline:
            pytest.fail("status never reached the expected state: %r" % doc)
        time.sleep(0.1)


def start(start_agent, config_path, server, tunnels):
    port = free_port()
    listen = "127.0.0.1:%d" % port
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server=server, server_name="localhost",
                 tls=False, admin_listen=listen, tunnels=tunnels)
    agent = start_agent("-config", config_path)
    agent.wait_for_port(port)
    return listen


def test_every_enabled_tunnel_connected_exits_zero(run_agent, start_agent, gateway, local_service, config_path):
    listen = start(start_agent, config_path, gateway.address,
                   [tunnel("App", "app", local_service), tunnel("Apagado", "off", local_service, enabled=False)])
    doc = wait_for_status(listen, lambda t: t["app"]["connected"] and t["app"]["local_reachable"])
    public = {t["subdomain"]: t["public_url"] for t in doc["tunnels"]}
    r = run_agent("-config", config_path, "status")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == ("App  %s  conectado  destino accesible\n"
                        "Apagado  %s  desactivado\n" % (public["app"], public["off"]))


def test_a_disconnected_tunnel_exits_one_with_its_error(run_agent, start_agent, config_path):
    closed = "127.0.0.1:%d" % free_port()
    listen = start(start_agent, config_path, closed,
                   [tunnel("Caído", "down", free_port())])
    doc = wait_for_status(listen, lambda t: t["down"].get("last_error") and t["down"].get("last_local_error"))
    down = doc["tunnels"][0]
    r = run_agent("-config", config_path, "status")
    assert (r.returncode, r.stderr) == (1, ""), r
    # The error may have been renewed by a later attempt: same form, same start.
    line = r.stdout
    assert line.startswith("Caído  %s  desconectado  destino no accesible  último error: " % down["public_url"]), line
    assert line.endswith("\n") and line.count("\n") == 1, line
    assert closed in line


def test_the_exit_status_follows_the_tunnel_going_down(run_agent, start_agent, gateway, local_service,
                                                       config_path):
    listen = start(start_agent, config_path, gateway.address, [tunnel("App", "app", local_service)])
    wait_for_status(listen, lambda t: t["app"]["connected"])
    assert run_agent("-config", config_path, "status").returncode == 0
    gateway.proc.stop()
    wait_for_status(listen, lambda t: not t["app"]["connected"])
    r = run_agent("-config", config_path, "status")
    assert r.returncode == 1, r
    assert "  desconectado  destino accesible  último error: " in r.stdout, r.stdout


@pytest.mark.parametrize("answer", [None, "not-the-agent"])
def test_no_agent_exits_three(run_agent, config_path, answer):
    port = free_port()
    server = None
    if answer:
        class NotFound(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_error(404)

            def log_message(self, *args):
                pass
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), NotFound)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        write_config(config_path, admin_listen="127.0.0.1:%d" % port)
        before = config_path.read_bytes()
        r = run_agent("-config", config_path, "status")
    finally:
        if server:
            server.shutdown()
            server.server_close()
    assert (r.returncode, r.stderr) == (3, ""), r
    assert r.stdout.startswith("ERROR: ningún agente responde en 127.0.0.1:%d: " % port), r.stdout
    assert r.stdout.count("\n") == 1
    assert config_path.read_bytes() == before, "status changes nothing"

"""The admin server as a server: the time limit on request headers, the
listen error, and changes that restart the tunnels at a development gateway."""

import json
import re
import socket
import threading
import time

import pytest

from harness import LOG_PREFIX, WAIT, AdminAddress, TextTarget, free_port, wait_until, write_config
from test_admin_api import TOKEN, api, post_json, tunnel


def test_slow_header_is_cut_off_after_about_5s_while_others_are_served(running_agent):
    _, listen = running_agent
    host, port = listen.rsplit(":", 1)
    request = b"GET /api/status HTTP/1.1\r\nHost: " + listen.encode() + b"\r\nX-Slow: " + b"a" * 60

    slow = socket.create_connection((host, int(port)), timeout=WAIT)
    start = time.monotonic()
    closed = threading.Event()
    cut_after = []

    def trickle():
        for i in range(len(request)):
            try:
                slow.sendall(request[i:i + 1])
            except OSError:
                break
            if closed.wait(1.0):
                break

    def watch():
        try:
            data = slow.recv(4096)  # no reply comes: only the close
            assert data == b""
        except ConnectionResetError:
            pass
        cut_after.append(time.monotonic() - start)
        closed.set()

    sender = threading.Thread(target=trickle, daemon=True)
    watcher = threading.Thread(target=watch, daemon=True)
    sender.start()
    watcher.start()

    served = 0
    while not closed.is_set():
        r = api(listen, "GET", "/api/status")
        assert r.status == 200
        served += 1
        closed.wait(0.5)
    watcher.join(WAIT)
    sender.join(WAIT)
    slow.close()

    assert served >= 2
    assert cut_after, "the slow connection was never closed"
    # About 5 s: not before, and not so late that another limit is at work
    # (the close needs only a timer to fire, however loaded the machine).
    assert 4.9 <= cut_after[0] < 7.0, cut_after


def test_listen_error_ends_the_run_with_status_1_after_the_banner(run_agent, config_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        listen = "127.0.0.1:%d" % taken.getsockname()[1]
        write_config(config_path, admin_listen=listen, server="127.0.0.1:%d" % free_port(),
                     tunnels=[tunnel()])
        result = run_agent("-config", config_path)

    assert result.returncode == 1, result
    lines = result.stdout.splitlines()
    banner = [i for i, line in enumerate(lines) if line.endswith("admin UI: http://" + listen)]
    assert banner, result.stdout
    fatal = [i for i, line in enumerate(lines)
             if re.match(LOG_PREFIX, line) and listen in line and "address already in use" in line.lower()]
    assert fatal and fatal[-1] > banner[0], result.stdout


# ---------------------------------------------------------------------------
# Changes that restart the tunnels, seen from a development gateway

def status_by_subdomain(listen):
    return {t["subdomain"]: t for t in api(listen, "GET", "/api/status").json()["tunnels"] or []}


def public_get(public, subdomain):
    """GET / through the gateway's public side for `subdomain`."""
    import http.client

    host, port = public.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        conn.request("GET", "/", headers={"Host": subdomain + ".localhost"})
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


@pytest.fixture
def gateway(start_process, devgateway_path, tmp_path):
    """A development gateway on loopback knowing two identities; returns
    (Proc, agents address, public address)."""
    tokens = tmp_path / "tokens.txt"
    tokens.write_text("vortlin-dev-01 %s\nplanta-02 %s\n" % (TOKEN, TOKEN[::-1]))
    proc = start_process([devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0",
                          "-tokens", tokens])
    line = proc.wait_for_line(r"^listening agents=\S+ public=\S+")
    m = re.search(r"agents=(\S+) public=(\S+)", line)
    return proc, m.group(1), m.group(2)


def test_identity_save_restarts_without_a_rebuild_and_config_save_rebuilds(
        gateway, start_agent, config_path):
    gw, agents, public = gateway
    uno, dos = TextTarget("soy uno"), TextTarget("soy dos")
    try:
        port = free_port()
        listen = AdminAddress("127.0.0.1:%d" % port, config_path)
        # "Tres " is disabled and not in normalised form, as a hand-edited file
        # may hold it: only a configuration save rewrites it.
        write_config(config_path, admin_listen=listen, server=agents, server_name="localhost", tls=False,
                     token=TOKEN, tunnels=[tunnel("Uno", "uno", "127.0.0.1", uno.port, True),
                                           tunnel("Tres", "Tres ", "127.0.0.1", 1, False)])
        agent = start_agent("-config", config_path)
        agent.wait_for_port(port)
        gw.wait_for_line(r"agent vortlin-dev-01 registered uno\b", stream="stderr")
        wait_until(lambda: status_by_subdomain(listen)["uno"]["connected"], "uno connected")
        assert public_get(public, "uno") == (200, "soy uno")

        # Identity save: the tunnels restart under the new identity; the table
        # and the tunnel list stay exactly as they were (no rebuild, nothing
        # normalised), entries keep their history.
        before = status_by_subdomain(listen)
        r = post_json(listen, "/api/identity", {"agent_id": " Planta-02 ", "token": TOKEN[::-1]})
        assert (r.status, r.text) == (200, '{"ok":true}\n')
        gw.wait_for_line(r"agent vortlin-dev-01 \(uno\) disconnected", stream="stderr")
        gw.wait_for_line(r"agent planta-02 registered uno\b", stream="stderr")
        after = status_by_subdomain(listen)
        assert sorted(after) == sorted(before) == ["Tres ", "uno"]
        assert "connected_at" in after["uno"]
        assert [t["subdomain"] for t in api(listen, "GET", "/api/config").json()["tunnels"]] == ["uno", "Tres "]
        assert api(listen, "GET", "/api/status").json()["agent_id"] == "planta-02"
        wait_until(lambda: public_get(public, "uno") == (200, "soy uno"), "uno served again")

        # Configuration save: the table follows the new list at once (names,
        # normalised subdomains), the tunnels restart, the new subdomain registers.
        r = post_json(listen, "/api/config", {"name": "Planta", "tunnels": [
            tunnel("Dos", " Dos ", "127.0.0.1", dos.port, True), tunnel("Tres", "Tres ", "127.0.0.1", 1, False)]})
        assert (r.status, r.text) == (200, '{"ok":true}\n')
        table = status_by_subdomain(listen)
        assert sorted(table) == ["dos", "tres"]
        assert table["dos"]["name"] == "Dos"
        assert table["dos"]["local_url"] == "http://127.0.0.1:%d" % dos.port
        gw.wait_for_line(r"agent planta-02 \(uno\) disconnected", stream="stderr")
        gw.wait_for_line(r"agent planta-02 registered dos\b", stream="stderr")
        wait_until(lambda: status_by_subdomain(listen)["dos"]["connected"], "dos connected")
        wait_until(lambda: public_get(public, "dos") == (200, "soy dos"), "dos served")
        assert json.loads(config_path.read_text())["tunnels"][1]["subdomain"] == "tres"
    finally:
        uno.close()
        dos.close()

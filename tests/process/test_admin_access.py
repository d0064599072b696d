"""Who may change the agent: the admin key beside the configuration, and the
sessions opened with it. Every request that changes something or makes the
agent connect somewhere is tried by an unprivileged local account (nobody,
through setpriv) without the key, with a wrong one, with the cookie of an
ended session and with the cookie of an open one replayed without its
secret, as a server on another port of this host would get it from the
admin's browser: each gets 401 and changes nothing; the same requests with
the key work as before. Reads stay open to everyone; the key shows up
nowhere."""

import http.client
import json
import os
import re
import stat
import subprocess

import pytest

from harness import (DEFAULT_CONFIG, EXIT_WAIT, LOG_PREFIX, WAIT, AdminAddress, TextTarget, admin_key,
                     admin_key_path, as_account, free_port, wait_until, write_config)

TOKEN = "t0ken-0123456789-abcdefgh"
DISABLED = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]
NEEDS_LOGIN = "se necesita la clave de administración o una sesión iniciada con ella"
WRONG_KEY = "clave de administración incorrecta"
SESSION_ENDED = "la sesión terminó o venció: inicia sesión de nuevo"
KEY_NEEDED = "se necesita la clave de administración"

# A request as an account without the key makes it: it reads what it can and
# sends what it is given, on stdin (nothing secret in its arguments).
CLIENT = r"""
import http.client, json, sys
job = json.load(sys.stdin)
out = {"key_error": None, "replies": []}
try:
    open(job["key_path"]).read()
except OSError as e:
    out["key_error"] = e.__class__.__name__
host, port = job["listen"].rsplit(":", 1)
for method, path, body, headers in job["requests"]:
    c = http.client.HTTPConnection(host, int(port), timeout=30)
    c.request(method, path, body=None if body is None else body.encode(), headers=headers)
    r = c.getresponse()
    out["replies"].append([r.status, r.read().decode(), dict(r.getheaders())])
    c.close()
json.dump(out, sys.stdout)
"""


def as_nobody(listen, config_path, requests):
    """Runs `requests` ([method, path, body or None, headers]) from an
    account without rights (nobody); returns (the error reading admin.key or
    None, [(status, body, headers)])."""
    job = {"listen": str(listen), "key_path": admin_key_path(config_path), "requests": requests}
    r = subprocess.run(as_account(["/usr/bin/python3", "-c", CLIENT]), input=json.dumps(job), capture_output=True,
                       text=True, timeout=EXIT_WAIT * 4)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    return out["key_error"], [tuple(x) for x in out["replies"]]


def request(listen, method, path, body=None, headers=None):
    """One request from this (root) process; (status, body text, headers)."""
    host, port = str(listen).rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        c.request(method, path, body=None if body is None else body.encode(), headers=headers or {})
        r = c.getresponse()
        return r.status, r.read().decode(), dict(r.getheaders())
    finally:
        c.close()


def bearer(key):
    return {"Authorization": "Bearer " + key}


def session_of(listen, key):
    """A session opened with the key, as the page's dialog opens it: the
    headers the page sends with it (the cookie and the session's secret)."""
    status, body, headers = request(listen, "POST", "/api/login", json.dumps({"key": key}),
                                    {"Content-Type": "application/json"})
    assert status == 200
    cookie = re.match(r"vortlin_session=([0-9a-f]{64}); ", headers["Set-Cookie"]).group(1)
    secret = json.loads(body)["session_secret"]
    assert re.fullmatch(r"[0-9a-f]{64}", secret) and secret != cookie
    return {"Cookie": "vortlin_session=" + cookie, "X-Vortlin-Session": secret}


def tunnel(name, sub, port, enabled=True):
    return {"name": name, "subdomain": sub, "local_host": "127.0.0.1", "local_port": port, "enabled": enabled}


@pytest.fixture
def gateway(start_process, devgateway_path, tmp_path):
    """A development gateway knowing the identity; (Proc, agents address, registrations())."""
    tokens = tmp_path / "tokens.txt"
    tokens.write_text("vortlin-dev-01 %s\nplanta-02 %s\n" % (TOKEN, TOKEN[::-1]))
    proc = start_process([devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0", "-tokens", tokens])
    line = proc.wait_for_line(r"^listening agents=\S+ public=\S+")
    agents = re.search(r"agents=(\S+)", line).group(1)
    return proc, agents, lambda: [l for l in proc.stderr_lines if re.search(r" registered app\b", l)]


@pytest.fixture
def published(gateway, start_agent, shared_dir):
    """An agent whose tunnel "app" is registered at the gateway, with its
    configuration where any account can reach it (only the key and what the
    agent makes are private); (agent Proc, AdminAddress, config path, target)."""
    _, agents, registrations = gateway
    target = TextTarget("destino")
    config_path = shared_dir / "VortlinLinks" / "config.json"
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, server=agents, server_name="localhost", tls=False,
                 token=TOKEN, tunnels=[tunnel("App", "app", target.port)])
    os.chmod(config_path.parent, 0o755)
    os.chmod(config_path, 0o644)
    agent = start_agent("-config", config_path)
    agent.wait_for_port(port)
    wait_until(lambda: len(registrations()) == 1, "the tunnel's registration")
    yield agent, AdminAddress("127.0.0.1:%d" % port, config_path), config_path, target
    target.close()


def changes(config_json, identity_json):
    """Every route and method that writes, or makes the agent connect
    somewhere: (method, path, body). Other methods than POST are changes too
    (the route answers 405 once admitted)."""
    return [
        ("POST", "/api/config", config_json), ("PUT", "/api/config", config_json), ("DELETE", "/api/config", None),
        ("POST", "/api/identity", identity_json), ("PUT", "/api/identity", identity_json),
        ("POST", "/api/test?subdomain=app", None), ("PATCH", "/api/test?subdomain=app", None),
        ("POST", "/api/reconnect", None), ("DELETE", "/api/reconnect", None),
        ("POST", "/api/login-code", None),
        ("POST", "/api/requests", None), ("POST", "/metrics", None), ("POST", "/api/session", None),
    ]


def test_without_the_key_no_account_changes_anything(published, gateway):
    agent, listen, config_path, _ = published
    _, _, registrations = gateway
    key = listen.key
    ended = session_of(listen, key)
    assert request(listen, "POST", "/api/logout", headers=ended)[0] == 200
    live = session_of(listen, key)
    wrong_secret = dict(live, **{"X-Vortlin-Session": live["X-Vortlin-Session"][::-1]})
    file_before = config_path.read_bytes()
    live_before = request(listen, "GET", "/api/config")[1]
    connected_before = json.loads(request(listen, "GET", "/api/status")[1])["tunnels"][0]["connected_at"]

    # The key file: the agent's account's alone.
    st = os.stat(admin_key_path(config_path))
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o600, os.geteuid())
    assert re.fullmatch(r"[0-9a-f]{64}\n", open(admin_key_path(config_path)).read())

    config_json = json.dumps({"name": "intruso", "tunnels": [tunnel("SSH", "ssh", 22)]})
    identity_json = json.dumps({"agent_id": "intruso", "token": "i" * 40})
    wrong = ("0" if key[0] != "0" else "1") + key[1:]
    proofs = [
        ({}, NEEDS_LOGIN),
        (bearer(wrong), WRONG_KEY),
        (bearer(key[:-1]), WRONG_KEY),
        ({"Authorization": "Basic " + key}, WRONG_KEY),
        (ended, SESSION_ENDED),
        ({"Cookie": "vortlin_session=" + key, "X-Vortlin-Session": live["X-Vortlin-Session"]}, SESSION_ENDED),
        # The cookie of an open session, as the admin's browser sends it to
        # any server on another port of 127.0.0.1, is no proof without the
        # secret only the page holds.
        ({"Cookie": live["Cookie"]}, NEEDS_LOGIN),
        (wrong_secret, SESSION_ENDED),
    ]
    cases = [(method, path, body, proof, text) for method, path, body in changes(config_json, identity_json)
             for proof, text in proofs]
    key_error, replies = as_nobody(listen, config_path, [[m, p, b, h] for m, p, b, h, _ in cases])
    assert key_error == "PermissionError", "nobody cannot read the admin key"
    for (method, path, _, proof, text), (status, body, headers) in zip(cases, replies):
        if path == "/api/login-code" and "Authorization" not in proof:
            text = KEY_NEEDED  # a session is not enough to make login codes
        assert (status, json.loads(body)) == (401, {"error": text}), (method, path, proof)
        assert headers.get("WWW-Authenticate") == 'Bearer realm="Vortlin Links Agent"'
        assert headers.get("X-Frame-Options") == "DENY", "the browser policy comes with a refusal too"

    assert config_path.read_bytes() == file_before, "nothing saved"
    assert request(listen, "GET", "/api/config")[1] == live_before
    status = json.loads(request(listen, "GET", "/api/status")[1])
    assert status["agent_id"] == "vortlin-dev-01"
    assert status["tunnels"][0]["connected_at"] == connected_before, "nothing restarted"
    assert len(registrations()) == 1
    # A restart with the key is the only one there is.
    # The replayed cookie neither used nor ended the session the page holds.
    assert request(listen, "POST", "/api/logout", headers={"Cookie": live["Cookie"]})[0] == 200
    assert json.loads(request(listen, "GET", "/api/session", headers=live)[1]) == {"admin": True}
    assert request(listen, "POST", "/api/reconnect", headers=bearer(key))[0] == 200
    wait_until(lambda: len(registrations()) == 2, "the registration after the admitted restart")
    wait_until(lambda: json.loads(request(listen, "GET", "/api/status")[1])["tunnels"][0].get("connected_at")
               not in (None, connected_before), "the new connection")
    assert len(registrations()) == 2
    assert agent.popen.poll() is None


def test_reads_stay_open_to_every_account(published):
    _, listen, config_path, _ = published
    key_error, replies = as_nobody(listen, config_path, [
        ["GET", "/", None, {}], ["POST", "/", None, {}], ["GET", "/api/status", None, {}],
        ["POST", "/api/status", None, {}], ["GET", "/api/config", None, {}], ["GET", "/api/identity", None, {}],
        ["GET", "/api/requests", None, {}], ["GET", "/metrics", None, {}], ["GET", "/api/session", None, {}],
        ["GET", "/nowhere", None, {}], ["POST", "/api/logout", None, {}],
    ])
    assert key_error == "PermissionError"
    assert [r[0] for r in replies] == [200, 200, 200, 200, 200, 200, 200, 200, 200, 404, 200]
    assert "VORTLIN LINKS" in replies[0][1]
    assert json.loads(replies[2][1])["tunnels"][0]["subdomain"] == "app"
    assert json.loads(replies[4][1])["tunnels"][0]["subdomain"] == "app"
    assert json.loads(replies[5][1]) == {"agent_id": "vortlin-dev-01", "token": ""}
    assert "vortlin_tunnel_connected" in replies[7][1]
    assert json.loads(replies[8][1]) == {"admin": False}


def test_with_the_key_or_a_session_every_change_works_as_before(published, gateway, run_agent, base_env):
    agent, listen, config_path, target = published
    _, _, registrations = gateway
    key = listen.key
    seen = []

    def call(method, path, body=None, headers=None):
        reply = request(listen, method, path, body, headers)
        seen.append(reply)
        return reply

    status, body, _ = call("POST", "/api/test?subdomain=app", headers=bearer(key))
    assert status == 200 and json.loads(body)["ok"] is True
    status, body, _ = call("POST", "/api/config", json.dumps({"name": "Planta", "tunnels": [tunnel("App", "app",
                                                                                                     target.port)]}),
                           bearer(key))
    assert (status, json.loads(body)) == (200, {"ok": True})
    assert json.loads(config_path.read_text())["name"] == "Planta"
    wait_until(lambda: len(registrations()) == 2, "the restart after the save")

    cookie = session_of(listen, key)
    assert json.loads(call("GET", "/api/session", headers=cookie)[1]) == {"admin": True}
    status, body, _ = call("POST", "/api/identity", json.dumps({"agent_id": "planta-02", "token": TOKEN[::-1]}),
                           dict(cookie, **{"Content-Type": "application/json"}))
    assert (status, json.loads(body)) == (200, {"ok": True})
    assert json.loads(config_path.read_text())["agent_id"] == "planta-02"
    assert call("POST", "/api/reconnect", headers=cookie)[:2] == (200, '{"ok":true}\n')
    # A session cannot make login codes: only the key can.
    assert call("POST", "/api/login-code", headers=cookie)[0] == 401
    status, body, _ = call("POST", "/api/login-code", headers=bearer(key))
    assert status == 200 and re.fullmatch(r'\{"code":"[0-9a-f]{64}","expires_in":60\}\n', body)
    # Methods a route does not take are still 405 once admitted.
    assert call("PUT", "/api/config", headers=bearer(key))[:2] == (405, "")

    # The key shows up nowhere: no reply (page included), no log line, no
    # output, not in the agent's command line or environment.
    for path in ("/", "/api/status", "/api/config", "/api/identity", "/api/requests", "/metrics", "/api/session"):
        call("GET", path, headers=bearer(key))
    call("POST", "/api/reconnect", headers=bearer(key[::-1]))
    call("POST", "/api/login", json.dumps({"key": key[::-1]}))
    for status, body, headers in seen:
        assert key not in body and key not in json.dumps(headers), (status, body)
        assert cookie["X-Vortlin-Session"] not in body + json.dumps(headers), (status, body)
    log = (config_path.parent / "logs" / "agent.log").read_text()
    assert "admin: refused POST /api/reconnect" in log
    for secret in (key, key[::-1], cookie["Cookie"].split("=", 1)[1], cookie["X-Vortlin-Session"]):
        assert secret not in log and secret not in agent.stdout and secret not in agent.stderr
    with open("/proc/%d/cmdline" % agent.pid, "rb") as f:
        assert key.encode() not in f.read()
    with open("/proc/%d/environ" % agent.pid, "rb") as f:
        assert key.encode() not in f.read()
    # Status for monitoring needs nothing either.
    wait_until(lambda: json.loads(request(listen, "GET", "/api/status")[1])["tunnels"][0]["connected"],
               "the tunnel connected again")
    r = run_agent("-config", config_path, "status", env=base_env)
    assert r.returncode == 0 and "App" in r.stdout and key not in r.stdout + r.stderr, r


def test_the_key_is_made_once_and_a_new_one_ends_every_session(start_agent, config_path):
    port = free_port()
    listen = "127.0.0.1:%d" % port
    write_config(config_path, admin_listen=listen, tunnels=DISABLED)
    agent = start_agent("-config", config_path)
    agent.wait_for_port(port)
    key_path = admin_key_path(config_path)
    agent.wait_for_line(LOG_PREFIX + re.escape("admin key created: %s" % key_path) + "$")
    first = admin_key(config_path)
    session = session_of(listen, first)
    agent.stop()

    # A restart keeps the key; sessions live in memory only.
    agent = start_agent("-config", config_path)
    agent.wait_for_port(port)
    agent.wait_for_line("admin UI: ")
    assert admin_key(config_path) == first
    assert not any("admin key created" in l for l in agent.stdout_lines)
    assert request(listen, "POST", "/api/reconnect", headers=session)[0] == 401
    second_session = session_of(listen, first)
    agent.stop()

    # Deleting the file makes a new key at the next start.
    os.remove(key_path)
    agent = start_agent("-config", config_path)
    agent.wait_for_port(port)
    agent.wait_for_line(re.escape("admin key created: %s" % key_path))
    new = admin_key(config_path)
    assert new != first
    for proof in (bearer(first), second_session):
        assert request(listen, "POST", "/api/reconnect", headers=proof)[0] == 401
    assert request(listen, "POST", "/api/reconnect", headers=bearer(new))[0] == 200


@pytest.mark.parametrize("case", ["unreadable", "unwritable folder", "not a key", "a folder"])
def test_a_key_file_that_cannot_be_read_or_made_stops_the_start(run_agent, agent_path, shared_dir, case):
    # The agent runs as nobody here, so the file system's own rights apply.
    folder = shared_dir / "VortlinLinks"
    config_path = folder / "config.json"
    write_config(config_path, admin_listen="127.0.0.1:%d" % free_port(), tunnels=DISABLED)
    key_path = admin_key_path(config_path)
    os.makedirs(folder / "logs")
    os.chown(folder / "logs", 65534, 65534)
    os.chmod(config_path, 0o644)
    if case == "unreadable":
        os.chown(folder, 65534, 65534)
        with open(key_path, "w") as f:
            f.write("ab" * 32 + "\n")
        os.chmod(key_path, 0o600)  # root's
        want = r"admin key: open %s: permission denied" % re.escape(key_path)
    elif case == "unwritable folder":
        os.chmod(folder, 0o755)  # root's: nobody cannot make the file
        want = r"admin key: open %s/\.admin\.key\.tmp-\w+: permission denied" % re.escape(str(folder))
    elif case == "not a key":
        os.chown(folder, 65534, 65534)
        with open(key_path, "w") as f:
            f.write("password\n")
        os.chown(key_path, 65534, 65534)
        want = re.escape("admin key: %s holds no admin key (64 hexadecimal digits); delete it and start the agent "
                         "again to make a new one" % key_path)
    else:
        os.chown(folder, 65534, 65534)
        os.mkdir(key_path)
        want = r"admin key: read %s: is a directory" % re.escape(key_path)
    before = config_path.read_bytes()
    setpriv, *args = as_account([agent_path, "-config", config_path])
    r = run_agent(*args, program=setpriv)
    assert r.returncode == 1, r
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and re.fullmatch(LOG_PREFIX + want, lines[0]), r.stdout + r.stderr
    assert config_path.read_bytes() == before
    log = (folder / "logs" / "agent.log").read_text().splitlines()
    assert log == lines, "the line is in the log file too"


def test_refused_attempts_are_logged_a_few_lines_a_minute(running_agent, config_path):
    agent, listen = running_agent
    for i in range(40):
        assert request(listen, "POST", "/api/config", "{}", bearer("%064x" % i))[0] == 401
    refused = lambda: [l for l in agent.stdout_lines if "admin: refused" in l]  # noqa: E731
    wait_until(lambda: len(refused()) == 5, "the refusal lines")
    assert all(re.fullmatch(LOG_PREFIX + r"admin: refused POST /api/config from 127\.0\.0\.1:\d+: wrong admin key",
                            l) for l in refused()), refused()
    # Reads are never refused nor logged.
    assert request(listen, "GET", "/api/config")[0] == 200
    assert len(refused()) == 5
    log = (config_path.parent / "logs" / "agent.log").read_text()
    for i in range(40):
        assert "%064x" % i not in log


@pytest.mark.parametrize("setting,max_age", [("2", 2), ("43199", 43199), ("43200", 43200), ("86400", 43200),
                                             ("0", 43200), ("-5", 43200), ("2s", 43200), ("", 43200)])
def test_sessions_can_be_made_shorter_for_tests_but_never_longer(start_agent, base_env, config_path, setting,
                                                                 max_age):
    port = free_port()
    listen = "127.0.0.1:%d" % port
    write_config(config_path, admin_listen=listen, tunnels=DISABLED)
    agent = start_agent("-config", config_path, env=dict(base_env, VORTLIN_ADMIN_SESSION_SECONDS=setting))
    agent.wait_for_port(port)
    agent.wait_for_line("admin UI: ")
    shortened = [l[20:] for l in agent.stdout_lines if "admin sessions end after" in l]
    assert shortened == ([] if max_age == 43200 else
                         ["admin sessions end after %d s (VORTLIN_ADMIN_SESSION_SECONDS)" % max_age])
    key = admin_key(config_path)
    status, body, headers = request(listen, "POST", "/api/login", json.dumps({"key": key}),
                                    {"Content-Type": "application/json"})
    assert status == 200
    assert headers["Set-Cookie"].endswith("; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict" % max_age)
    if max_age == 2:
        cookie = {"Cookie": headers["Set-Cookie"].split(";")[0],
                  "X-Vortlin-Session": json.loads(body)["session_secret"]}
        assert request(listen, "GET", "/api/session", headers=cookie)[1] == '{"admin":true}\n'
        wait_until(lambda: request(listen, "GET", "/api/session", headers=cookie)[1] == '{"admin":false}\n',
                   "the session to expire", timeout=WAIT)
        assert request(listen, "POST", "/api/reconnect", headers=cookie)[0] == 401

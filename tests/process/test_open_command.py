"""`open`: the admin page in the desktop's browser, logged in with a one-time
code when the account can read the admin key, read-only otherwise, always
with one line saying which. Under sudo the browser runs as the account that
ran sudo, never as root. The browser is an xdg-open stand-in first on PATH
that records who ran it and what it was given."""

import json
import os
import re
import stat
import time

import pytest

from harness import (DEFAULT_CONFIG, WAIT, admin_key, admin_key_path, as_account, free_port, write_config,
                     write_program)

DISABLED = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]
LOGIN_LINE = r"Enlace de acceso de un solo uso, válido 60 s: (http://127\.0\.0\.1:\d+/#login=([0-9a-f]{64}))"


@pytest.fixture
def browser(shared_dir, base_env):
    """An xdg-open stand-in that any account may run, first on PATH; returns
    (env, opened()), opened() waiting for its record: (uid, URL)."""
    bin_dir = shared_dir / "bin"
    bin_dir.mkdir()
    os.chmod(bin_dir, 0o755)
    record = shared_dir / "opened.txt"
    write_program(bin_dir / "xdg-open",
                  '#!/bin/sh\nprintf "%%s %%s" "$(id -u)" "$1" > "%s.$$" && mv "%s.$$" "%s"\n'
                  % (record, record, record))
    env = dict(base_env, PATH=str(bin_dir) + os.pathsep + base_env["PATH"])
    env.pop("SUDO_USER", None)

    def opened():
        deadline = time.monotonic() + WAIT
        while not record.exists():
            if time.monotonic() > deadline:
                pytest.fail("the browser was never started")
            time.sleep(0.05)
        uid, url = record.read_text().split(" ", 1)
        return int(uid), url

    return env, opened


@pytest.fixture
def sudo(browser):
    """The environment of `sudo vortlin-links-agent open` run by nobody."""
    env, opened = browser
    return dict(env, SUDO_USER="nobody", SUDO_UID="65534", SUDO_GID="65534"), opened


def start_admin_agent(start_agent, config_path):
    """An agent on its own admin port; returns its admin "host:port"."""
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, server="127.0.0.1:%d" % free_port(),
                 tls=False, tunnels=DISABLED)
    proc = start_agent("-config", config_path)
    proc.wait_for_port(port)
    return proc, "127.0.0.1:%d" % port


def login(listen, code):
    """Trades a login code as the page does; (status, the session cookie or None)."""
    import http.client

    host, port = listen.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        c.request("POST", "/api/login", body=json.dumps({"code": code}), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie")
        return r.status, (re.match(r"vortlin_session=([0-9a-f]{64});", cookie).group(1) if cookie else None)
    finally:
        c.close()


def test_under_sudo_open_logs_in_and_the_browser_runs_as_the_invoking_account(run_agent, start_agent, sudo,
                                                                             config_path):
    env, opened = sudo
    agent, listen = start_admin_agent(start_agent, config_path)
    r = run_agent("-config", config_path, "open", env=env)
    assert (r.returncode, r.stderr) == (0, ""), r
    m = re.fullmatch(LOGIN_LINE + "\n", r.stdout)
    assert m, r.stdout
    url, code = m.groups()
    assert url == "http://%s/#login=%s" % (listen, code)
    assert opened() == (65534, url), "the browser runs as the account that ran sudo, with the link"
    key = admin_key(config_path)
    assert key not in r.stdout and key not in url and code != key

    # The code opens one session, once.
    status, session = login(listen, code)
    assert status == 200 and session
    assert login(listen, code) == (401, None)
    log = (config_path.parent / "logs" / "agent.log").read_text()
    assert "admin: session opened with a login code" in log
    assert key not in log and code not in log and session not in log
    assert agent.popen.poll() is None


def test_as_root_without_sudo_no_browser_is_started_but_the_link_is_printed(run_agent, start_agent, browser,
                                                                            config_path):
    env, _ = browser
    _, listen = start_admin_agent(start_agent, config_path)
    r = run_agent("-config", config_path, "open", env=env)
    assert (r.returncode, r.stderr) == (0, ""), r
    m = re.fullmatch(LOGIN_LINE + r" \(sin navegador: no se abre como root\)\n", r.stdout)
    assert m, r.stdout
    assert login(listen, m.group(2))[0] == 200, "the printed link works (a server reached over SSH)"


def test_an_account_that_cannot_read_the_key_gets_the_read_only_page_and_why(run_agent, start_agent, browser,
                                                                             agent_path, shared_dir):
    env, opened = browser
    # The configuration where the account can read it: only the key is private.
    config_path = shared_dir / "VortlinLinks" / "config.json"
    _, listen = start_admin_agent(start_agent, config_path)
    os.chmod(config_path.parent, 0o755)
    os.chmod(config_path, 0o644)
    key_path = admin_key_path(config_path)
    st = os.stat(key_path)
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o600, os.geteuid())

    setpriv, *args = as_account([agent_path, "-config", config_path, "open"])
    r = run_agent(*args, env=env, program=setpriv)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == ("Solo lectura: esta cuenta no puede leer la clave de administración "
                        "(open %s: permission denied). Página: http://%s\n" % (key_path, listen))
    assert opened() == (65534, "http://" + listen)


@pytest.mark.parametrize("content,url", [
    ('{"admin_listen": "127.0.0.1:9123"}', "http://127.0.0.1:9123"),
    ('{"ADMIN_LISTEN": "[::1]:7080", "tunnels": []}', "http://[::1]:7080"),
    ("{}", "http://127.0.0.1:7075"),
    ("not json", "http://127.0.0.1:7075"),
    (None, "http://127.0.0.1:7075"),
])
def test_open_shows_the_admin_address_of_the_configuration(run_agent, sudo, config_path, content, url):
    env, opened = sudo
    if content is not None:
        config_path.parent.mkdir(parents=True)
        config_path.write_text(content)
    r = run_agent("-config", config_path, "OPEN", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    # No agent ever ran here: there is no key yet.
    assert r.stdout == ("Solo lectura: aún no hay clave de administración (el agente la crea al iniciarse) "
                        "(%s). Página: %s\n" % (admin_key_path(config_path), url))
    assert opened() == (65534, url)
    if content is None:
        assert not config_path.parent.exists(), "open creates nothing"
    else:
        assert config_path.read_text() == content, "open changes nothing"
        assert sorted(os.listdir(config_path.parent)) == ["config.json"]


def test_with_the_key_but_no_agent_answering_the_page_is_read_only(run_agent, sudo, config_path):
    env, opened = sudo
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, tunnels=DISABLED)
    with open(admin_key_path(config_path), "w") as f:
        f.write("ab" * 32 + "\n")
    r = run_agent("-config", config_path, "open", env=env)
    assert r.returncode == 0
    assert re.fullmatch(r"Solo lectura: ningún agente responde \(127\.0\.0\.1:%d: .+\)\. Página: http://127\.0\.0\.1:%d\n"
                        % (port, port), r.stdout), r.stdout
    assert opened() == (65534, "http://127.0.0.1:%d" % port)


def test_a_key_replaced_while_the_agent_runs_is_refused_by_it(run_agent, start_agent, sudo, config_path):
    env, opened = sudo
    _, listen = start_admin_agent(start_agent, config_path)
    with open(admin_key_path(config_path), "w") as f:
        f.write("cd" * 32 + "\n")
    r = run_agent("-config", config_path, "open", env=env)
    assert r.returncode == 0
    assert r.stdout == ("Solo lectura: el agente no aceptó la clave de administración (clave de administración "
                        "incorrecta). Página: http://%s\n" % listen)
    assert opened() == (65534, "http://" + listen)


def test_open_without_a_browser_still_exits_zero_with_its_line(run_agent, base_env, config_path, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    r = run_agent("-config", config_path, "open", env=dict(base_env, PATH=str(empty), SUDO_USER="nobody"))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("Solo lectura: aún no hay clave de administración"), r.stdout

"""The Windows executable under Wine: version line, configuration creation,
console run, the service's whole life under Wine's service control manager,
the management commands' printed lines and errors, and `open`."""

import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import threading

import pytest

from harness import free_port
from wine_support import WAIT, port_open, processes_running, wait_until

SERVICE = "VortlinLinksAgent"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\VortlinLinksAgent"
VERSION_LINE = "Vortlin Links Agent v0.6.2"

# Windows error codes whose system texts the commands pass on.
ERROR_SERVICE_ALREADY_RUNNING = 1056
ERROR_SERVICE_DOES_NOT_EXIST = 1060
ERROR_SERVICE_NOT_ACTIVE = 1062
ERROR_INVALID_LEVEL = 124


@pytest.fixture(scope="session")
def system_text(wine, unit_exe):
    """system_text(code): the system's message text for a Windows error code,
    as the Windows side formats it (asked of the Windows test program)."""
    cache = {}

    def text(code):
        if code not in cache:
            r = wine.run(unit_exe, "--error-text=%d" % code)
            assert r.returncode == 0, r.describe()
            cache[code] = r.stdout.rstrip("\n")
            assert cache[code] and not cache[code].startswith("winapi error"), r.describe()
        return cache[code]
    return text


# ---- Linux peers -----------------------------------------------------------

class _TargetHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("linux target saw " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def local_target():
    """A plain HTTP server on 127.0.0.1; returns its port."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _TargetHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


class Gateway:
    def __init__(self, popen, agents, public):
        self.popen, self.agents, self.public = popen, agents, public

    def get(self, subdomain, path):
        """A public request for `subdomain`; returns (status, body)."""
        host, port = self.public.rsplit(":", 1)
        c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
        try:
            c.request("GET", path, headers={"Host": "%s.localhost:%s" % (subdomain, port)})
            r = c.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            c.close()


def _start_gateway(devgateway_path, *extra):
    p = subprocess.Popen([devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0", *extra],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline().decode()
    m = re.search(r"agents=(\S+) public=(\S+)", line)
    if not m:
        p.kill()
        pytest.fail("development gateway did not start: %r" % line)
    return Gateway(p, m.group(1), m.group(2))


@pytest.fixture
def gateway(devgateway_path):
    g = _start_gateway(devgateway_path)
    yield g
    g.popen.kill()
    g.popen.wait()


@pytest.fixture
def tls_gateway(devgateway_path, tmp_path):
    """A TLS gateway whose certificate (for "gateway.test") comes from a
    private CA; returns (Gateway, path of the CA certificate)."""
    ca_key, ca_crt = tmp_path / "ca.key", tmp_path / "ca.crt"
    key, csr, crt = tmp_path / "gw.key", tmp_path / "gw.csr", tmp_path / "gw.crt"
    ext = tmp_path / "ext.cnf"
    ext.write_text("subjectAltName=DNS:gateway.test\n")
    for argv in (
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=Vortlin Wine test CA"],
        ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=gateway.test"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
         "-out", crt, "-days", "2", "-extfile", ext],
    ):
        subprocess.run([str(a) for a in argv], check=True, capture_output=True, timeout=WAIT)
    g = _start_gateway(devgateway_path, "-cert", str(crt), "-key", str(key))
    yield g, ca_crt
    g.popen.kill()
    g.popen.wait()


# ---- helpers ------------------------------------------------------------------

def agent_config(admin_port, gateway_address, target_port, subdomain, tls=False, server_name="gateway.test"):
    return {
        "name": "Equipo Wine",
        "agent_id": "wine-agent-01",
        "server": gateway_address,
        "server_name": server_name,
        "token": "secreto",
        "admin_listen": "127.0.0.1:%d" % admin_port,
        "tls": tls,
        "tunnels": [{"name": "Destino Linux", "subdomain": subdomain, "local_host": "127.0.0.1",
                     "local_port": target_port, "enabled": True}],
    }


def write_json(path, value):
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)


def admin_request(port, method, path, body=None, key=None):
    """One admin API request; (status, parsed JSON or None)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        c.request(method, path, body=None if body is None else json.dumps(body).encode(),
                  headers={"Authorization": "Bearer " + key} if key else {})
        r = c.getresponse()
        raw = r.read()
        return r.status, json.loads(raw) if raw else None
    finally:
        c.close()


def read_admin_key(config_dir):
    """The admin key the agent made beside its configuration: 64 hexadecimal digits."""
    with open(os.path.join(str(config_dir), "admin.key"), encoding="ascii") as f:
        text = f.read()
    assert re.fullmatch(r"[0-9a-f]{64}\n", text), text
    return text.strip()


def assert_login_link(url, port):
    """A login link of the agent on `port` opens one session, once; returns its code."""
    m = re.fullmatch(r"http://127\.0\.0\.1:%d/#login=([0-9a-f]{64})" % port, url)
    assert m, url
    assert admin_request(port, "POST", "/api/login", {"code": m.group(1)})[0] == 200
    assert admin_request(port, "POST", "/api/login", {"code": m.group(1)}) == (
        401, {"error": "el código de acceso no es válido, ya se usó o venció"})
    return m.group(1)


def admin_get(port, path):
    """The body of a 200 answer of the admin server to GET `path`."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        c.request("GET", path)
        r = c.getresponse()
        assert r.status == 200
        return r.read()
    finally:
        c.close()


def api_status(port):
    return json.loads(admin_get(port, "/api/status"))


def build_info(port):
    """The labels of /metrics' vortlin_build_info."""
    text = admin_get(port, "/metrics").decode()
    [line] = [l for l in text.splitlines() if l.startswith("vortlin_build_info{")]
    return dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', line))


def recorded_sources(exe):
    """What the build of `exe` recorded of the sources its OpenSSL and libcurl
    came from (scripts/build-windows-deps.sh): {library: (version, note)}."""
    with open(os.path.join(os.path.dirname(exe), "CMakeCache.txt"), encoding="utf-8") as f:
        deps = re.search(r"^VORTLIN_MINGW_DEPS:\w+=(.*)$", f.read(), re.M).group(1)
    with open(os.path.join(deps, "SOURCES"), encoding="utf-8") as f:
        return {fields[0]: (fields[2], fields[4]) for fields in (line.rstrip("\n").split("\t") for line in f)}


def wait_connected(port, subdomain):
    def connected():
        try:
            doc = api_status(port)
        except (OSError, ValueError, http.client.HTTPException):
            return None
        return [t for t in doc.get("tunnels") or [] if t.get("subdomain") == subdomain and t.get("connected")]
    return wait_until(connected, "tunnel %s to show as connected" % subdomain)


def assert_relays(gateway, subdomain):
    status, body = gateway.get(subdomain, "/desde/windows?x=1")
    assert (status, body) == (200, "linux target saw /desde/windows?x=1")


def quoted(arg):
    """The quoting CommandLineToArgvW reads back (what install registers)."""
    return '"%s"' % arg if (" " in arg or "\t" in arg) else arg


def expect_line(result, line, code):
    assert (result.returncode, result.stdout) == (code, line + "\n"), result.describe()


# ---- tests --------------------------------------------------------------------

def wait_stopped(wine, what="the service to stop"):
    """Waits for the service's stopped state; returns its `sc query` then."""
    def stopped():
        info = wine.service_query(SERVICE)
        return info if info and info.get("STATE") == "1" else None
    return wait_until(stopped, what)


def uninstall_ran_service(wine, exe):
    """`uninstall` of a service that has run: Wine, like Windows, removes a
    deleted service once its process has ended, which may still be under way
    when the service reports that it stopped."""
    expect_line(wine.run(exe, "uninstall"), "Servicio Vortlin Links eliminado.", 0)
    wait_until(lambda: wine.service_query(SERVICE) is None, "the service to be removed")


def test_win32_unit_program_passes(wine, unit_exe):
    r = wine.run(unit_exe, timeout=300)
    assert r.returncode == 0, r.describe()
    assert "[  PASSED  ]" in r.stdout, r.describe()


def test_version_line(wine, agent_exe):
    for flag in ("-version", "--version", "-version=false"):
        expect_line(wine.run(agent_exe, flag), VERSION_LINE, 0)


def test_install_creates_default_config_under_programdata_and_registers_identity(wine, agent_exe, system_text):
    config = wine.c_drive("ProgramData", "VortlinLinks", "config.json")
    assert not os.path.exists(config)

    # The command word in capitals works like install.
    expect_line(wine.run(agent_exe, "INSTALL"), "Servicio Vortlin Links instalado.", 0)
    try:
        with open(config, encoding="utf-8") as f:
            created = json.load(f)
        assert created["agent_id"] == "vortlin-dev-01"
        assert created["admin_listen"] == "127.0.0.1:7075"
        assert [t["subdomain"] for t in created["tunnels"]] == ["vortlin-dev"]

        assert wine.reg_value(SERVICE_KEY, "ImagePath") == (
            quoted(wine.path(agent_exe)) + r" service -config C:\ProgramData\VortlinLinks\config.json")
        assert wine.reg_value(SERVICE_KEY, "DisplayName") == "VORTLIN Links Agent"
        assert wine.reg_value(SERVICE_KEY, "Type") == "0x10"
        assert wine.reg_value(SERVICE_KEY, "Start") == "0x2"
        assert wine.reg_value(SERVICE_KEY, "ErrorControl") == "0x0"
        description = wine.reg_value(SERVICE_KEY, "Description")
        assert description is not None and description.startswith("T") and description.endswith(
            "nel seguro VORTLIN para Drovia y Menstel"), description
        assert wine.service_query(SERVICE)["STATE"] == "1"  # installed, not started

        expect_line(wine.run(agent_exe, "install"), "ERROR: el servicio ya existe", 1)
    finally:
        expect_line(wine.run(agent_exe, "uninstall"), "Servicio Vortlin Links eliminado.", 0)
    assert wine.service_query(SERVICE) is None
    expect_line(wine.run(agent_exe, "uninstall"), "ERROR: " + system_text(ERROR_SERVICE_DOES_NOT_EXIST), 1)


def test_install_sets_restart_policy_and_warns_about_the_part_wine_refuses(wine, agent_exe, system_text, tmp_path):
    config = tmp_path / "restart" / "config.json"
    write_json(config, agent_config(free_port(), "127.0.0.1:1", 1, "wine-restart"))
    r = wine.run(agent_exe, "-config", wine.path(config), "install")
    try:
        # Wine takes the failure actions (and keeps them nowhere: no
        # FailureActions value, nothing from QueryServiceConfig2W) but refuses
        # the level that makes a stop with an error exit code a failure; the
        # service is registered all the same, with a warning on standard error
        # that leaves standard output its one line.
        assert (r.returncode, r.stdout) == (0, "Servicio Vortlin Links instalado.\n"), r.describe()
        assert r.stderr == ("AVISO: este sistema no admite reiniciar el servicio cuando se detiene con error "
                            "(%s); solo se reiniciar\u00e1 tras un cierre inesperado\n"
                            % system_text(ERROR_INVALID_LEVEL)), r.describe()
        assert wine.service_query(SERVICE)["STATE"] == "1"
        assert wine.reg_value(SERVICE_KEY, "Description") is not None
    finally:
        expect_line(wine.run(agent_exe, "uninstall"), "Servicio Vortlin Links eliminado.", 0)


def test_install_refuses_empty_tunnel_list_and_registers_nothing(wine, agent_exe, tmp_path):
    config = tmp_path / "cfg" / "config.json"
    write_json(config, {"agent_id": "x", "tunnels": []})
    expect_line(wine.run(agent_exe, "-config", wine.path(config), "install"),
                "ERROR: config v0.4 requiere tunnels", 1)
    assert wine.service_query(SERVICE) is None


@pytest.mark.parametrize("command", ["start", "stop"])
def test_control_of_missing_service_fails_with_system_text(wine, agent_exe, system_text, command):
    expect_line(wine.run(agent_exe, command), "ERROR: " + system_text(ERROR_SERVICE_DOES_NOT_EXIST), 1)


def test_console_run_serves_status_and_relays_over_tls_trusting_ssl_cert_file(
        wine, agent_exe, tls_gateway, local_target, tmp_path):
    gw, ca = tls_gateway
    admin = free_port()
    config = tmp_path / "console" / "config.json"
    write_json(config, agent_config(admin, gw.agents, local_target, "wine-console", tls=True))

    proc = wine.start(agent_exe, "-config", wine.path(config), env={"SSL_CERT_FILE": wine.path(ca)})
    wait_until(lambda: port_open(admin) or proc.popen.poll() is not None, "the admin port")
    assert proc.popen.poll() is None, proc.output()

    doc = api_status(admin)
    assert (doc["version"], doc["agent_id"], doc["name"]) == ("0.6.2", "wine-agent-01", "Equipo Wine")
    wait_connected(admin, "wine-console")
    assert_relays(gw, "wine-console")

    # The OpenSSL and libcurl built into the executable: their versions as
    # they give them, and the sources its build recorded (Debian's, or the
    # upstream tarball of the version Debian ships, said as such).
    labels = build_info(admin)
    sources = recorded_sources(agent_exe)
    assert set(sources) == {"openssl", "libcurl"}, sources
    for library, (version, note) in sources.items():
        assert labels[library] == "%s (bundled: %s)" % (version.split("-")[0], note), (library, labels)

    # The banner reached the console and the log file beside the configuration.
    log = tmp_path / "console" / "logs" / "agent.log"
    text = wait_until(lambda: os.path.exists(log) and "admin UI: http://127.0.0.1:%d" % admin
                      in open(log, encoding="utf-8").read() and open(log, encoding="utf-8").read(),
                      "the banner in agent.log")
    assert re.search(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Vortlin Links Agent v0\.6\.2$", text, re.M), text
    assert "agent: wine-agent-01" in proc.output()
    proc.stop()


def test_console_run_rejects_gateway_not_trusted(wine, agent_exe, tls_gateway, local_target, tmp_path):
    gw, _ = tls_gateway
    admin = free_port()
    config = tmp_path / "untrusted" / "config.json"
    write_json(config, agent_config(admin, gw.agents, local_target, "wine-untrusted", tls=True))
    proc = wine.start(agent_exe, "-config", wine.path(config))
    wait_until(lambda: port_open(admin) or proc.popen.poll() is not None, "the admin port")

    def failed():
        tunnel = api_status(admin)["tunnels"][0]
        return tunnel.get("last_error") and tunnel
    tunnel = wait_until(failed, "a connection error")
    assert not tunnel["connected"]
    assert "certificate" in tunnel["last_error"], tunnel
    proc.stop()


def test_service_life_from_folder_with_blanks(wine, agent_exe, system_text, gateway, local_target, tmp_path):
    # Executable and configuration both in folders whose names hold blanks.
    install_dir = tmp_path / "Program Files" / "Vortlin Links"
    install_dir.mkdir(parents=True)
    exe = install_dir / "vortlin-links-agent.exe"
    shutil.copy(agent_exe, exe)
    admin = free_port()
    config = tmp_path / "Datos del agente" / "config.json"
    write_json(config, agent_config(admin, gateway.agents, local_target, "wine-service"))

    expect_line(wine.run(exe, "-config", wine.path(config), "install"), "Servicio Vortlin Links instalado.", 0)
    try:
        assert wine.reg_value(SERVICE_KEY, "ImagePath") == '"%s" service -config "%s"' % (
            wine.path(exe), wine.path(config))
        expect_line(wine.run(exe, "-config", wine.path(config), "install"), "ERROR: el servicio ya existe", 1)
        expect_line(wine.run(exe, "stop"), "ERROR: " + system_text(ERROR_SERVICE_NOT_ACTIVE), 1)

        expect_line(wine.run(exe, "start"), "Servicio iniciado.", 0)
        wait_until(lambda: port_open(admin), "the service's admin port")
        assert wine.service_query(SERVICE)["STATE"] == "4"
        assert api_status(admin)["agent_id"] == "wine-agent-01"
        wait_connected(admin, "wine-service")
        assert_relays(gateway, "wine-service")
        expect_line(wine.run(exe, "start"), "ERROR: " + system_text(ERROR_SERVICE_ALREADY_RUNNING), 1)

        # A service has no console; its log still reaches the file.
        log = tmp_path / "Datos del agente" / "logs" / "agent.log"
        wait_until(lambda: os.path.exists(log) and "agent: wine-agent-01" in open(log, encoding="utf-8").read(),
                   "the banner in the service's agent.log")

        expect_line(wine.run(exe, "stop"), "Servicio detenido.", 0)
        stopped = wait_stopped(wine)
        assert stopped["WIN32_EXIT_CODE"] == "0"
        wait_until(lambda: not port_open(admin), "the admin port to close")
        expect_line(wine.run(exe, "stop"), "ERROR: " + system_text(ERROR_SERVICE_NOT_ACTIVE), 1)
    finally:
        uninstall_ran_service(wine, exe)


def test_stopped_service_process_ends_while_its_tunnel_waits_to_dial_again(wine, agent_exe, tmp_path):
    # Nothing listens at the gateway's address: at the stop the tunnel is
    # waiting to dial again. The service must reach the stopped state and its
    # process end. A crash in the stop (the threads that end then once broke
    # the heap) left the state at "stop pending"; one on the way out starts
    # Wine's debugger, which keeps the process alive, and with it the program
    # file and the registration of a service deleted meanwhile (what an
    # uninstall does).
    folder = tmp_path / "redial"
    folder.mkdir()
    exe = folder / "vortlin-links-agent.exe"
    shutil.copy(agent_exe, exe)
    admin = free_port()
    config = folder / "config.json"
    write_json(config, agent_config(admin, "127.0.0.1:%d" % free_port(), free_port(), "wine-redial"))
    expect_line(wine.run(exe, "-config", wine.path(config), "install"), "Servicio Vortlin Links instalado.", 0)
    try:
        expect_line(wine.run(exe, "start"), "Servicio iniciado.", 0)
        wait_until(lambda: port_open(admin), "the service's admin port")
        wait_until(lambda: api_status(admin)["tunnels"][0].get("last_error"), "a refused dial")
        expect_line(wine.run(exe, "stop"), "Servicio detenido.", 0)
        stopped = wait_stopped(wine)
        assert stopped["WIN32_EXIT_CODE"] == "0"
        # Well below the minute after which Wine's service manager kills a
        # stopped service's process that is still there, which would hide
        # one held by the debugger.
        wait_until(lambda: not processes_running(wine.path(exe)), "the stopped service's process to end", timeout=30)
    finally:
        uninstall_ran_service(wine, exe)


def test_service_whose_run_fails_stops_with_exit_code_1(wine, agent_exe, gateway, local_target, tmp_path):
    # The admin address is taken, so the run routine ends by itself.
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    admin = blocker.getsockname()[1]
    config = tmp_path / "busy" / "config.json"
    write_json(config, agent_config(admin, gateway.agents, local_target, "wine-busy"))
    expect_line(wine.run(agent_exe, "-config", wine.path(config), "install"), "Servicio Vortlin Links instalado.", 0)
    try:
        expect_line(wine.run(agent_exe, "start"), "Servicio iniciado.", 0)
        stopped = wait_stopped(wine, "the failed service to stop")
        assert stopped["WIN32_EXIT_CODE"] == "1"
    finally:
        blocker.close()
        uninstall_ran_service(wine, agent_exe)


@pytest.fixture
def recorded_urls(wine, tmp_path):
    """Makes Wine's browser launcher run a script that records the URL it is
    given; returns the record file's path."""
    record = tmp_path / "opened-urls"
    script = tmp_path / "record-url.sh"
    script.write_text('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
    script.chmod(0o755)
    r = wine.run("reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", str(script), "/f")
    assert r.returncode == 0, r.describe()
    return record


def opened(record):
    """The URLs the handler received; Wine's handler adds the root path's "/"."""
    return [u[:-1] if u.endswith("/") and u.count("/") == 3 else u for u in record.read_text().splitlines()]


def test_open_shows_admin_address_of_config_without_touching_files(wine, agent_exe, recorded_urls, tmp_path):
    config = tmp_path / "open" / "config.json"
    write_json(config, {"admin_listen": "127.0.0.1:7555", "tunnels": [{"subdomain": "x"}]})
    before = config.read_bytes()
    r = wine.run(agent_exe, "-config", wine.path(config), "open")
    # No agent ever ran with this configuration: no key, a read-only page.
    assert (r.returncode, r.stdout) == (0, "Solo lectura: aún no hay clave de administración (el agente la crea al "
                                           "iniciarse) (%s). Página: http://127.0.0.1:7555\n"
                                        % wine.path(tmp_path / "open" / "admin.key")), r.describe()
    wait_until(lambda: os.path.exists(recorded_urls) and recorded_urls.read_text(), "the URL handler to run")
    assert opened(recorded_urls) == ["http://127.0.0.1:7555"]
    assert config.read_bytes() == before
    assert sorted(os.listdir(tmp_path / "open")) == ["config.json"]


def test_open_without_config_falls_back_and_creates_nothing(wine, agent_exe, recorded_urls, tmp_path):
    missing = tmp_path / "nothing-here" / "config.json"
    r = wine.run(agent_exe, "-config", wine.path(missing), "open")
    assert r.returncode == 0 and r.stdout.startswith("Solo lectura: aún no hay clave de administración"), \
        r.describe()
    wait_until(lambda: os.path.exists(recorded_urls) and recorded_urls.read_text(), "the URL handler to run")
    assert opened(recorded_urls) == ["http://127.0.0.1:7075"]
    assert not os.path.exists(tmp_path / "nothing-here")


def test_the_console_run_makes_its_key_and_open_logs_in_with_it(wine, agent_exe, gateway, local_target,
                                                                  recorded_urls, tmp_path):
    admin = free_port()
    folder = tmp_path / "keyed"
    write_json(folder / "config.json", agent_config(admin, gateway.agents, local_target, "wine-keyed"))
    proc = wine.start(agent_exe, "-config", wine.path(folder / "config.json"))
    wait_until(lambda: port_open(admin) or proc.popen.poll() is not None, "the admin port")
    assert proc.popen.poll() is None, proc.output()
    key = read_admin_key(folder)
    before = (folder / "config.json").read_bytes()

    # Without the key nothing changes; with it, as before.
    change = {"name": "Cambiado", "tunnels": agent_config(admin, gateway.agents, local_target, "wine-keyed")["tunnels"]}
    assert admin_request(admin, "POST", "/api/config", change) == (
        401, {"error": "se necesita la clave de administración o una sesión iniciada con ella"})
    assert admin_request(admin, "POST", "/api/reconnect", key="0" * 64)[0] == 401
    assert (folder / "config.json").read_bytes() == before
    assert admin_request(admin, "POST", "/api/config", change, key=key) == (200, {"ok": True})
    assert api_status(admin)["name"] == "Cambiado"

    # `open` reads the key (Wine grants this account what Windows grants an
    # administrator) and opens the page with a one-time login link.
    r = wine.run(agent_exe, "-config", wine.path(folder / "config.json"), "open")
    assert r.returncode == 0, r.describe()
    m = re.fullmatch(r"Enlace de acceso de un solo uso, válido 60 s: (\S+)\n", r.stdout)
    assert m, r.describe()
    wait_until(lambda: os.path.exists(recorded_urls) and recorded_urls.read_text(), "the URL handler to run")
    assert opened(recorded_urls) == [m.group(1)]
    code = assert_login_link(m.group(1), admin)
    for text in (r.stdout, proc.output(), (folder / "logs" / "agent.log").read_text()):
        assert key not in text and code not in text.replace(m.group(1), "")
    proc.stop()


def test_started_by_service_manager_without_service_word_runs_as_service(
        wine, agent_exe, gateway, local_target, tmp_path):
    # The program tells by itself that the service control manager started it.
    admin = free_port()
    config = tmp_path / "noword" / "config.json"
    write_json(config, agent_config(admin, gateway.agents, local_target, "wine-noword"))
    expect_line(wine.run(agent_exe, "-config", wine.path(config), "install"), "Servicio Vortlin Links instalado.", 0)
    try:
        r = wine.run("reg", "add", SERVICE_KEY, "/v", "ImagePath", "/t", "REG_SZ", "/f",
                     "/d", "%s -config %s" % (quoted(wine.path(agent_exe)), quoted(wine.path(config))))
        assert r.returncode == 0, r.describe()
        expect_line(wine.run(agent_exe, "start"), "Servicio iniciado.", 0)
        wait_until(lambda: port_open(admin), "the admin port")
        assert wine.service_query(SERVICE)["STATE"] == "4"
        expect_line(wine.run(agent_exe, "stop"), "Servicio detenido.", 0)
        stopped = wait_stopped(wine)
        assert stopped["WIN32_EXIT_CODE"] == "0"
    finally:
        uninstall_ran_service(wine, agent_exe)

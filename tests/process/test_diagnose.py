"""`diagnose` against the faults a site's network makes, each made with the
real component on loopback or in a namespace the test creates: a closed
gateway port, a name that does not resolve (a mount namespace with its own
/etc/hosts and name service switch, in a network namespace with only
loopback), a proxy that wants a login or forbids the gateway (tinyproxy), TLS
interception (mitmproxy in front of the development gateway, with its own
CA), a clock a year ahead and a year back (faketime) against a valid gateway
certificate, a target that is down and an HTTPS target whose certificate is
not the trusted one; and the happy path through the development gateway over
TLS 1.3, with the agent running. Each fault gives the failed step, its hint
and exit status 1; the happy path every step passed and exit status 0.
"""

import hashlib
import json
import os
import re
import shutil
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from end_to_end_setup import AGENT_ID, TOKEN, Setup, public_request, write_app_config
from harness import EXIT_WAIT, WAIT, free_port, wait_until, write_config
# The tinyproxy set-up of the gateway proxy tests, and its fixtures.
from test_gateway_proxy import (GATEWAY_NAME, PROXY_VARIABLES, gateway_cert, hosts_file, needs_tools,  # noqa: F401
                                setup)

MITMDUMP = shutil.which("mitmdump") or "/usr/bin/mitmdump"
FAKETIME = shutil.which("faketime") or "/usr/bin/faketime"


def diagnose(run_agent, config_path, env, *extra, prefix=(), binds=()):
    """Runs `diagnose -json` and returns (exit status, report, steps by name)."""
    args = ["-config", config_path, "diagnose", "-json", *extra]
    if prefix:
        r = subprocess.run([*prefix, *[str(a) for a in args]], env=env, capture_output=True,
                           timeout=EXIT_WAIT, encoding="utf-8", errors="replace", stdin=subprocess.DEVNULL)
    else:
        r = run_agent(*args, env=env, binds=binds)
    try:
        report = json.loads(r.stdout)
    except ValueError:
        pytest.fail("no JSON report\nexit %r\n--- stdout ---\n%s\n--- stderr ---\n%s" % (r.returncode, r.stdout,
                                                                                        r.stderr))
    return r.returncode, report, {s["name"]: s for s in report["steps"]}


def failed_step(code, report, steps, name, also=()):
    """The failed step `name` of a report that must fail there (exit 1); no
    other step fails but those named in `also`."""
    failed = [s for s in report["steps"] if not s["ok"]]
    assert code == 1, report
    assert report["ok"] is False
    assert [s["name"] for s in failed] == [name, *also], json.dumps(report, indent=1, ensure_ascii=False)
    step = failed[0]
    assert step["hint"], step
    return step


def clean_env(base_env, pki=None, **extra):
    env = dict(base_env)
    for name in ("SSL_CERT_DIR",) + PROXY_VARIABLES:
        env.pop(name, None)
    if pki is not None:
        env["SSL_CERT_FILE"] = str(pki / "ca.pem")
    env.update(extra)
    return env


@pytest.fixture
def gateway(start_process, devgateway_path, pki, tmp_path):
    """The development gateway over TLS 1.3 with the private CA's certificate
    for localhost; no agent."""
    s = Setup(start_process, devgateway_path, pki, tmp_path)
    s.start_gateway()
    return s


def site_config(config_path, gateway_address, target_port=None, tunnels=None):
    """A configuration for the gateway at `gateway_address` (checked as
    localhost), an admin port nobody answers on, and the given tunnels or one
    to the target on 127.0.0.1:`target_port`."""
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server=gateway_address, server_name="localhost",
                 tls=True, admin_listen="127.0.0.1:%d" % free_port(),
                 tunnels=tunnels or [{"name": "App", "subdomain": "app", "local_host": "127.0.0.1",
                                      "local_port": target_port, "enabled": True}])


def test_the_happy_path_checks_every_step_and_ends_with_status_0(system, run_agent, config_path, base_env, pki):
    s, agent, listen = system
    registered = len(s.registrations())
    env = clean_env(base_env, pki)
    code, report, steps = diagnose(run_agent, config_path, env)
    assert code == 0, json.dumps(report, indent=1, ensure_ascii=False)
    assert report["ok"] is True
    assert list(steps) == ["config", "gateway.proxy", "gateway.dns", "gateway.tcp", "gateway.tls",
                           "target.app.dns", "target.app.tcp", "target.app.http", "agent.app"]
    for step in report["steps"]:
        assert step["ok"] and step["hint"] == "" and step["elapsed_ms"] >= 0 and step["title"], step
    assert re.search(r"^TLSv1\.3, TLS_\w+; certificado válido para localhost", steps["gateway.tls"]["detail"])
    assert "emisor: CN=Vortlin test ca" in steps["gateway.tls"]["detail"]
    assert re.search(r"SHA-256: ([0-9A-F]{2}:){31}[0-9A-F]{2}", steps["gateway.tls"]["detail"])
    assert re.search(r"→ HTTP 200 en \d+ ms$", steps["target.app.http"]["detail"])
    assert steps["agent.app"]["detail"] == "conectado; destino accesible"
    assert TOKEN not in json.dumps(report)
    # It never registered: the gateway saw the agent's one registration only.
    assert len(s.registrations()) == registered

    r = run_agent("-config", config_path, "diagnose", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    marks = [line[0] for line in r.stdout.splitlines() if line[:1] in ("✓", "✗")]
    assert marks == ["✓"] * len(steps), r.stdout
    assert r.stdout.rstrip().endswith("Todo en orden: %d pasos comprobados." % len(steps)), r.stdout


def test_a_closed_gateway_port_fails_the_tcp_step(run_agent, config_path, base_env, pki, local_service):
    site_config(config_path, "127.0.0.1:%d" % free_port(), local_service.port)
    code, report, steps = diagnose(run_agent, config_path, clean_env(base_env, pki))
    step = failed_step(code, report, steps, "gateway.tcp")
    assert "conexión rechazada" in step["detail"]
    assert "permita la salida TCP" in step["hint"]
    assert "gateway.tls" not in steps, "the road stops at its first failure"


@pytest.mark.parametrize("nsswitch,resolv,detail,hint", [
    # Only the namespace's own hosts file is asked: the name is unknown.
    ("hosts: files\n", "nameserver 127.0.0.1\n", "el nombre no existe", "Revise el nombre en \"server\""),
    # The hosts file, then a DNS server that does not answer.
    ("hosts: files dns\n", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", "No se pudo resolver",
     "El DNS de este equipo no responde"),
])
def test_a_gateway_name_that_does_not_resolve_fails_the_name_step(
        isolated_net, in_private_mounts, needs_private_mounts, agent_path, tmp_path, config_path, base_env, pki,
        nsswitch, resolv, detail, hint):
    files = {"hosts": "127.0.0.1 localhost\n", "nsswitch.conf": nsswitch, "resolv.conf": resolv}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    site_config(config_path, "gateway.unknown.test:7001", free_port())
    prefix = isolated_net + in_private_mounts(
        [agent_path], [(tmp_path / name, "/etc/" + name) for name in files])
    code, report, steps = diagnose(None, config_path, clean_env(base_env, pki), prefix=prefix)
    # In a network namespace of its own the local target is not there either.
    step = failed_step(code, report, steps, "gateway.dns", also=["target.app.tcp"])
    assert "gateway.unknown.test" in step["detail"] and detail in step["detail"], step
    assert hint in step["hint"], step


@pytest.fixture
def proxied(setup, tmp_path, config_path, base_env, pki):
    """The gateway named gateway.proxytest behind tinyproxy (test_gateway_proxy's
    set-up); returns a function that configures an agent for it and runs
    diagnose with HTTPS_PROXY set to the given URL."""

    def run(run_agent, proxy_url, gateway_port=None):
        write_config(config_path, agent_id=AGENT_ID, token=TOKEN,
                     server="%s:%d" % (GATEWAY_NAME, gateway_port or setup.gateway_port),
                     server_name=GATEWAY_NAME, tls=True, admin_listen="127.0.0.1:%d" % free_port(),
                     tunnels=[{"name": "App", "subdomain": "app", "local_host": "127.0.0.1",
                               "local_port": setup.service.port, "enabled": True}])
        return diagnose(run_agent, config_path, clean_env(base_env, pki, HTTPS_PROXY=proxy_url))

    return run


def test_through_a_proxy_the_connect_and_the_gateways_tls_pass(setup, proxied, run_agent):
    proxy = setup.proxy()
    code, report, steps = proxied(run_agent, "http://" + proxy.address)
    assert code == 0, json.dumps(report, indent=1, ensure_ascii=False)
    assert list(steps)[:6] == ["config", "gateway.proxy", "proxy.dns", "proxy.tcp", "gateway.connect", "gateway.tls"]
    assert steps["gateway.proxy"]["detail"] == "por el proxy %s (variable HTTPS_PROXY)" % proxy.address
    assert steps["gateway.connect"]["detail"] == "el proxy %s respondió 200 a CONNECT %s:%d" % (
        proxy.address, GATEWAY_NAME, setup.gateway_port)
    assert "certificado válido para " + GATEWAY_NAME in steps["gateway.tls"]["detail"]
    assert proxy.connects() == [str(setup.gateway_port)]
    assert TOKEN not in proxy.log and AGENT_ID not in proxy.log
    assert not setup.registrations()


def test_a_proxy_that_wants_a_login_or_forbids_the_gateway_fails_the_connect_step(setup, proxied, run_agent):
    login = setup.proxy(auth=("operador", "s3cr3t"))
    only443 = setup.proxy(connect_ports=[443])
    cases = [
        ("http://" + login.address, r"\(407\)", "pide usuario y contraseña"),
        ("http://operador:otra@" + login.address, r"\(40[17]\)", "no aceptó el usuario o la contraseña"),
        ("http://" + only443.address, r"\(respuesta 403\)", "Las reglas del proxy no permiten"),
    ]
    for url, detail, hint in cases:
        code, report, steps = proxied(run_agent, url)
        step = failed_step(code, report, steps, "gateway.connect")
        assert re.search(detail, step["detail"]), step
        assert hint in step["hint"], step
        assert "otra" not in json.dumps(report), "the proxy's password in the report"
        assert steps["gateway.proxy"]["ok"] and steps["proxy.tcp"]["ok"]
    assert "con usuario y contraseña" in proxied(run_agent, cases[1][0])[2]["gateway.proxy"]["detail"]
    assert not setup.registrations()


def test_tls_interception_by_an_appliance_fails_the_tls_step(gateway, start_process, run_agent, config_path,
                                                             base_env, pki, tmp_path, local_service):
    if not os.path.exists(MITMDUMP):
        pytest.fail("mitmproxy is not installed (scripts/install-deps.sh installs it)")
    port = free_port()
    # In front of the gateway, answering its clients with certificates of its
    # own CA (made in its private configuration folder) for the names they ask.
    mitm = start_process([MITMDUMP, "--set", "confdir=%s" % (tmp_path / "mitmproxy"),
                          "--mode", "reverse:https://%s" % gateway.agents, "--ssl-insecure",
                          "--listen-host", "127.0.0.1", "--listen-port", str(port)])
    mitm.wait_for_line(r"Proxy server listening", stream="any")
    site_config(config_path, "127.0.0.1:%d" % port, local_service.port)
    code, report, steps = diagnose(run_agent, config_path, clean_env(base_env, pki))
    step = failed_step(code, report, steps, "gateway.tls")
    assert "unable to get local issuer certificate" in step["detail"], step
    assert "emisor: O=mitmproxy, CN=mitmproxy" in step["detail"], step
    assert "inspección TLS" in step["detail"]
    assert "excluya 127.0.0.1:%d de la inspección TLS" % port in step["hint"]
    assert not gateway.registrations()


@pytest.mark.parametrize("offset,detail,hint", [
    ("+365d", "el reloj de este equipo esté adelantado", "Compruebe primero la fecha y la hora"),
    ("-365d", "El reloj de este equipo está atrasado", "sincronización horaria (NTP)"),
])
def test_a_clock_a_year_off_fails_the_tls_step_and_names_the_clock(gateway, in_private_mounts, agent_path,
                                                                    config_path, base_env, pki, local_service,
                                                                    offset, detail, hint):
    if not os.path.exists(FAKETIME):
        pytest.fail("faketime is not installed (scripts/install-deps.sh installs it)")
    site_config(config_path, gateway.agents, local_service.port)
    prefix = in_private_mounts([FAKETIME, "-f", offset, agent_path])
    code, report, steps = diagnose(None, config_path, clean_env(base_env, pki), prefix=prefix)
    step = failed_step(code, report, steps, "gateway.tls")
    assert detail in step["detail"], step
    assert "Reloj de este equipo: " in step["detail"]
    assert hint in step["hint"], step


class TLSTarget:
    """An HTTPS local target on 127.0.0.1 presenting `cert` (PEM) with `key`."""

    def __init__(self, cert, key):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(cert), str(key))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def fingerprint(pem_path):
    der = ssl.PEM_cert_to_DER_cert(open(pem_path).read())
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, 64, 2))


def test_a_target_that_is_down_or_presents_another_certificate_fails_its_step(gateway, run_agent, config_path,
                                                                               base_env, pki):
    # The target presents a certificate of a CA the machine does not trust,
    # as devices do; the tunnel trusts it by its fingerprint, or another one.
    target = TLSTarget(pki / "untrusted.pem", pki / "gateway.key")
    try:
        https = "https://127.0.0.1:%d" % target.port
        cases = [
            ({"local_host": "127.0.0.1", "local_port": free_port()}, "target.app.tcp", "conexión rechazada",
             "compruebe que el equipo o el servicio está encendido"),
            ({"local_host": https, "local_tls_fingerprint": fingerprint(pki / "good.pem")}, "target.app.tls",
             "no el de confianza (local_tls_fingerprint %s)" % fingerprint(pki / "good.pem"),
             "presenta otro certificado que el de confianza"),
            ({"local_host": https}, "target.app.tls", "unable to get local issuer certificate",
             "Confiar en este certificado"),
        ]
        for tunnel, name, detail, hint in cases:
            site_config(config_path, gateway.agents,
                        tunnels=[dict({"name": "App", "subdomain": "app", "local_port": 0, "enabled": True},
                                      **tunnel)])
            code, report, steps = diagnose(run_agent, config_path, clean_env(base_env, pki))
            step = failed_step(code, report, steps, name)
            assert detail in step["detail"], step
            assert hint in step["hint"], step
            assert "target.app.http" not in steps

        # Trusted by its own fingerprint, the same target passes.
        site_config(config_path, gateway.agents,
                    tunnels=[{"name": "App", "subdomain": "app", "local_host": https, "local_port": 0,
                              "enabled": True, "local_tls_fingerprint": fingerprint(pki / "untrusted.pem")}])
        code, report, steps = diagnose(run_agent, config_path, clean_env(base_env, pki))
        assert code == 0, json.dumps(report, indent=1, ensure_ascii=False)
        assert "presenta el certificado de confianza" in steps["target.app.tls"]["detail"]
        assert re.search(r"→ HTTP 204 en \d+ ms$", steps["target.app.http"]["detail"])
    finally:
        target.close()


def test_a_disconnected_tunnel_of_the_running_agent_is_a_failed_step(gateway, start_agent, run_agent, config_path,
                                                                     base_env, pki, local_service):
    # The gateway refuses the registration: only the running agent can tell.
    port = free_port()
    write_config(config_path, agent_id=AGENT_ID, token="otro-token-que-no-vale-0123", server=gateway.agents,
                 server_name="localhost", tls=True, admin_listen="127.0.0.1:%d" % port,
                 tunnels=[{"name": "App", "subdomain": "app", "local_host": "127.0.0.1",
                           "local_port": local_service.port, "enabled": True}])
    env = clean_env(base_env, pki)
    agent = start_agent("-config", config_path, env=env)
    agent.wait_for_port(port)
    agent.wait_for_line(r"\[app\] connection ended: registration failed", stream="any")
    code, report, steps = diagnose(run_agent, config_path, env)
    step = failed_step(code, report, steps, "agent.app")
    assert step["detail"].startswith("desconectado: registration failed"), step
    assert "rechazó el registro" in step["hint"]

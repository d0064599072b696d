"""The gateway connection through a site's web proxy: a real proxy (Debian's
tinyproxy, started here on 127.0.0.1 with a private configuration), the
development gateway over TLS 1.3, the real agent and a local service.

A gateway on a loopback address never goes through a proxy (a proxy's
loopback is not this machine's), so the gateway is reached under a name,
gateway.proxytest, that the proxy resolves from a hosts file of its own
(mounted over /etc/hosts in a private mount namespace). The agent only
resolves that name itself when NO_PROXY sends it direct.
"""

import json
import os
import re
import shutil
import subprocess
import time
import urllib.request

import pytest

from harness import WAIT, free_port, wait_until, write_config
from end_to_end_setup import LocalService, api, public_request

TOKEN = "proxy-token-9c2e41b7d05f"
AGENT_ID = "proxy-agent"
GATEWAY_NAME = "gateway.proxytest"
SITE_NAME = "site.proxytest"  # a local service under a name: loopback addresses are never proxied
PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "ALL_PROXY",
                   "all_proxy")
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"


@pytest.fixture
def gateway_cert(pki, tmp_path):
    """gateway.pem/gateway.key for gateway.proxytest, signed by the private CA
    of `pki` (which the agent trusts through SSL_CERT_FILE); returns the folder."""
    d = tmp_path / "gateway-cert"
    d.mkdir()

    def openssl(*args):
        subprocess.run(["openssl", *[str(a) for a in args]], check=True, capture_output=True, timeout=WAIT)

    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + GATEWAY_NAME,
            "-keyout", d / "gateway.key", "-out", d / "gateway.csr")
    (d / "ext.cnf").write_text("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % GATEWAY_NAME)
    openssl("x509", "-req", "-in", d / "gateway.csr", "-CA", pki / "ca.pem", "-CAkey", pki / "ca.key",
            "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2", "-extfile", d / "ext.cnf",
            "-out", d / "gateway.pem")
    return d


@pytest.fixture
def hosts_file(tmp_path):
    p = tmp_path / "hosts"
    p.write_text("127.0.0.1 localhost\n127.0.0.1 %s\n127.0.0.1 %s\n" % (GATEWAY_NAME, SITE_NAME))
    return p


@pytest.fixture
def needs_tools(needs_private_mounts):
    if not os.path.exists(TINYPROXY):
        pytest.fail("tinyproxy is not installed (scripts/install-deps.sh installs it)")


class Tinyproxy:
    """tinyproxy in the foreground on 127.0.0.1, logging everything (its
    standard error is the log), name lookups through the test's hosts file."""

    def __init__(self, start_process, in_private_mounts, hosts_file, tmp_path, port=None, auth=None,
                 connect_ports=None):
        self.port = port or free_port()
        self.address = "127.0.0.1:%d" % self.port
        lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Timeout 60", "LogLevel Info", "MaxClients 20",
                 "Allow 127.0.0.1"]
        if auth:
            lines.append("BasicAuth %s %s" % auth)
        # Without ConnectPort lines tinyproxy tunnels to any port.
        for p in connect_ports or ():
            lines.append("ConnectPort %d" % p)
        self.conf = tmp_path / ("tinyproxy-%d.conf" % self.port)
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc = start_process(in_private_mounts([TINYPROXY, "-d", "-c", self.conf],
                                                    binds=[(hosts_file, "/etc/hosts")]))
        self.proc.wait_for_line(r"Starting main loop", stream="any")

    @property
    def log(self):
        return self.proc.stdout + "\n" + self.proc.stderr

    def connects(self):
        return re.findall(r"CONNECT %s:(\d+)" % re.escape(GATEWAY_NAME), self.log)

    def stop(self):
        self.proc.stop()


class ProxySetup:
    """Gateway (TLS, private CA), local service and the means to start
    proxies and agents for one test."""

    def __init__(self, start_process, in_private_mounts, devgateway_path, pki, gateway_cert, hosts_file, tmp_path,
                 config_path, base_env, agent_path):
        self.start_process = start_process
        self.in_private_mounts = in_private_mounts
        self.hosts_file = hosts_file
        self.tmp_path = tmp_path
        self.config_path = config_path
        self.base_env = base_env
        self.agent_path = agent_path
        self.pki = pki
        tokens = tmp_path / "tokens.txt"
        tokens.write_text("%s %s\n" % (AGENT_ID, TOKEN))
        self.gateway = start_process([
            devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0", "-tokens", tokens,
            "-cert", gateway_cert / "gateway.pem", "-key", gateway_cert / "gateway.key", "-response-timeout", "60"])
        line = self.gateway.wait_for_line(r"^listening agents=\S+ public=\S+ tls=on")
        m = re.search(r"agents=127\.0\.0\.1:(\d+) public=(\S+)", line)
        self.gateway_port = int(m.group(1))
        self.public = m.group(2)
        self.service = LocalService()

    def close(self):
        self.service.close()

    def proxy(self, **kw):
        return Tinyproxy(self.start_process, self.in_private_mounts, self.hosts_file, self.tmp_path, **kw)

    def start_site_agent(self, proxy_env):
        """The agent with one tunnel "app" to the local service named
        site.proxytest, the gateway on loopback (so never proxied), and
        `proxy_env` as its only proxy variables; returns the admin address."""
        port = free_port()
        write_config(self.config_path, agent_id=AGENT_ID, token=TOKEN, server="127.0.0.1:%d" % self.gateway_port,
                     server_name=GATEWAY_NAME, tls=True, admin_listen="127.0.0.1:%d" % port,
                     tunnels=[{"name": "App", "subdomain": "app", "local_host": SITE_NAME,
                               "local_port": self.service.port, "enabled": True}])
        env = dict(self.base_env, SSL_CERT_FILE=str(self.pki / "ca.pem"))
        for name in PROXY_VARIABLES:
            env.pop(name, None)
        env.update(proxy_env)
        agent = self.start_process(self.in_private_mounts([self.agent_path, "-config", self.config_path],
                                                          [(self.hosts_file, "/etc/hosts")]), env=env)
        agent.wait_for_port(port)
        return agent, "127.0.0.1:%d" % port

    def start_agent(self, https_proxy, no_proxy=None, server_name=GATEWAY_NAME, resolve_gateway=False,
                    gateway_port=None):
        """The agent with one tunnel "app", its gateway named gateway.proxytest;
        returns (Proc, admin address)."""
        port = free_port()
        write_config(self.config_path, agent_id=AGENT_ID, token=TOKEN,
                     server="%s:%d" % (GATEWAY_NAME, gateway_port or self.gateway_port), server_name=server_name,
                     tls=True, admin_listen="127.0.0.1:%d" % port,
                     tunnels=[{"name": "App", "subdomain": "app", "local_host": "127.0.0.1",
                               "local_port": self.service.port, "enabled": True}])
        env = dict(self.base_env, SSL_CERT_FILE=str(self.pki / "ca.pem"))
        for name in ("SSL_CERT_DIR",) + PROXY_VARIABLES:
            env.pop(name, None)
        env["HTTPS_PROXY"] = https_proxy
        if no_proxy is not None:
            env["NO_PROXY"] = no_proxy
        binds = [(self.hosts_file, "/etc/hosts")] if resolve_gateway else []
        agent = self.start_process(self.in_private_mounts([self.agent_path, "-config", self.config_path], binds),
                                   env=env)
        agent.wait_for_port(port)
        return agent, "127.0.0.1:%d" % port

    def registrations(self):
        return [l for l in self.gateway.stderr_lines if re.search(r"agent %s registered app\b" % AGENT_ID, l)]

    def wait_registered(self, n=1):
        wait_until(lambda: len(self.registrations()) >= n, "%d registration(s) at the gateway" % n)


@pytest.fixture
def setup(needs_tools, start_process, in_private_mounts, devgateway_path, pki, gateway_cert, hosts_file, tmp_path,
          config_path, base_env, agent_path):
    s = ProxySetup(start_process, in_private_mounts, devgateway_path, pki, gateway_cert, hosts_file, tmp_path,
                   config_path, base_env, agent_path)
    yield s
    s.close()


def app_status(listen):
    status, doc = api(listen, "GET", "/api/status")
    assert status == 200
    return {t["subdomain"]: t for t in doc["tunnels"] or []}["app"]


def wait_for_error(listen, pattern, what):
    deadline = time.monotonic() + WAIT
    while True:
        err = app_status(listen).get("last_error", "")
        if re.search(pattern, err):
            return err
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for %s; last error: %r" % (what, err))
        time.sleep(0.05)


def test_the_tunnel_runs_through_the_proxy_which_sees_only_the_connect(setup):
    proxy = setup.proxy()
    agent, listen = setup.start_agent("http://" + proxy.address)
    setup.wait_registered()
    wait_until(lambda: app_status(listen)["connected"], "the tunnel to show as connected")

    status, headers, body = public_request(setup.public, "POST", "/pedido?n=1", body=b"hola")
    assert status == 201
    assert json.loads(body) == {"method": "POST", "path": "/pedido?n=1", "body": "hola"}

    assert proxy.connects() == [str(setup.gateway_port)], proxy.log
    assert TOKEN not in proxy.log
    assert AGENT_ID not in proxy.log, "the proxy saw the registration: it was not inside TLS"
    agent.wait_for_line(r"\[app\] gateway reached through proxy %s$" % re.escape(proxy.address), stream="any")


def test_a_gateway_certificate_for_another_name_is_refused_inside_the_tunnel(setup):
    proxy = setup.proxy()
    _, listen = setup.start_agent("http://" + proxy.address, server_name="otro.proxytest")
    err = wait_for_error(listen, r"certificate verify failed", "a certificate verification error")
    assert not err.startswith("proxy "), "a gateway error must not read as the proxy's: " + err
    assert proxy.connects(), "the tunnel was opened through the proxy"
    assert not setup.registrations()


def test_proxy_authentication_required_refused_and_accepted(setup):
    # tinyproxy takes only letters, digits and "-._" in passwords; the URL
    # below writes the dot percent-encoded, which must be decoded before use.
    proxy = setup.proxy(auth=("operador", "s3cr3t.planta"))
    # tinyproxy answers wrong credentials with 401 rather than 407.
    cases = [
        ("http://" + proxy.address,
         r"^proxy %s: el proxy exige autenticación \(407\); indique usuario y contraseña en la URL del proxy$"
         % re.escape(proxy.address)),
        ("http://operador:otra@" + proxy.address,
         r"^proxy %s: el proxy rechazó el usuario o la contraseña \(40[17]\)$" % re.escape(proxy.address)),
    ]
    for url, pattern in cases:
        agent, listen = setup.start_agent(url)
        err = wait_for_error(listen, pattern, "the proxy's refusal for " + url)
        assert "otra" not in err and "operador" not in err, "credentials in the message: " + err
        assert not setup.registrations()
        agent.wait_for_line(r"\[app\] connection ended: " + pattern.lstrip("^"), stream="any")
        agent.stop()

    agent, listen = setup.start_agent("http://operador:s3cr3t%2Eplanta@" + proxy.address)
    setup.wait_registered()
    wait_until(lambda: app_status(listen)["connected"], "the tunnel to show as connected")
    status, _, _ = public_request(setup.public, "GET", "/con-clave")
    assert status == 200
    assert TOKEN not in proxy.log and "s3cr3t" not in proxy.log


def test_a_proxy_that_refuses_or_cannot_reach_the_gateway_gives_its_own_error(setup):
    closed = free_port()
    cases = [
        # Its rules allow tunnels to port 443 only.
        (dict(connect_ports=[443]), setup.gateway_port, r"el proxy rechazó la conexión al gateway %s:%d \(respuesta 403\)"),
        # Nothing listens where the proxy is sent.
        ({}, closed, r"el proxy no pudo conectar con el gateway %s:%d \(respuesta 5\d\d\)"),
    ]
    for proxy_options, gateway_port, text in cases:
        proxy = setup.proxy(**proxy_options)
        agent, listen = setup.start_agent("http://" + proxy.address, gateway_port=gateway_port)
        err = wait_for_error(listen, r"^proxy ", "the proxy's refusal")
        assert re.fullmatch(r"proxy %s: " % re.escape(proxy.address) + text % (re.escape(GATEWAY_NAME), gateway_port),
                            err), err
        agent.stop()
        proxy.stop()
    assert not setup.registrations()


def test_no_proxy_sends_the_gateway_direct(setup):
    proxy = setup.proxy()
    _, listen = setup.start_agent("http://" + proxy.address, no_proxy="localhost,.proxytest",
                                  resolve_gateway=True)
    setup.wait_registered()
    wait_until(lambda: app_status(listen)["connected"], "the tunnel to show as connected")
    assert proxy.connects() == [], proxy.log


def test_an_unreachable_proxy_is_named_and_the_agent_reconnects_when_it_returns(setup):
    port = free_port()
    address = "127.0.0.1:%d" % port
    agent, listen = setup.start_agent("http://" + address)
    err = wait_for_error(listen, r"^proxy ", "the unreachable proxy's error")
    assert err.startswith("proxy %s: proxy inalcanzable (" % address), err
    agent.wait_for_line(r"\[app\] connection ended: proxy %s: proxy inalcanzable" % re.escape(address), stream="any")
    assert not setup.registrations()

    proxy = setup.proxy(port=port)
    setup.wait_registered()
    wait_until(lambda: app_status(listen)["connected"], "the tunnel to connect once the proxy is back")
    assert proxy.connects()


def test_requests_to_the_local_service_follow_the_proxy_variables(setup):
    """A plain HTTP local service under a name goes through HTTP_PROXY (or
    http_proxy) unless NO_PROXY (or no_proxy) names it, on every request of a
    connection kept open."""
    proxy = setup.proxy()
    via = "http://" + proxy.address
    cases = [
        ("proxied", {"HTTP_PROXY": via}, True),
        ("named", {"HTTP_PROXY": via, "NO_PROXY": "otro.proxytest," + SITE_NAME}, False),
        ("lower", {"http_proxy": via, "no_proxy": ".proxytest"}, False),
        # Upper case wins when both are set, for the choice and for the request
        # line alike: the proxy is used, and the target sees a plain path.
        ("disagreeing", {"HTTP_PROXY": via, "NO_PROXY": "otro.proxytest", "no_proxy": SITE_NAME}, True),
    ]

    def logged(path):
        return "GET http://%s:%d%s " % (SITE_NAME, setup.service.port, path) in proxy.log

    for name, proxy_env, proxied in cases:
        registered = len(setup.registrations())
        agent, listen = setup.start_site_agent(proxy_env)
        setup.wait_registered(registered + 1)
        wait_until(lambda: app_status(listen)["connected"], "the tunnel to show as connected")
        paths = ["/caso-%s-%d" % (name, i) for i in range(3)]  # the later ones on a reused connection
        for path in paths:
            status, _, body = public_request(setup.public, "GET", path)
            assert status == 200, (name, body)
            assert json.loads(body)["path"] == path
        # A request of the test's own through the proxy: once the proxy's log
        # shows it, it shows every request the agent sent through it before.
        marker = "/marca-%s" % name
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": via}))
        with opener.open("http://%s:%d%s" % (SITE_NAME, setup.service.port, marker), timeout=WAIT) as r:
            assert r.status == 200
        wait_until(lambda: logged(marker), "the proxy to log the marker request")
        assert [logged(p) for p in paths] == [proxied] * len(paths), (name, proxy.log)
        agent.stop()

"""The Windows agent under Wine reaching its gateway through the machine's
WinHTTP proxy setting: the registry value that `netsh winhttp set proxy`
writes, a real proxy on Linux (Debian's tinyproxy) and the development
gateway over TLS.

The gateway is named gateway.test; only the proxy resolves that name (from a
hosts file mounted over /etc/hosts in a private mount namespace), so a
connection that ignored the setting would fail to resolve it.
"""

import os
import re
import shutil
import subprocess

import pytest

from harness import free_port
from wine_support import port_open, wait_until
from test_windows_agent import (agent_config, assert_relays, local_target, tls_gateway,  # noqa: F401 (fixtures)
                                wait_connected, write_json)

CONNECTIONS_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"


def winhttp_settings(proxy, bypass=""):
    """The value as WinHTTP stores it: format 0x18, a counter, flags (2: a
    named proxy), then the proxy list and the bypass list, each as a
    little-endian byte count and that many ASCII characters; as reg.exe hex."""
    def dword(v):
        return v.to_bytes(4, "little")
    blob = dword(0x18) + dword(0) + dword(2) + dword(len(proxy)) + proxy.encode() + dword(len(bypass)) + bypass.encode()
    return blob.hex()


@pytest.fixture
def tinyproxy(tmp_path):
    if not os.path.exists(TINYPROXY):
        pytest.fail("tinyproxy is not installed (scripts/install-deps.sh installs it)")
    port = free_port()
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 gateway.test\n")
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text("Port %d\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nAllow 127.0.0.1\n" % port)
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    log = tmp_path / "tinyproxy.log"
    with open(log, "wb") as out:
        p = subprocess.Popen(unshare + ["--propagation", "private", "--", "sh", "-c",
                                        'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts),
                                        TINYPROXY, "-d", "-c", str(conf)],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: port_open(port) or p.poll() is not None, "tinyproxy to listen")
        if p.poll() is not None:
            pytest.fail("tinyproxy did not start:\n" + log.read_text())
        yield port, log
    finally:
        p.kill()
        p.wait()


def test_the_machine_winhttp_proxy_carries_the_gateway_connection(
        wine, agent_exe, tls_gateway, local_target, tinyproxy, tmp_path):  # noqa: F811
    gw, ca = tls_gateway
    proxy_port, proxy_log = tinyproxy
    gateway_port = int(gw.agents.rsplit(":", 1)[1])
    admin = free_port()
    config = tmp_path / "winhttp" / "config.json"
    write_json(config, agent_config(admin, "gateway.test:%d" % gateway_port, local_target, "wine-proxy", tls=True))

    r = wine.run("reg", "add", CONNECTIONS_KEY, "/v", "WinHttpSettings", "/t", "REG_BINARY", "/d",
                 winhttp_settings("127.0.0.1:%d" % proxy_port, "<local>"), "/f")
    assert r.returncode == 0, r.describe()
    try:
        # Nothing in the environment names a proxy: Wine itself would fall
        # back to http_proxy when the registry had no setting.
        env = {"SSL_CERT_FILE": wine.path(ca)}
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"):
            wine.env.pop(name, None)
        proc = wine.start(agent_exe, "-config", wine.path(config), env=env)
        wait_until(lambda: port_open(admin) or proc.popen.poll() is not None, "the admin port")
        assert proc.popen.poll() is None, proc.output()
        wait_connected(admin, "wine-proxy")
        assert_relays(gw, "wine-proxy")
        assert re.search(r"CONNECT gateway\.test:%d" % gateway_port, proxy_log.read_text()), proxy_log.read_text()
        assert "secreto" not in proxy_log.read_text()
        wait_until(lambda: "gateway reached through proxy 127.0.0.1:%d" % proxy_port in proc.output(),
                   "the log line naming the proxy")
    finally:
        wine.run("reg", "delete", CONNECTIONS_KEY, "/v", "WinHttpSettings", "/f")

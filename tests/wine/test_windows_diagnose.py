"""`diagnose` of the Windows executable under Wine against the development
gateway over TLS 1.3 (its private CA trusted through SSL_CERT_FILE) and a
local target on Linux: every step passed with exit status 0, a closed
gateway port failing its step with exit status 1, and the support bundle
with the Windows service's settings from Wine's service control manager."""

import json
import zipfile

from harness import free_port
# The Linux peers and configuration helpers of the Windows agent's tests.
from test_windows_agent import (SERVICE, agent_config, expect_line, local_target, tls_gateway,  # noqa: F401
                                write_json)
from wine_support import wait_until


def diagnose(wine, agent_exe, config, ca, *extra):
    r = wine.run(agent_exe, "-config", wine.path(config), "diagnose", *extra, env={"SSL_CERT_FILE": wine.path(ca)})
    return r


def test_diagnose_checks_the_road_to_the_gateway_over_tls(wine, agent_exe, tls_gateway, local_target, tmp_path):
    gw, ca = tls_gateway
    config = tmp_path / "diagnose" / "config.json"
    write_json(config, agent_config(free_port(), gw.agents, local_target, "wine-diagnose", tls=True))

    r = diagnose(wine, agent_exe, config, ca, "-json")
    assert r.returncode == 0, r.describe()
    report = json.loads(r.stdout)
    names = [s["name"] for s in report["steps"]]
    assert names == ["config", "gateway.proxy", "gateway.dns", "gateway.tcp", "gateway.tls",
                     "target.wine-diagnose.dns", "target.wine-diagnose.tcp", "target.wine-diagnose.http", "agent"]
    assert report["ok"] is True and all(s["ok"] for s in report["steps"]), r.stdout
    tls = {s["name"]: s for s in report["steps"]}["gateway.tls"]["detail"]
    assert tls.startswith("TLSv1.3, ") and "certificado válido para gateway.test" in tls, tls
    assert "emisor: CN=Vortlin Wine test CA" in tls

    text = diagnose(wine, agent_exe, config, ca)
    assert text.returncode == 0, text.describe()
    assert text.stdout.count("✓ ") == len(names) and "✗" not in text.stdout, text.stdout

    # The gateway's port closed: the TCP step fails, with its hint.
    write_json(config, agent_config(free_port(), "127.0.0.1:%d" % free_port(), local_target, "wine-diagnose",
                                    tls=True))
    r = diagnose(wine, agent_exe, config, ca, "-json")
    assert r.returncode == 1, r.describe()
    failed = [s for s in json.loads(r.stdout)["steps"] if not s["ok"]]
    assert [s["name"] for s in failed] == ["gateway.tcp"], r.stdout
    assert "permita la salida TCP" in failed[0]["hint"]


def test_the_bundle_holds_the_windows_service_settings(wine, agent_exe, tls_gateway, local_target, tmp_path):
    gw, ca = tls_gateway
    config = tmp_path / "bundle" / "config.json"
    cfg = agent_config(free_port(), gw.agents, local_target, "wine-bundle", tls=True)
    cfg["token"] = "token-de-wine-0123456789abcdef"
    write_json(config, cfg)
    expect_line(wine.run(agent_exe, "-config", wine.path(config), "install"), "Servicio Vortlin Links instalado.", 0)
    try:
        bundle = tmp_path / "soporte de wine.zip"
        r = diagnose(wine, agent_exe, config, ca, "-bundle", wine.path(bundle))
        assert r.returncode == 0, r.describe()
        assert "Paquete de soporte escrito en " + wine.path(bundle) in r.stdout
    finally:
        expect_line(wine.run(agent_exe, "uninstall"), "Servicio Vortlin Links eliminado.", 0)
        wait_until(lambda: wine.service_query(SERVICE) is None, "the service to be removed")
    assert cfg["token"].encode() not in bundle.read_bytes()
    with zipfile.ZipFile(bundle) as z:
        assert z.testzip() is None
        parts = {name: z.read(name).decode("utf-8") for name in z.namelist()}
    assert all(cfg["token"] not in text for text in parts.values())
    service = parts["servicio.txt"]
    assert "servicio: VortlinLinksAgent (VORTLIN Links Agent)" in service, service
    assert "línea de comandos: " in service and " service -config " in service, service
    assert "inicio: automático" in service and "estado: detenido" in service, service
    assert "Sistema operativo: " in parts["versiones.txt"] and "OpenSSL 3." in parts["versiones.txt"]
    assert json.loads(parts["config.json"])["token"] == "(retirado del paquete)"

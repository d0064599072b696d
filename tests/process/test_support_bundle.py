"""`diagnose -bundle FILE`: one .zip, opened here with Python's zipfile as a
vendor opens it, with every part it lists, and neither the device token nor
the admin key anywhere in it, compressed or not, although both were planted
where the bundle reads: old log lines, a relayed request's path, the
configuration. The gateway, the agent and the local service run for real
on loopback; the service definition is a unit in the test's own
/etc/systemd/system.
"""

import json
import re
import zipfile

import pytest

from end_to_end_setup import AGENT_ID, TOKEN, Setup, public_request, tunnel_status, write_app_config
from harness import LOG_PREFIX, wait_until

ADMIN_KEY = "7f3a9c1e5b2d4f60" * 4  # 64 hexadecimal digits, as the agent makes its key
PROXY_PASSWORD = "pw-del-proxy-93"
PARTS = ["LEEME.txt", "diagnostico.txt", "diagnostico.json", "agente/status.json", "agente/metrics.txt",
         "agente/requests.json", "config.json", "agent.log", "versiones.txt", "servicio.txt"]


@pytest.fixture
def bundled(start_process, start_agent, run_agent, devgateway_path, pki, local_service, config_path, config_dir,
            base_env, tmp_path, units_dir, needs_private_mounts):
    s = Setup(start_process, devgateway_path, pki, tmp_path)
    s.start_gateway()
    port = write_app_config(config_path, s, local_service)
    listen = "127.0.0.1:%d" % port
    (config_dir / "admin.key").write_text(ADMIN_KEY + "\n")
    # A log from earlier runs, longer than the bundle keeps, with both
    # secrets in lines a careless program could have written.
    logs = config_dir / "logs"
    logs.mkdir()
    old = ["2026/01/02 03:04:05 old line %d" % i for i in range(2500)]
    old[2400] = "2026/01/02 03:04:05 token=%s key=%s" % (TOKEN, ADMIN_KEY)
    (logs / "agent.log").write_text("\n".join(old) + "\n")
    unit = units_dir / "VortlinLinksAgent.service"
    unit.write_text("[Service]\nExecStart=/usr/bin/vortlin-links-agent service -config %s\n" % config_path)
    (units_dir / "VortlinLinksAgent.service.d").mkdir()
    (units_dir / "VortlinLinksAgent.service.d" / "proxy.conf").write_text(
        "[Service]\nEnvironment=HTTPS_PROXY=http://operador:%s@proxy.planta.local:3128\n" % PROXY_PASSWORD)

    env = dict(base_env, SSL_CERT_FILE=str(pki / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)
    agent = start_agent("-config", config_path, env=env)
    agent.wait_for_port(port)
    wait_until(lambda: tunnel_status(listen)["connected"], "the tunnel to show as connected")
    # A request whose path holds the token: the activity list keeps paths.
    status, _, _ = public_request(s.public, "GET", "/consulta?t=" + TOKEN)
    assert status == 200

    bundle = tmp_path / "soporte.zip"
    r = run_agent("-config", config_path, "diagnose", "-bundle", bundle, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.rstrip().endswith("Paquete de soporte escrito en %s" % bundle), r.stdout
    return bundle, config_path


def test_the_bundle_holds_every_part_and_no_secret(bundled):
    bundle, config_path = bundled
    raw = bundle.read_bytes()
    for secret in (TOKEN, ADMIN_KEY, PROXY_PASSWORD):
        assert secret.encode() not in raw
    with zipfile.ZipFile(bundle) as z:
        assert z.testzip() is None, "every entry reads back with its CRC"
        assert z.namelist() == PARTS
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
        parts = {name: z.read(name).decode("utf-8") for name in PARTS}
    for name, text in parts.items():
        for secret in (TOKEN, ADMIN_KEY, PROXY_PASSWORD):
            assert secret not in text, "%s holds a secret" % name

    contents = parts["LEEME.txt"]
    for name in PARTS[1:]:
        assert "\n" + name + "\n    " in contents, contents

    assert parts["diagnostico.txt"].rstrip().endswith("pasos comprobados."), parts["diagnostico.txt"]
    report = json.loads(parts["diagnostico.json"])
    assert report["ok"] is True and report["steps"][0]["name"] == "config"

    status = json.loads(parts["agente/status.json"])
    assert status["agent_id"] == AGENT_ID and status["tunnels"][0]["connected"] is True
    assert re.search(r'^vortlin_build_info\{version="0\.6\.2",openssl="[^"]+",libcurl="[^"]+"\} 1$', parts["agente/metrics.txt"], re.M)
    requests = json.loads(parts["agente/requests.json"])["requests"]
    assert [r["path"] for r in requests] == ["/consulta?t=[secreto retirado]"]

    config = json.loads(parts["config.json"])
    assert config["agent_id"] == AGENT_ID and config["tunnels"][0]["subdomain"] == "app"
    assert config["token"] == "(retirado del paquete)"

    log = parts["agent.log"].splitlines()
    assert len(log) == 2000
    assert log[-1].startswith(tuple("0123456789")) and re.match(LOG_PREFIX, log[-1])
    assert "2026/01/02 03:04:05 token=[secreto retirado] key=[secreto retirado]" in log
    assert not any(line.endswith("old line 0") for line in log), "older lines than the last 2,000"

    versions = parts["versiones.txt"]
    assert versions.startswith("Vortlin Links Agent 0.6.2\nOpenSSL 3.")
    assert re.search(r"^libcurl \d+\.\d+\.\d+", versions, re.M)
    assert re.search(r"^Sistema operativo: .*Linux", versions, re.M)

    service = parts["servicio.txt"]
    assert "# /etc/systemd/system/VortlinLinksAgent.service\n[Service]\nExecStart=" in service
    assert "# /etc/systemd/system/VortlinLinksAgent.service.d/proxy.conf" in service
    assert "http://operador:[retirada]@proxy.planta.local:3128" in service


def test_without_an_agent_or_a_readable_configuration_the_bundle_says_why(run_agent, config_path, base_env,
                                                                          tmp_path):
    config_path.parent.mkdir(parents=True)
    config_path.write_text("{ esto no es json")
    bundle = tmp_path / "soporte.zip"
    r = run_agent("-config", config_path, "diagnose", "-json", "-bundle", bundle)
    assert r.returncode == 1, r.stdout + r.stderr
    assert json.loads(r.stdout)["steps"][0]["name"] == "config"
    assert "Paquete de soporte escrito en %s" % bundle in r.stderr
    with zipfile.ZipFile(bundle) as z:
        assert z.namelist() == PARTS
        assert z.read("config.json").decode().startswith("No se pudo leer %s: invalid config: " % config_path)
        assert z.read("agente/status.json").decode().startswith("No disponible: ningún agente respondió en ")
        assert z.read("servicio.txt").decode().startswith("El servicio no está instalado")

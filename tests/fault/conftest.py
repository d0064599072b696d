"""Fixtures for the fault and abuse tests of the built executables. The
private-environment fixtures of tests/conftest.py (base_env, start_agent,
start_process, config_path, ...) are there as for every test below tests/;
this file adds what only these tests need (their other helpers are in
fault_support.py):

  pki                  a private CA and gateway certificates: good, expired,
                       for the wrong name, and one from an untrusted CA
  agent_env            base_env that trusts the private CA only
  fake_gateways        factory of FakeGateway, all closed after the test
  agent_on             factory: an agent whose gateway is a given address
"""

import subprocess

import pytest

from fault_support import AGENT_ID, TOKEN, FakeGateway
from harness import WAIT, free_port, write_config


# --- private CA -------------------------------------------------------------

def _openssl(*args):
    subprocess.run(["openssl", *[str(a) for a in args]], check=True, capture_output=True, timeout=WAIT)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """ca.pem (trusted by the agent), other-ca.pem (not trusted), and gateway
    certificates signed for localhost/127.0.0.1: good.pem, expired.pem,
    wrongname.pem (for another name), untrusted.pem (by the other CA)."""
    d = tmp_path_factory.mktemp("pki")
    for ca in ("ca", "other-ca"):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-days", "2", "-subj", "/CN=Fault test %s" % ca, "-keyout", d / (ca + ".key"),
                 "-out", d / (ca + ".pem"))
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
             "-keyout", d / "gateway.key", "-out", d / "gateway.csr")
    good_ext = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
    (d / "good.cnf").write_text(good_ext)
    (d / "wrong.cnf").write_text("subjectAltName=DNS:elsewhere.test\nextendedKeyUsage=serverAuth\n")

    def sign(out, ca, ext, *validity):
        _openssl("x509", "-req", "-in", d / "gateway.csr", "-CA", d / (ca + ".pem"), "-CAkey", d / (ca + ".key"),
                 "-CAcreateserial", "-extfile", d / ext, *validity, "-out", d / out)

    sign("good.pem", "ca", "good.cnf", "-days", "2")
    sign("wrongname.pem", "ca", "wrong.cnf", "-days", "2")
    sign("untrusted.pem", "other-ca", "good.cnf", "-days", "2")
    # Its validity ends a day before it starts: expired whatever the clock says.
    sign("expired.pem", "ca", "good.cnf", "-days", "-1")
    return d


@pytest.fixture
def agent_env(base_env, pki):
    env = dict(base_env, SSL_CERT_FILE=str(pki / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)
    return env


@pytest.fixture
def fake_gateways():
    made = []

    def make(behaviour, **kw):
        g = FakeGateway(behaviour, **kw)
        made.append(g)
        return g

    yield make
    for g in made:
        g.close()


@pytest.fixture
def agent_on(start_agent, agent_env, config_path):
    """Factory: agent_on(server, tunnels, tls=False, env=None) starts an agent
    whose gateway is `server`; returns (Proc, admin address)."""

    def start(server, tunnels, tls=False, env=None, server_name="localhost", token=TOKEN, args=()):
        port = free_port()
        listen = "127.0.0.1:%d" % port
        write_config(config_path, agent_id=AGENT_ID, token=token, server=server, server_name=server_name,
                     tls=tls, admin_listen=listen, tunnels=tunnels)
        proc = start_agent(*args, "-config", config_path, env=env if env is not None else agent_env)
        proc.wait_for_port(port)
        return proc, listen

    return start

"""Fixtures for the fault and abuse tests of the built executables. The
private-environment fixtures of tests/conftest.py (base_env, start_agent,
start_process, config_path, ...) are there as for every test below tests/;
this file adds what only these tests need (their other helpers are in
fault_support.py):

  agent_env            base_env that trusts the private CA (pki) only
  fake_gateways        factory of FakeGateway, all closed after the test
  agent_on             factory: an agent whose gateway is a given address

The test marked long_running (minutes of waiting, longer than all others
together would take beside it) is collected first, so that when the tests
run side by side (pytest -n) the others fill the time beside it instead of
leaving it to run alone at the end. Mark one test only: pytest-xdist hands
out consecutive tests together, so two marked ones would queue on one worker.
"""

import pytest

from fault_support import AGENT_ID, TOKEN, FakeGateway
from harness import AdminAddress, free_port, write_config


def pytest_configure(config):
    config.addinivalue_line("markers", "long_running: the test of minutes of waiting; collected first")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("long_running") is None)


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
    whose gateway is `server`; returns (Proc, admin address: an AdminAddress)."""

    def start(server, tunnels, tls=False, env=None, server_name="localhost", token=TOKEN, args=()):
        port = free_port()
        listen = "127.0.0.1:%d" % port
        write_config(config_path, agent_id=AGENT_ID, token=token, server=server, server_name=server_name,
                     tls=tls, admin_listen=listen, tunnels=tunnels)
        proc = start_agent(*args, "-config", config_path, env=env if env is not None else agent_env)
        proc.wait_for_port(port)
        return proc, AdminAddress(listen, config_path)

    return start

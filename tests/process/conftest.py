"""Fixtures of the process tests that several of their files use (the ones
all suites share are in tests/conftest.py):

  local_service        a LocalService, closed after the test
  system               gateway, agent and local service running, the tunnel connected
"""

import pytest

from end_to_end_setup import AGENT_ID, LocalService, Setup, tunnel_status, write_app_config
from harness import AdminAddress, wait_until


@pytest.fixture
def local_service():
    s = LocalService()
    yield s
    s.close()


@pytest.fixture
def system(start_process, start_agent, devgateway_path, pki, local_service, config_path, base_env, tmp_path):
    """A running gateway and agent with one tunnel "app" to the local service;
    returns (Setup, agent Proc, admin address: an AdminAddress)."""
    s = Setup(start_process, devgateway_path, pki, tmp_path)
    s.start_gateway()
    port = write_app_config(config_path, s, local_service)
    listen = AdminAddress("127.0.0.1:%d" % port, config_path)
    env = dict(base_env, SSL_CERT_FILE=str(pki / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)
    agent = start_agent("-config", config_path, env=env)
    agent.wait_for_port(port)
    s.gateway.wait_for_line(r"agent %s registered app\b" % AGENT_ID, stream="stderr")
    wait_until(lambda: tunnel_status(listen)["connected"], "the tunnel to show as connected")
    return s, agent, listen

"""Fixtures shared by the black-box tests of the built executables
(tests/process, tests/fault, tests/package; tests/wine takes its options
from here and adds its own fixtures). pytest loads this file for every test
below tests/; what is not a fixture lives in harness.py, which tests import
like any module.

Every process started here runs with a private environment: ProgramData
points into the test's temporary folder, and PATH starts with the test's own
bin folder, whose systemctl and xdg-open stand-ins refuse to work unless a test
replaces them. The agent itself runs in a private mount namespace in which the
test's units folder is mounted over /etc/systemd/system, so no test can touch
the machine's own configuration or services. Network traffic stays on
127.0.0.1.

Main pieces:
  --agent, --devgateway         paths of the built executables (or the
                                VORTLIN_AGENT / VORTLIN_DEVGATEWAY variables)
  agent_path, devgateway_path   those paths, required by the tests that use them
  base_env                      the private environment (a dict; extend it)
  units_dir, bin_dir            the test's unit folder and the bin folder on PATH
  in_private_mounts(argv, binds)  argv run with folders mounted over others
  needs_private_mounts          skips a test where no mount namespace can be made
  config_dir, config_path       a temporary VortlinLinks folder and its config.json
  pki                           a private CA and gateway certificates for localhost:
                                good, expired, for the wrong name, from an untrusted CA
  run_agent(*args)              runs the agent to completion -> CompletedProcess
  start_agent(*args)            starts it in the background -> harness.Proc
  start_process(argv)           starts any program in the background -> harness.Proc
  running_agent                 an agent on a fresh configuration with a free admin port
  shared_dir                    a folder every local account may enter and write (for
                                what a test runs as another account, e.g. nobody)
  isolated_net                  argv prefix that runs a program in a new network
                                namespace with only loopback (for configurations
                                that name outside hosts, e.g. the defaults)
"""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from harness import (DEFAULT_CONFIG, EXIT_WAIT, WAIT, REFUSING_PROGRAM, SYSTEM_UNIT_DIR, AdminAddress, Proc, free_port,
                     option_path, private_mounts_available, private_mounts_prefix, write_config, write_program)


def pytest_addoption(parser):
    parser.addoption("--agent", action="store", default=os.environ.get("VORTLIN_AGENT"),
                     help="path of the built vortlin-links-agent")
    parser.addoption("--devgateway", action="store", default=os.environ.get("VORTLIN_DEVGATEWAY"),
                     help="path of the built vortlin-devgateway")


@pytest.fixture(scope="session")
def agent_path(request):
    return option_path(request, "--agent")


@pytest.fixture(scope="session")
def devgateway_path(request):
    return option_path(request, "--devgateway")


@pytest.fixture
def units_dir(tmp_path):
    d = tmp_path / "units"
    d.mkdir(exist_ok=True)
    return d


@pytest.fixture
def bin_dir(tmp_path):
    """The folder at the start of base_env's PATH. Never reach the real
    service manager or desktop from a test: systemctl and xdg-open refuse."""
    d = tmp_path / "bin"
    d.mkdir(exist_ok=True)
    for name in ("systemctl", "xdg-open"):
        write_program(d / name, REFUSING_PROGRAM)
    return d


@pytest.fixture
def base_env(tmp_path, units_dir, bin_dir):
    """A private environment for the processes of one test."""
    env = dict(os.environ)
    for name in ("NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "INVOCATION_ID"):
        env.pop(name, None)
    program_data = tmp_path / "programdata"
    program_data.mkdir()
    env["ProgramData"] = str(program_data)
    env["PATH"] = str(bin_dir) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["LC_ALL"] = "C.UTF-8"
    return env


@pytest.fixture
def in_private_mounts(units_dir):
    """Factory: in_private_mounts(argv, binds=()) -> argv that runs with the
    test's units folder over /etc/systemd/system plus the given (source,
    target) binds, in a mount namespace of its own; the same pid runs argv.
    Where no namespace can be made, argv runs as it is."""

    def wrap(argv, binds=()):
        if not private_mounts_available():
            return list(argv)
        return private_mounts_prefix([(units_dir, SYSTEM_UNIT_DIR), *binds]) + list(argv)

    return wrap


@pytest.fixture
def needs_private_mounts():
    """Skips a test that writes system files where they cannot be redirected."""
    if not private_mounts_available():
        pytest.skip("cannot make a mount namespace here (unshare -m failed)")


_isolation_checked = {}


@pytest.fixture(scope="session")
def isolated_net():
    """Prefix for argv: the program runs in a network namespace of its own
    whose only interface is loopback (up), so nothing it does can leave the
    machine and its ports clash with nobody. Skips the test where namespaces
    cannot be made."""
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    prefix = unshare + ["--", "sh", "-c", 'ip link set lo up 2>/dev/null || true; exec "$0" "$@"']
    if "ok" not in _isolation_checked:
        try:
            r = subprocess.run(prefix + ["true"], capture_output=True, timeout=EXIT_WAIT)
            _isolation_checked["ok"] = r.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _isolation_checked["ok"] = False
    if not _isolation_checked["ok"]:
        pytest.skip("cannot create a network namespace here (unshare -n failed)")
    return prefix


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
                 "-days", "2", "-subj", "/CN=Vortlin test %s" % ca, "-keyout", d / (ca + ".key"),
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
def shared_dir():
    """A fresh folder that every local account may enter and write (mode
    1777, as /tmp), outside the test's own temporary folder, which only root
    may enter; removed after the test."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="vortlin-shared-", dir="/tmp"))
    os.chmod(d, 0o1777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def config_dir(tmp_path):
    """A VortlinLinks folder (not created) in the test's temporary folder."""
    return tmp_path / "VortlinLinks"


@pytest.fixture
def config_path(config_dir):
    return config_dir / "config.json"


@pytest.fixture
def start_process(base_env):
    """Factory: start_process(argv, env=None, cwd=None) -> Proc; every process
    still running at the end of the test is killed."""
    procs = []

    def start(argv, env=None, cwd=None):
        p = Proc(argv, env if env is not None else base_env, cwd)
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.stop()


@pytest.fixture
def start_agent(agent_path, start_process, in_private_mounts):
    """Factory: start_agent(*args, env=None, cwd=None) -> Proc running the agent
    (in the test's private mounts)."""

    def start(*args, env=None, cwd=None):
        return start_process(in_private_mounts([agent_path, *args]), env=env, cwd=cwd)

    return start


@pytest.fixture
def run_agent(agent_path, base_env, in_private_mounts):
    """Factory: run_agent(*args, env=None, cwd=None, timeout=EXIT_WAIT,
    program=agent_path, binds=()) runs the agent (or a copy of it) to its end in
    the test's private mounts and returns the CompletedProcess (text output)."""

    def run(*args, env=None, cwd=None, timeout=EXIT_WAIT, program=None, binds=()):
        argv = in_private_mounts([str(program or agent_path), *[str(a) for a in args]], binds)
        return subprocess.run(argv, env=env if env is not None else base_env, cwd=cwd,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, encoding="utf-8", errors="replace")

    return run


@pytest.fixture
def running_agent(start_agent, config_path):
    """An agent started on a fresh configuration with a free admin port and no
    enabled tunnel; returns (Proc, admin "host:port" as an AdminAddress).
    Waits for the admin port to accept connections."""
    port = free_port()
    listen = "127.0.0.1:%d" % port
    tunnels = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]
    write_config(config_path, admin_listen=listen, tunnels=tunnels)
    proc = start_agent("-config", config_path)
    proc.wait_for_port(port)
    return proc, AdminAddress(listen, config_path)

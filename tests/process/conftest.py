"""Shared fixtures for the black-box tests of the built executables.

Every process started here runs with a private environment: ProgramData
points into the test's temporary folder, and PATH starts with the test's own
bin folder, whose systemctl and xdg-open stand-ins refuse to work unless a test
replaces them. The agent itself runs in a private mount namespace in which the
test's units folder is mounted over /etc/systemd/system, so no test can touch
the machine's own configuration or services. Network traffic stays on
127.0.0.1.

Main pieces:
  agent_path, devgateway_path   paths given with --agent / --devgateway
  base_env                      the private environment (a dict; extend it)
  units_dir, bin_dir            the test's unit folder and the bin folder on PATH
  in_private_mounts(argv, binds)  argv run with folders mounted over others
  config_dir, config_path       a temporary VortlinLinks folder and its config.json
  free_port()                   a free TCP port on 127.0.0.1
  write_config(path, **fields)  writes a configuration file (defaults + fields)
  run_agent(*args)              runs the agent to completion -> CompletedProcess
  start_agent(*args)            starts it in the background -> Proc
  start_process(argv)           starts any program in the background -> Proc
  isolated_net                  argv prefix that runs a program in a new network
                                namespace with only loopback (for configurations
                                that name outside hosts, e.g. the defaults)
  Proc.wait_for_line(regex)     waits for a matching stdout/stderr line
  Proc.wait_for_port(port)      waits until 127.0.0.1:port accepts connections
"""

import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

# Upper bounds for waiting on events; generous so that a slow or loaded machine
# never fails a test, while a hang still ends.
WAIT = 30.0
EXIT_WAIT = 30.0

# A log line starts with "YYYY/MM/DD HH:MM:SS ".
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

DEFAULT_CONFIG = {
    "name": "VORTLIN - Desarrollo",
    "agent_id": "vortlin-dev-01",
    "server": "gateway.vortlin.net:7001",
    "server_name": "gateway.vortlin.net",
    "token": "",
    "admin_listen": "127.0.0.1:7075",
    "tls": True,
    "tunnels": [
        {
            "name": "Servicio principal",
            "subdomain": "vortlin-dev",
            "local_host": "127.0.0.1",
            "local_port": 8080,
            "enabled": True,
        }
    ],
}


def pytest_addoption(parser):
    parser.addoption("--agent", action="store", default=os.environ.get("VORTLIN_AGENT"),
                     help="path of the built vortlin-links-agent")
    parser.addoption("--devgateway", action="store", default=os.environ.get("VORTLIN_DEVGATEWAY"),
                     help="path of the built vortlin-devgateway")


@pytest.fixture(scope="session")
def agent_path(request):
    path = request.config.getoption("--agent")
    if not path:
        pytest.fail("--agent PATH is required")
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def devgateway_path(request):
    path = request.config.getoption("--devgateway")
    if not path:
        pytest.fail("--devgateway PATH is required")
    return os.path.abspath(path)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TextTarget:
    """A loopback HTTP target answering every request with a fixed text."""

    def __init__(self, text):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = text.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def default_config(**fields):
    """The default configuration as a dict, with `fields` replacing keys."""
    cfg = json.loads(json.dumps(DEFAULT_CONFIG))
    cfg.update(fields)
    return cfg


def write_config(path, **fields):
    """Writes the default configuration with `fields` replaced to `path`."""
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(default_config(**fields), f, indent=2, ensure_ascii=False)
    return path


SYSTEM_UNIT_DIR = "/etc/systemd/system"

# Stands in for a system program that a test did not ask for.
REFUSING_PROGRAM = """#!/bin/sh
echo "$0: not available in tests" >&2
exit 1
"""


def write_program(path, text):
    """Writes an executable script (replacing any earlier one) at `path`."""
    tmp = str(path) + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, 0o755)
    os.replace(tmp, str(path))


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


_mounts_checked = {}


def _private_mounts_prefix(binds):
    """argv prefix: a new mount namespace (and user namespace when not root)
    in which each (source, target) folder pair is bind-mounted, then exec."""
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    mount = shutil.which("mount") or "/usr/bin/mount"
    prefix = [unshare, "-m"] if os.geteuid() == 0 else [unshare, "-rm"]
    script = "set -e\n"
    args = []
    for source, target in binds:
        n = len(args)
        script += '%s --bind "$%d" "$%d"\n' % (mount, n + 1, n + 2)
        args += [str(source), str(target)]
    script += 'shift %d\nexec "$@"\n' % len(args)
    return prefix + ["--propagation", "private", "--", "/bin/sh", "-c", script, "sh", *args]


def private_mounts_available():
    """True when this machine lets the tests make a mount namespace with a
    folder mounted over the system's unit folder."""
    if "ok" not in _mounts_checked:
        try:
            r = subprocess.run(_private_mounts_prefix([("/", SYSTEM_UNIT_DIR)]) + ["/bin/true"],
                               capture_output=True, timeout=EXIT_WAIT)
            _mounts_checked["ok"] = r.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _mounts_checked["ok"] = False
    return _mounts_checked["ok"]


@pytest.fixture
def in_private_mounts(units_dir):
    """Factory: in_private_mounts(argv, binds=()) -> argv that runs with the
    test's units folder over /etc/systemd/system plus the given (source,
    target) binds, in a mount namespace of its own; the same pid runs argv.
    Where no namespace can be made, argv runs as it is."""

    def wrap(argv, binds=()):
        if not private_mounts_available():
            return list(argv)
        return _private_mounts_prefix([(units_dir, SYSTEM_UNIT_DIR), *binds]) + list(argv)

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


@pytest.fixture
def config_dir(tmp_path):
    """A VortlinLinks folder (not created) in the test's temporary folder."""
    return tmp_path / "VortlinLinks"


@pytest.fixture
def config_path(config_dir):
    return config_dir / "config.json"


class Proc:
    """A background process whose output lines are collected as they come."""

    def __init__(self, argv, env, cwd=None):
        self.argv = [str(a) for a in argv]
        self.popen = subprocess.Popen(self.argv, env=env, cwd=cwd,
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._cond = threading.Condition()
        self.stdout_lines = []
        self.stderr_lines = []
        self._open_streams = 2
        self._readers = [
            threading.Thread(target=self._pump, args=(self.popen.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.popen.stderr, self.stderr_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        stream.close()
        with self._cond:
            self._open_streams -= 1
            self._cond.notify_all()

    @property
    def pid(self):
        return self.popen.pid

    @property
    def stdout(self):
        with self._cond:
            return "\n".join(self.stdout_lines)

    @property
    def stderr(self):
        with self._cond:
            return "\n".join(self.stderr_lines)

    def describe(self):
        return ("argv: %r\nexit: %r\n--- stdout ---\n%s\n--- stderr ---\n%s"
                % (self.argv, self.popen.poll(), self.stdout, self.stderr))

    def wait_for_line(self, pattern, stream="stdout", timeout=WAIT):
        """Waits for a line of `stream` ("stdout", "stderr" or "any") that
        re.search()es `pattern`; returns the line. Fails the test on timeout or
        when the process's output ends first."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                sources = {"stdout": [self.stdout_lines], "stderr": [self.stderr_lines],
                           "any": [self.stdout_lines, self.stderr_lines]}[stream]
                for lines in sources:
                    for line in lines:
                        if regex.search(line):
                            return line
                left = deadline - time.monotonic()
                if self._open_streams == 0 or left <= 0:
                    break
                self._cond.wait(min(left, 0.5))
        pytest.fail("no %s line matching %r\n%s" % (stream, pattern, self.describe()))

    def wait_for_port(self, port, host="127.0.0.1", timeout=WAIT):
        """Waits until host:port accepts a TCP connection; fails the test when
        the process ends first or the time runs out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.popen.poll() is not None:
                break
            try:
                with socket.create_connection((host, port), timeout=1.0):
                    return
            except OSError:
                time.sleep(0.05)
        pytest.fail("%s:%d never accepted a connection\n%s" % (host, port, self.describe()))

    def wait_exit(self, timeout=EXIT_WAIT):
        """Waits for the process to end (failing the test otherwise) and for
        its output to be read completely; returns the exit status."""
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("process did not end within %ss\n%s" % (timeout, self.describe()))
        for t in self._readers:
            t.join(timeout)
        return code

    def signal(self, signum):
        if self.popen.poll() is None:
            self.popen.send_signal(signum)

    def stop(self):
        """Kills the process if it still runs and reaps it."""
        if self.popen.poll() is None:
            self.popen.kill()
        try:
            self.popen.wait(EXIT_WAIT)
        except subprocess.TimeoutExpired:
            pass
        for t in self._readers:
            t.join(5)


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
    enabled tunnel; returns (Proc, admin "host:port"). Waits for the admin
    port to accept connections."""
    port = free_port()
    listen = "127.0.0.1:%d" % port
    tunnels = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]
    write_config(config_path, admin_listen=listen, tunnels=tunnels)
    proc = start_agent("-config", config_path)
    proc.wait_for_port(port)
    return proc, listen

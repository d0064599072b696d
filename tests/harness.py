"""What the Python tests of the built executables share (tests/process,
tests/fault, tests/package, tests/wine): limits for waiting, free ports,
configuration files, stand-in programs and background processes. An ordinary
module: tests import it by name (pytest puts tests/ on the path when it loads
tests/conftest.py, whose fixtures build on it).

  WAIT, EXIT_WAIT               upper bounds for awaited events, in seconds
  LOG_PREFIX                    regex of a log line's date and time
  DEFAULT_CONFIG                the default configuration (a dict)
  option_path(request, option)  the path a command-line option gives (required)
  free_port()                   a free TCP port on 127.0.0.1
  wait_until(pred, what)        polls until pred() holds; fails the test after a bound
  default_config(**fields)      the default configuration with fields replaced
  write_config(path, **fields)  writes a configuration file (defaults + fields)
  write_program(path, text)     writes an executable script
  TextTarget(text)              a loopback HTTP target answering a fixed text
  Proc(argv, env)               a background process whose output is collected
  private_mounts_prefix(binds)  argv prefix: a mount namespace with folders bound
  admin_key(config_path)        the admin key beside a configuration file
  AdminAddress(listen, config_path)  an agent's admin "host:port" that knows its key
  admin_headers(listen, headers)  headers with that agent's key (what every API helper sends)
  as_account(argv, user)        argv run as another account (setpriv), e.g. "nobody"
"""

import json
import os
import pwd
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


def option_path(request, option):
    """The absolute path given with the command-line `option` (e.g. "--agent");
    fails the test when it was not given."""
    path = request.config.getoption(option)
    if not path:
        pytest.fail("%s PATH is required" % option)
    return os.path.abspath(path)


def admin_key_path(config_path):
    """The admin key file beside the configuration file `config_path`."""
    return os.path.join(os.path.dirname(str(config_path)), "admin.key")


def admin_key(config_path):
    """The admin key of the agent whose configuration is `config_path`, read
    as a script reads it (`cat admin.key`): what it sends as
    `Authorization: Bearer <key>`."""
    with open(admin_key_path(config_path), encoding="ascii") as f:
        return f.read().strip()


class AdminAddress(str):
    """The admin address ("host:port") of a running agent that also knows
    where the agent's configuration lies. Every admin API helper of the tests
    sends that agent's admin key with a request to an AdminAddress (see
    admin_headers), read from the file when the address is made (or, before
    the agent made it, at the first request) and kept, as a script keeps
    what it read; a plain "host:port" gets no key, as a caller without the
    rights to read it."""

    def __new__(cls, listen, config_path):
        address = super().__new__(cls, listen)
        address.config_path = config_path
        address._key = admin_key(config_path) if os.path.exists(admin_key_path(config_path)) else None
        return address

    @property
    def key(self):
        if self._key is None:
            self._key = admin_key(self.config_path)
        return self._key


def admin_headers(listen, headers=None):
    """A new dict of `headers` for a request to `listen`, with the admin key
    of its agent as `Authorization: Bearer <key>` when `listen` is an
    AdminAddress and `headers` names neither an Authorization nor a Cookie
    (a test that sends its own proof is left to it)."""
    out = dict(headers or {})
    given = {k.lower() for k in out}
    if isinstance(listen, AdminAddress) and not given & {"authorization", "cookie"}:
        out["Authorization"] = "Bearer " + listen.key
    return out


def as_account(argv, user="nobody"):
    """argv run as `user` (its own user and group ids, no other groups), as an
    unprivileged local account would run it. REQUIRES: the tests run as root."""
    account = pwd.getpwnam(user)
    return ["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid, "--clear-groups", "--"] + \
        [str(a) for a in argv]


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, timeout=WAIT, interval=0.05):
    """Polls predicate() until it returns a true value, which is returned;
    fails the test after `timeout` seconds. `what` (a text, or a function
    giving one, called only on failure) names what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            pytest.fail("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(interval)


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


_mounts_checked = {}


def private_mounts_prefix(binds):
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
            r = subprocess.run(private_mounts_prefix([("/", SYSTEM_UNIT_DIR)]) + ["/bin/true"],
                               capture_output=True, timeout=EXIT_WAIT)
            _mounts_checked["ok"] = r.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _mounts_checked["ok"] = False
    return _mounts_checked["ok"]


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

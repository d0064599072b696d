"""Fixtures for the tests of the Windows build under Wine.

One fresh Wine prefix per test session, under /tmp, booted headless
(no display, WINEDEBUG=-all). The Windows programs run in it; the development
gateway and the local targets run on Linux; all traffic stays on 127.0.0.1.

Main pieces:
  wine                  the session's Wine: .run(...), .start(...), .path(...)
  agent_exe, unit_exe   paths given with --exe / --unit-exe
  devgateway_path       path given with --devgateway (an option of tests/conftest.py)

The helpers the tests import are in wine_support.py.
"""

import os
import shutil
import subprocess
import tempfile
import threading

import pytest

from harness import option_path
from wine_support import WAIT

# Wine boots a fresh prefix slowly on a loaded machine; a hang still ends.
BOOT_WAIT = 600.0


def pytest_addoption(parser):
    parser.addoption("--exe", action="store", default=os.environ.get("VORTLIN_AGENT_EXE"),
                     help="path of vortlin-links-agent.exe")
    parser.addoption("--unit-exe", action="store", default=os.environ.get("VORTLIN_WIN32_UNIT_EXE"),
                     help="path of win32_unit_tests.exe")


def _required_file(request, option):
    path = option_path(request, option)
    if not os.path.isfile(path):
        pytest.fail("%s: no such file: %s (build it with scripts/build-windows.sh)" % (option, path))
    return path


@pytest.fixture(scope="session")
def agent_exe(request):
    return _required_file(request, "--exe")


@pytest.fixture(scope="session")
def unit_exe(request):
    return _required_file(request, "--unit-exe")


@pytest.fixture(scope="session")
def devgateway_path(request):
    return _required_file(request, "--devgateway")


class Completed:
    """A finished Windows program: exit code and its output with the Windows
    line ends turned into line feeds."""

    def __init__(self, argv, returncode, stdout, stderr):
        self.argv, self.returncode, self.stdout, self.stderr = argv, returncode, stdout, stderr

    def describe(self):
        return "argv: %r\nexit: %r\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            self.argv, self.returncode, self.stdout, self.stderr)


class Background:
    """A Windows program running in the background; output collected."""

    def __init__(self, argv, env):
        self.argv = argv
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out, self._err = [], []
        self._threads = [threading.Thread(target=self._pump, args=(s, b), daemon=True)
                         for s, b in ((self.popen.stdout, self._out), (self.popen.stderr, self._err))]
        for t in self._threads:
            t.start()

    @staticmethod
    def _pump(stream, buf):
        for chunk in iter(lambda: stream.read1(4096), b""):
            buf.append(chunk)

    def output(self):
        return _text(b"".join(self._out)) + _text(b"".join(self._err))

    def stop(self):
        if self.popen.poll() is None:
            self.popen.kill()
        try:
            self.popen.wait(30)
        except subprocess.TimeoutExpired:
            pass


def _text(raw):
    return raw.decode("utf-8", "replace").replace("\r\n", "\n")


class Wine:
    """A booted Wine prefix."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WINELOADERNOEXEC", "ProgramData")}
        self.env.update(WINEPREFIX=prefix, WINEDEBUG="-all",
                        # No Mono/Gecko installers: nothing is downloaded, nothing asked.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.background = []

    @staticmethod
    def path(linux_path):
        """The Windows form of a Linux path (Wine's drive Z: is /)."""
        return "Z:" + os.path.abspath(str(linux_path)).replace("/", "\\")

    def c_drive(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def run(self, *args, env=None, timeout=WAIT):
        argv = ["wine"] + [str(a) for a in args]
        # Output through files, not pipes: programs that the command starts
        # (the URL handler, say) may hold them open after it has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                p = subprocess.run(argv, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, timeout=timeout)
            except subprocess.TimeoutExpired:
                pytest.fail("%r did not end within %ss" % (argv, timeout))
            out.seek(0)
            err.seek(0)
            return Completed(argv, p.returncode, _text(out.read()), _text(err.read()))

    def start(self, *args, env=None):
        p = Background(["wine"] + [str(a) for a in args], dict(self.env, **(env or {})))
        self.background.append(p)
        return p

    def reg_value(self, key, name):
        """A registry value as reg.exe prints it, or None when it is missing."""
        r = self.run("reg", "query", key, "/v", name)
        if r.returncode != 0:
            return None
        for line in r.stdout.splitlines():
            fields = line.strip().split(None, 2)
            if len(fields) == 3 and fields[0] == name:
                return fields[2]
            if len(fields) == 2 and fields[0] == name:
                return ""
        return None

    def service_query(self, name):
        """`sc query` of a service as a dict (STATE, WIN32_EXIT_CODE, ...), or
        None when the service does not exist."""
        r = self.run("sc", "query", name)
        if r.returncode != 0 or "SERVICE_NAME" not in r.stdout:
            return None
        info = {}
        for line in r.stdout.splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                info[k.strip()] = v.strip().split()[0] if v.strip() else ""
        return info


def _kill_server(env):
    try:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        pass


@pytest.fixture(scope="session")
def wine():
    if shutil.which("wine") is None or shutil.which("wineboot") is None:
        pytest.skip("Wine is not installed (apt-get install wine wine64)")
    prefix = tempfile.mkdtemp(prefix="vortlin-wine-")
    w = Wine(prefix)
    try:
        # Output to a file: programs that wineboot starts keep it open.
        log_path = os.path.join(prefix, "wineboot.log")
        with open(log_path, "wb") as log:
            boot = subprocess.run(["wineboot", "-i"], env=w.env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, timeout=BOOT_WAIT)
        ok = boot.returncode == 0 and os.path.isdir(w.c_drive("windows", "system32"))
        with open(log_path, "rb") as log:
            why = log.read().decode("utf-8", "replace")[-2000:]
    except (OSError, subprocess.TimeoutExpired) as e:
        ok, why = False, str(e)
    if not ok:
        _kill_server(w.env)
        shutil.rmtree(prefix, ignore_errors=True)
        pytest.skip("Wine cannot start here: %s" % why)
    # Creating the prefix can leave two service managers running, which then
    # answer in turns. Start over with a persistent server, and keep an idle
    # console open for the session: Wine ends its service manager a while
    # after the last ordinary program, and a new one can race the commands.
    _kill_server(w.env)
    subprocess.run(["wineserver", "-p"], env=w.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    keeper = subprocess.Popen(["wine", "cmd.exe"], env=w.env, stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield w
    keeper.stdin.close()
    try:
        keeper.wait(30)
    except subprocess.TimeoutExpired:
        keeper.kill()
    for p in w.background:
        p.stop()
    _kill_server(w.env)
    shutil.rmtree(prefix, ignore_errors=True)

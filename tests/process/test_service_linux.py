"""The service on Linux: the management commands against a private unit
folder (mounted over /etc/systemd/system for the agent only) and a systemctl
stand-in found through PATH, the service run's notifications over
NOTIFY_SOCKET and SIGTERM as the stop request (`open`: test_open_command.py)."""

import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from harness import DEFAULT_CONFIG, LOG_PREFIX, WAIT, free_port, write_config, write_program

UNIT = "VortlinLinksAgent.service"
DISABLED = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]

# Records every call, one line each; fails (message on stderr, status 1) when
# its first word after options equals $FAKE_SYSTEMCTL_FAIL.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_LOG"
verb="$1"
[ "$verb" = "--no-block" ] && verb="$2"
if [ -n "$FAKE_SYSTEMCTL_FAIL" ] && [ "$verb" = "$FAKE_SYSTEMCTL_FAIL" ]; then
  echo "Failed to $verb unit: Unit $UNIT_NAME is masked." >&2
  echo "See the logs." >&2
  exit 1
fi
exit 0
"""


@pytest.fixture
def systemctl(tmp_path, base_env, bin_dir, needs_private_mounts):
    """Puts a systemctl stand-in first on PATH; returns (env, calls())."""
    write_program(bin_dir / "systemctl", FAKE_SYSTEMCTL)
    log = tmp_path / "systemctl.log"
    env = dict(base_env, FAKE_SYSTEMCTL_LOG=str(log), UNIT_NAME=UNIT)

    def calls():
        return log.read_text().splitlines() if log.exists() else []

    return env, calls


@pytest.fixture
def unit_file(units_dir):
    """Where the agent's /etc/systemd/system/VortlinLinksAgent.service lands."""
    return str(units_dir / UNIT)


def exec_start(unit_text):
    return [l[len("ExecStart="):] for l in unit_text.splitlines() if l.startswith("ExecStart=")]


def assert_one_line(r, code, line):
    assert (r.returncode, r.stdout, r.stderr) == (code, line + "\n", "")


def test_install_writes_and_enables_the_unit(run_agent, agent_path, systemctl, config_path, unit_file):
    env, calls = systemctl
    r = run_agent("-config", config_path, "install", env=env)
    assert_one_line(r, 0, "Servicio Vortlin Links instalado.")
    text = open(unit_file, encoding="utf-8").read()
    assert "\nType=notify\n" in text
    assert "\nDescription=Túnel seguro VORTLIN para Drovia y Menstel\n" in text
    assert "\nWantedBy=multi-user.target\n" in text
    assert exec_start(text) == ["%s service -config %s" % (agent_path, config_path)]
    assert calls() == ["daemon-reload", "enable " + UNIT]
    # Loading created the missing configuration with the defaults.
    assert config_path.read_bytes().startswith(b'{\n  "name": "VORTLIN - Desarrollo",')


def test_install_quotes_paths_with_blanks_so_systemd_reads_them_back(run_agent, agent_path, systemctl, tmp_path,
                                                                   unit_file):
    env, _ = systemctl
    folder = tmp_path / "Vortlin Links bin"
    folder.mkdir()
    exe = folder / "vortlin-links-agent"
    shutil.copy(agent_path, exe)
    config = tmp_path / "Program Data" / "VortlinLinks" / "config.json"
    r = run_agent("-config", config, "install", env=env, program=exe)
    assert_one_line(r, 0, "Servicio Vortlin Links instalado.")
    text = open(unit_file, encoding="utf-8").read()
    assert exec_start(text) == ['"%s" service -config "%s"' % (exe, config)]
    analyze = shutil.which("systemd-analyze")
    if analyze:
        # systemd's own parser finds the executable at the quoted path.
        v = subprocess.run([analyze, "verify", "--man=no", unit_file], capture_output=True, text=True,
                           timeout=120)
        assert "not executable" not in v.stderr, v.stderr
        assert v.returncode == 0, v.stderr


def test_install_makes_a_relative_config_path_absolute(run_agent, systemctl, tmp_path, unit_file):
    env, _ = systemctl
    work = tmp_path / "work"
    work.mkdir()
    r = run_agent("-config", "sitio/config.json", "install", env=env, cwd=work)
    assert_one_line(r, 0, "Servicio Vortlin Links instalado.")
    absolute = os.path.join(os.path.realpath(work), "sitio", "config.json")
    # The service starts in another folder: it must be given the same file.
    assert exec_start(open(unit_file).read())[0].endswith(" service -config " + absolute)
    assert os.path.isfile(absolute)


def test_install_with_capitals_and_config_after_the_word_ignored(run_agent, systemctl, tmp_path, unit_file):
    env, _ = systemctl
    ignored = tmp_path / "ignored.json"
    r = run_agent("INSTALL", "-config", ignored, env=env)
    assert_one_line(r, 0, "Servicio Vortlin Links instalado.")
    default = os.path.join(env["ProgramData"], "VortlinLinks", "config.json")
    assert os.path.isfile(default)
    assert not ignored.exists()
    assert exec_start(open(unit_file).read())[0].endswith(" service -config " + default)


def test_second_install_is_refused(run_agent, systemctl, config_path, unit_file):
    env, calls = systemctl
    assert run_agent("-config", config_path, "install", env=env).returncode == 0
    before = open(unit_file).read()
    r = run_agent("-config", "/elsewhere/config.json", "install", env=env)
    assert_one_line(r, 1, "ERROR: el servicio ya existe")
    assert open(unit_file).read() == before
    assert calls() == ["daemon-reload", "enable " + UNIT]


def test_install_with_an_unloadable_configuration_registers_nothing(run_agent, systemctl, config_path, unit_file):
    env, calls = systemctl
    write_config(config_path, tunnels=[])
    r = run_agent("-config", config_path, "install", env=env)
    assert_one_line(r, 1, "ERROR: config v0.4 requiere tunnels")
    assert not os.path.exists(unit_file)
    assert calls() == []


def test_install_removes_the_unit_again_when_enabling_fails(run_agent, systemctl, config_path, unit_file):
    env, calls = systemctl
    env["FAKE_SYSTEMCTL_FAIL"] = "enable"
    r = run_agent("-config", config_path, "install", env=env)
    assert_one_line(r, 1, "ERROR: Failed to enable unit: Unit %s is masked. See the logs." % UNIT)
    assert not os.path.exists(unit_file)
    assert calls() == ["daemon-reload", "enable " + UNIT, "daemon-reload"]


def test_uninstall_disables_and_removes_the_unit(run_agent, systemctl, config_path, unit_file):
    env, calls = systemctl
    assert run_agent("-config", config_path, "install", env=env).returncode == 0
    r = run_agent("uninstall", env=env)
    assert_one_line(r, 0, "Servicio Vortlin Links eliminado.")
    assert not os.path.exists(unit_file)
    assert calls()[2:] == ["disable " + UNIT, "daemon-reload"]
    assert config_path.exists(), "the configuration stays"


@pytest.mark.parametrize("command", ["uninstall", "start", "stop"])
def test_commands_on_a_missing_service_fail(run_agent, systemctl, command):
    env, calls = systemctl
    r = run_agent(command, env=env)
    assert r.returncode == 1 and r.stderr == ""
    # The agent names the unit where it sees it: the system's unit folder.
    assert re.fullmatch(r"ERROR: \S+ /etc/systemd/system/%s: No such file or directory\n" % re.escape(UNIT),
                        r.stdout), \
        r.stdout
    assert calls() == []


@pytest.mark.parametrize("command,line,verb", [
    ("start", "Servicio iniciado.", "start"),
    ("Stop", "Servicio detenido.", "stop"),
])
def test_start_and_stop_go_through_systemctl(run_agent, systemctl, config_path, command, line, verb):
    env, calls = systemctl
    assert run_agent("-config", config_path, "install", env=env).returncode == 0
    r = run_agent(command, env=env)
    assert_one_line(r, 0, line)
    assert calls()[-1] == "--no-block %s %s" % (verb, UNIT)
    env["FAKE_SYSTEMCTL_FAIL"] = verb
    r = run_agent(command, env=env)
    assert_one_line(r, 1, "ERROR: Failed to %s unit: Unit %s is masked. See the logs." % (verb, UNIT))


def test_systemctl_that_cannot_be_started_is_reported(run_agent, base_env, config_path, unit_file, tmp_path,
                                                       needs_private_mounts):
    # No systemctl anywhere on PATH.
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    r = run_agent("-config", config_path, "install", env=dict(base_env, PATH=str(empty)))
    assert_one_line(r, 1, "ERROR: exec systemctl: No such file or directory")
    assert not os.path.exists(unit_file)


# --- the unit's hardening ----------------------------------------------------


def unit_settings(text):
    """(key, value) pairs of the unit's settings, comments left out."""
    return [tuple(l.split("=", 1)) for l in text.splitlines() if "=" in l and not l.startswith("#")]


def systemd_analyze(*args):
    analyze = shutil.which("systemd-analyze")
    assert analyze, "systemd-analyze is needed (Debian package systemd)"
    return subprocess.run([analyze, *args], capture_output=True, text=True, timeout=120)


def exposure(unit_file):
    r = systemd_analyze("security", "--offline=yes", "--no-pager", unit_file)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    return float(m.group(1))


HARDENING = [("Type", "notify"), ("Restart", "on-failure"), ("RestartSec", "5s"), ("LimitNOFILE", "65536"),
             ("NoNewPrivileges", "yes"), ("CapabilityBoundingSet", ""), ("ProtectSystem", "strict"),
             ("ProtectHome", "yes"), ("PrivateTmp", "yes"), ("SystemCallFilter", "@system-service"),
             ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX")]


def test_install_with_the_default_path_runs_the_agent_unprivileged_and_sandboxed(
        run_agent, agent_path, systemctl, tmp_path, unit_file):
    env, _ = systemctl
    del env["ProgramData"]
    var_lib = tmp_path / "var-lib"
    var_lib.mkdir()
    # The default configuration lands in /var/lib as the agent sees it: here
    # the test's own folder mounted there.
    r = run_agent("install", env=env, binds=[(var_lib, "/var/lib")])
    assert_one_line(r, 0, "Servicio Vortlin Links instalado.")
    assert (var_lib / "VortlinLinks" / "config.json").is_file()
    text = open(unit_file, encoding="utf-8").read()
    settings = unit_settings(text)
    assert exec_start(text) == ["%s service -config /var/lib/VortlinLinks/config.json" % agent_path]
    for pair in HARDENING + [("DynamicUser", "yes"), ("StateDirectory", "VortlinLinks")]:
        assert pair in settings, pair
    assert not [k for k, _ in settings if k in ("User", "ReadWritePaths")]
    v = systemd_analyze("verify", "--man=no", unit_file)
    assert v.returncode == 0, v.stderr
    assert exposure(unit_file) <= 2.5


def test_a_configuration_outside_var_lib_is_the_only_writable_folder(run_agent, systemctl, config_path, unit_file):
    env, _ = systemctl
    assert run_agent("-config", config_path, "install", env=env).returncode == 0
    settings = unit_settings(open(unit_file, encoding="utf-8").read())
    for pair in HARDENING + [("ReadWritePaths", str(config_path.parent))]:
        assert pair in settings, pair
    assert not [k for k, _ in settings if k in ("DynamicUser", "StateDirectory")]
    v = systemd_analyze("verify", "--man=no", unit_file)
    assert v.returncode == 0, v.stderr


# --- the service run ---------------------------------------------------------


@pytest.fixture
def notify_socket(tmp_path):
    """A datagram socket standing in for systemd's; returns (path, recv())."""
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(WAIT)

    def recv():
        try:
            return sock.recv(4096).decode()
        except socket.timeout:
            pytest.fail("no notification within %ss" % WAIT)

    yield path, recv
    sock.close()


def test_service_without_a_service_manager_prints_nothing_and_exits_zero(run_agent, config_path):
    r = run_agent("service", "-config", config_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert not config_path.parent.exists(), "no configuration is loaded"


def test_service_reports_ready_and_stops_on_sigterm(start_agent, base_env, notify_socket, config_path):
    path, recv = notify_socket
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, agent_id="svc-agent", tunnels=DISABLED)
    env = dict(base_env, NOTIFY_SOCKET=path)
    p = start_agent("service", "-config", config_path, env=env)
    assert recv() == "READY=1"
    p.wait_for_port(port)
    p.wait_for_line(LOG_PREFIX + "agent: svc-agent$")
    p.signal(signal.SIGTERM)
    assert recv() == "STOPPING=1"
    assert p.wait_exit() == 0
    log = (config_path.parent / "logs" / "agent.log").read_text()
    assert "agent: svc-agent" in log


def test_service_with_abstract_notify_socket(start_agent, base_env, config_path):
    name = "vortlin-test-%d-%d" % (os.getpid(), free_port())
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind("\0" + name)
        sock.settimeout(WAIT)
        port = free_port()
        write_config(config_path, admin_listen="127.0.0.1:%d" % port, tunnels=DISABLED)
        p = start_agent("service", "-config", config_path, env=dict(base_env, NOTIFY_SOCKET="@" + name))
        assert sock.recv(4096) == b"READY=1"
        p.wait_for_port(port)
        p.signal(signal.SIGTERM)
        assert sock.recv(4096) == b"STOPPING=1"
        assert p.wait_exit() == 0


@pytest.mark.parametrize("content", [b'{"tunnels": []}', b"\xef\xbb\xbf{}"])
def test_service_with_an_invalid_configuration_ends_with_exit_one(start_agent, base_env, notify_socket,
                                                                  config_path, content):
    path, recv = notify_socket
    config_path.parent.mkdir(parents=True)
    config_path.write_bytes(content)
    p = start_agent("service", "-config", config_path, env=dict(base_env, NOTIFY_SOCKET=path))
    assert recv() == "READY=1"
    assert p.wait_exit() == 1
    assert (p.stdout, p.stderr) == ("", ""), "the cause is not reported"


def test_service_whose_admin_address_is_taken_ends_with_exit_one(start_agent, base_env, notify_socket,
                                                                  config_path):
    path, recv = notify_socket
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        write_config(config_path, admin_listen="127.0.0.1:%d" % taken.getsockname()[1], tunnels=DISABLED)
        p = start_agent("service", "-config", config_path, env=dict(base_env, NOTIFY_SOCKET=path))
        assert recv() == "READY=1"
        assert p.wait_exit() == 1


"""The log: banner lines on standard output and in logs/agent.log, fatal lines,
and what happens when the file or standard output cannot be written."""

import os
import re
import socket
import stat
import subprocess
import time

import pytest

from harness import DEFAULT_CONFIG, LOG_PREFIX, WAIT, free_port, write_config

DISABLED = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]


def log_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def wait_for_file_line(path, pattern, proc):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if os.path.exists(path) and any(re.search(pattern, l) for l in log_lines(path)):
            return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    pytest.fail("no line matching %r in %s" % (pattern, path))


def test_banner_goes_to_stdout_and_the_log_file(start_agent, config_path):
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, agent_id="banner-agent", tunnels=DISABLED)
    p = start_agent("-config", config_path)
    p.wait_for_port(port)
    expected = ["Vortlin Links Agent v0.6.2", "agent: banner-agent", "admin UI: http://127.0.0.1:%d" % port]
    # The port can open before the thread that reads standard output has seen the banner.
    p.wait_for_line(LOG_PREFIX + re.escape(expected[-1]) + "$")
    banner = [l for l in p.stdout_lines if re.match(LOG_PREFIX, l) and l[20:] in expected]
    assert [l[20:] for l in banner] == expected
    logs = config_path.parent / "logs"
    lines = log_lines(logs / "agent.log")
    assert banner == [l for l in lines if l[20:] in expected], "same lines, same stamps, same order"
    assert p.stderr == ""
    assert stat.S_IMODE(os.stat(logs).st_mode) == 0o750
    assert stat.S_IMODE(os.stat(logs / "agent.log").st_mode) == 0o640


@pytest.mark.parametrize("tls", [False, True])
def test_gateway_without_tls_is_warned_about_at_start(start_agent, config_path, tls):
    port = free_port()
    server = "127.0.0.1:%d" % free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, server=server, tls=tls, tunnels=DISABLED)
    p = start_agent("-config", config_path)
    p.wait_for_port(port)  # the warning is written (synchronously) before the admin server listens
    warning = "warning: tls is off: the device token travels unencrypted to the gateway " + server
    messages = [l[20:] for l in log_lines(config_path.parent / "logs" / "agent.log") if re.match(LOG_PREFIX, l)]
    assert (warning in messages) == (not tls), messages
    if not tls:
        p.wait_for_line(LOG_PREFIX + re.escape(warning) + "$")


def test_log_file_is_appended_across_runs(start_agent, config_path):
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, tunnels=DISABLED)
    logfile = config_path.parent / "logs" / "agent.log"
    logfile.parent.mkdir(parents=True)
    logfile.write_text("earlier line\n")
    p = start_agent("-config", config_path)
    p.wait_for_port(port)
    p.wait_for_line("admin UI: ")
    lines = log_lines(logfile)
    assert lines[0] == "earlier line"
    assert any(l.endswith("admin UI: http://127.0.0.1:%d" % port) for l in lines[1:])


def test_unusable_log_folder_logs_the_reason_and_runs_on_stderr(start_agent, config_path):
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, tunnels=DISABLED)
    (config_path.parent / "logs").write_text("a file where the folder should be")
    p = start_agent("-config", config_path)
    p.wait_for_port(port)
    p.wait_for_line("admin UI: ", stream="stderr")
    lines = p.stderr_lines
    assert re.match(LOG_PREFIX + "log file unavailable: .*logs", lines[0]), lines
    assert [l[20:] for l in lines[1:4]] == ["Vortlin Links Agent v0.6.2", "agent: vortlin-dev-01",
                                           "admin UI: http://127.0.0.1:%d" % port]
    assert p.stdout == ""


def test_closed_stdout_does_not_keep_lines_from_the_file(agent_path, base_env, config_path):
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, tunnels=DISABLED)
    r, w = os.pipe()
    os.close(r)  # every write to standard output fails
    proc = subprocess.Popen([agent_path, "-config", str(config_path)], env=base_env,
                            stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        logfile = config_path.parent / "logs" / "agent.log"
        wait_for_file_line(logfile, "admin UI: http://127.0.0.1:%d$" % port, proc)
        assert proc.poll() is None, "a failing standard output does not end the process"
    finally:
        proc.kill()
        proc.wait(WAIT)


def test_admin_address_in_use_ends_with_a_fatal_line_after_the_banner(run_agent, config_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        write_config(config_path, admin_listen="127.0.0.1:%d" % port, tunnels=DISABLED)
        r = run_agent("-config", config_path)
    assert r.returncode == 1
    out = r.stdout.splitlines()
    # The first start also makes the admin key, which it says after the banner.
    assert [l[20:] for l in out[:4]] == ["Vortlin Links Agent v0.6.2", "agent: vortlin-dev-01",
                                        "admin UI: http://127.0.0.1:%d" % port,
                                        "admin key created: %s" % (config_path.parent / "admin.key")]
    assert len(out) == 5 and re.match(LOG_PREFIX + r"\S", out[4]), out
    assert r.stderr == ""
    assert log_lines(config_path.parent / "logs" / "agent.log") == out

"""Loading or creating the configuration file at the start of the console run."""

import json
import os
import re
import stat

import pytest

from harness import DEFAULT_CONFIG, LOG_PREFIX, free_port, write_config

# The written form: two-blank indentation, a blank after each colon, no line
# feed after the closing brace.
DEFAULT_FILE = json.dumps(DEFAULT_CONFIG, indent=2, ensure_ascii=False).encode("utf-8")


def banner(proc):
    """The three banner lines' messages, once all three are on stdout."""
    proc.wait_for_line(LOG_PREFIX + "admin UI: ")
    msgs = [l[20:] for l in proc.stdout_lines if re.match(LOG_PREFIX, l)]
    return msgs[:3]


def test_no_arguments_create_the_default_file_at_the_default_path(start_process, isolated_net, agent_path,
                                                                  base_env):
    # The defaults name an outside gateway and port 7075: isolated network.
    p = start_process(isolated_net + [agent_path])
    assert banner(p) == ["Vortlin Links Agent v0.6.2", "agent: vortlin-dev-01",
                         "admin UI: http://127.0.0.1:7075"]
    folder = os.path.join(base_env["ProgramData"], "VortlinLinks")
    with open(os.path.join(folder, "config.json"), "rb") as f:
        assert f.read() == DEFAULT_FILE
    assert stat.S_IMODE(os.stat(os.path.join(folder, "config.json")).st_mode) == 0o600
    assert os.path.isfile(os.path.join(folder, "logs", "agent.log"))


def test_missing_file_at_config_path_is_created_with_the_defaults(start_process, isolated_net, agent_path,
                                                                  config_path):
    p = start_process(isolated_net + [agent_path, "-config", str(config_path)])
    assert banner(p)[1:] == ["agent: vortlin-dev-01", "admin UI: http://127.0.0.1:7075"]
    assert config_path.read_bytes() == DEFAULT_FILE
    assert stat.S_IMODE(os.stat(config_path.parent).st_mode) & 0o777 == 0o750


@pytest.mark.parametrize("content", [b"{}", b"null", b" \n{}\n", b'{"unknown": 1}'])
def test_empty_object_and_null_give_the_defaults(start_process, isolated_net, agent_path, config_path, content):
    config_path.parent.mkdir(parents=True)
    config_path.write_bytes(content)
    p = start_process(isolated_net + [agent_path, "-config", str(config_path)])
    assert banner(p) == ["Vortlin Links Agent v0.6.2", "agent: vortlin-dev-01",
                         "admin UI: http://127.0.0.1:7075"]
    assert config_path.read_bytes() == content, "a loaded file is never written back"


def test_values_from_the_file_are_used(start_agent, config_path):
    port = free_port()
    tunnels = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]
    write_config(config_path, Agent_ID="Mixed-Case-Key", admin_listen="127.0.0.1:%d" % port, tunnels=tunnels)
    p = start_agent("-config", config_path)
    assert banner(p)[1:] == ["agent: Mixed-Case-Key", "admin UI: http://127.0.0.1:%d" % port]


@pytest.mark.parametrize("content,message", [
    (b'{"tunnels": []}', "config v0.4 requiere tunnels$"),
    (b'{"tunnels": null}', "config v0.4 requiere tunnels$"),
    (b"\xef\xbb\xbf{}", "invalid config: "),
    (b"", "invalid config: "),
    (b'{"tls": 1}', "invalid config: "),
    (b'{"tunnels": [{"local_port": "80"}]}', "invalid config: "),
    (b"[]", "invalid config: "),
])
def test_unloadable_file_gives_one_fatal_line_on_stderr_only(run_agent, config_path, content, message):
    config_path.parent.mkdir(parents=True)
    config_path.write_bytes(content)
    r = run_agent("-config", config_path)
    assert r.returncode == 1
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert re.match(LOG_PREFIX + message, lines[0]), lines[0]
    assert not (config_path.parent / "logs").exists(), "the log is set up only after loading"
    assert config_path.read_bytes() == content, "a refused file is not replaced"


def test_config_path_that_is_a_folder_is_a_fatal_read_error(run_agent, config_path):
    config_path.mkdir(parents=True)
    r = run_agent("-config", config_path)
    assert r.returncode == 1
    assert r.stdout == ""
    assert re.match(LOG_PREFIX + r"\S", r.stderr) and len(r.stderr.splitlines()) == 1, r.stderr

"""Command line: the version option, usage, option errors and the command word."""

import os
import re

import pytest

from harness import DEFAULT_CONFIG, LOG_PREFIX, free_port, write_config, write_program

VERSION_LINE = "Vortlin Links Agent v0.6.2\n"


@pytest.mark.parametrize("args", [
    ["-version"],
    ["--version"],
    ["-version=false"],
    ["--version=0"],
    ["-version", "install"],
    ["-config", "/nonexistent/c.json", "-version", "-undefined"],
    ["service", "-version"],
])
def test_version_prints_the_version_line_and_exits_zero(run_agent, base_env, units_dir, args):
    r = run_agent(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, VERSION_LINE, "")
    # It acted before any command: nothing was created or registered.
    assert os.listdir(base_env["ProgramData"]) == []
    assert os.listdir(units_dir) == []


def test_version_after_a_command_word_is_not_an_option(run_agent, base_env, bin_dir, needs_private_mounts):
    write_program(bin_dir / "systemctl", "#!/bin/sh\nexit 0\n")
    r = run_agent("install", "-version")
    assert (r.returncode, r.stdout) == (0, "Servicio Vortlin Links instalado.\n")


@pytest.mark.parametrize("flag", ["-h", "-help", "--help", "--h"])
def test_help_prints_usage_on_stderr_and_exits_zero(run_agent, agent_path, base_env, flag):
    r = run_agent(flag)
    default = os.path.join(base_env["ProgramData"], "VortlinLinks", "config.json")
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.stderr == (
        "Usage of %s:\n"
        "  -config string\n"
        "    \truta del archivo de configuración (default \"%s\")\n"
        "  -version\n"
        "    \tmostrar versión y salir\n"
        "Comandos:\n"
        "  run        ejecutar el agente en esta consola (predeterminado)\n"
        "  service    ejecutar como servicio (lo usa el gestor de servicios)\n"
        "  install    instalar el servicio con la configuración indicada\n"
        "  uninstall  eliminar el servicio\n"
        "  start      iniciar el servicio\n"
        "  stop       detener el servicio\n"
        "  open       abrir la página de administración en el navegador\n"
        "  status     mostrar el estado de los túneles del agente en marcha\n"
        "  diagnose   comprobar el camino hasta el gateway y los destinos, paso a paso\n"
        "             -json: el informe en JSON; -bundle ARCHIVO: paquete de soporte (.zip)\n" % (agent_path, default))


@pytest.mark.parametrize("args,message", [
    (["-verbose"], "flag provided but not defined: -verbose"),
    (["--port=1", "run"], "flag provided but not defined: -port"),
    (["-config"], "flag needs an argument: -config"),
    (["service", "-config"], "flag needs an argument: -config"),
    (["---config=x"], "bad flag syntax: ---config=x"),
])
def test_bad_options_print_message_and_usage_and_exit_two(run_agent, base_env, args, message):
    r = run_agent(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert lines[0] == message
    assert lines[1].startswith("Usage of ")
    assert "ruta del archivo de configuración" in r.stderr
    assert "mostrar versión y salir" in r.stderr
    assert os.listdir(base_env["ProgramData"]) == []


def test_unknown_command_word_runs_like_run(start_agent, config_path):
    port = free_port()
    tunnels = [dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)]
    write_config(config_path, admin_listen="127.0.0.1:%d" % port, agent_id="word-test", tunnels=tunnels)
    p = start_agent("-config", config_path, "foo", "-config", "/ignored/after/command")
    p.wait_for_line(LOG_PREFIX + re.escape("agent: word-test") + "$")
    p.wait_for_port(port)

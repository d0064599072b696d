"""The Windows installer (scripts/package.sh msi) under Wine's own msiexec:
what the package holds, and its whole life on a machine: a silent install
that registers and starts the service as `install` would, an upgrade from an
older version that replaces the executable and keeps the configuration, a
downgrade refused, and an uninstall that removes the service and the program
but keeps the configuration.

Both packages are built here from the executable under test (--exe), the
older one from that executable with a marker appended (still a working
program, but other bytes) and a lower version number."""

import http.client
import os
import re
import shutil
import subprocess

import pytest

from harness import free_port
from wine_support import WAIT, port_open, processes_running, wait_until
from test_windows_agent import (SERVICE, SERVICE_KEY, admin_request, agent_config, api_status,  # noqa: F401
                                assert_login_link, assert_relays, gateway, local_target, opened, read_admin_key,
                                recorded_urls, wait_connected, wait_stopped, write_json)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INSTALLED_EXE = r"C:\Program Files\Vortlin Links\vortlin-links-agent.exe"
CONFIG = r"C:\ProgramData\VortlinLinks\config.json"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
OLD_MARKER = b"\0older package's executable\0"
# The values `install` registers besides the command line; the package must
# register the same (compared against `install` itself below).
IDENTITY_VALUES = ("DisplayName", "Description", "Type", "Start", "ErrorControl", "ObjectName")
# The restart policy of src/host/win32/service_control.cc (agentRestartPolicy).
RESTART_DELAY_MS, RESTART_COUNT, RESET_PERIOD_S = 5000, 3, 24 * 60 * 60


def source_version():
    with open(os.path.join(REPO, "src", "base", "build_constants.h.in"), encoding="utf-8") as f:
        return re.search(r'kAgentVersion = "([0-9.]+)"', f.read()).group(1)


def build_msi(out, exe, version=None):
    env = dict(os.environ, MSI_EXE=str(exe), OUT=str(out))
    if version:
        env["MSI_VERSION"] = version
    r = subprocess.run(["bash", os.path.join(REPO, "scripts", "package.sh"), "msi"], env=env,
                       capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 0 and r.stdout.strip() == str(out), r.stdout + r.stderr
    return out


@pytest.fixture(scope="module")
def packages(agent_exe, tmp_path_factory):
    """(older package, current package, the older package's executable)."""
    if shutil.which("wixl") is None or shutil.which("msibuild") is None:
        pytest.fail("wixl and msibuild are needed (apt-get install wixl msitools)")
    work = tmp_path_factory.mktemp("msi")
    current = source_version()
    major, minor, patch = (int(p) for p in current.split("."))
    older = "%d.%d.%d" % ((major, minor, patch - 1) if patch else (major, minor - 1, 0) if minor else (major - 1, 0, 0))
    old_exe = work / "old" / "vortlin-links-agent.exe"
    old_exe.parent.mkdir()
    old_exe.write_bytes(open(agent_exe, "rb").read() + OLD_MARKER)
    old_msi = build_msi(work / ("VortlinLinksAgent-%s-x64.msi" % older), old_exe, older)
    new_msi = build_msi(work / ("VortlinLinksAgent-%s-x64.msi" % current), agent_exe)
    return old_msi, new_msi, old_exe


def msi_table(msi, table):
    """A table of the package as a list of dicts (msiinfo export)."""
    r = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.replace("\r\n", "\n").rstrip("\n").split("\n")
    names = lines[0].split("\t")
    return [dict(zip(names, row.split("\t"))) for row in lines[3:]]


def windows_argv(command_line, exe):
    """The elements of a service command line whose first element is `exe`
    (quoted or, as Wine's msiexec writes it, not): [exe, *arguments]. The
    arguments here hold no escaped quotes."""
    rest = command_line[len(exe) + 2:] if command_line.startswith('"%s"' % exe) else (
        command_line[len(exe):] if command_line.startswith(exe) else None)
    assert rest is not None and (rest == "" or rest.startswith(" ")), command_line
    return [exe] + [quoted or plain for quoted, plain in re.findall(r'"([^"]*)"|(\S+)', rest)]


def service_values(wine):
    return {name: wine.reg_value(SERVICE_KEY, name) for name in IDENTITY_VALUES + ("ImagePath",)}


def installed_products(wine):
    """(DisplayName, DisplayVersion) of every product registered for removal
    whose name is the agent's."""
    r = wine.run("reg", "query", UNINSTALL_KEY, "/s")
    products, current = [], {}
    for line in r.stdout.splitlines() + [""]:
        if line.startswith("HKEY_"):
            current = {}
        fields = line.strip().split(None, 2)
        if len(fields) == 3:
            current[fields[0]] = fields[2]
        if not line.strip() and current.get("DisplayName") == "Vortlin Links Agent":
            products.append((current["DisplayName"], current.get("DisplayVersion")))
            current = {}
    return products


def shortcuts(wine):
    """The "Vortlin Links" Start-menu shortcuts: all users' (Windows puts a
    per-machine package's there) or the user's (Wine 8's msiexec does)."""
    places = [wine.c_drive("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs"),
              wine.c_drive("users", os.environ.get("USER") or "root", "AppData", "Roaming", "Microsoft",
                           "Windows", "Start Menu", "Programs")]
    return [p for p in (os.path.join(d, "Vortlin Links.lnk") for d in places) if os.path.exists(p)]


def answered_name(admin):
    """The device name the agent on `admin` reports; None while nothing answers."""
    try:
        return api_status(admin)["name"]
    except (OSError, ValueError, AssertionError, http.client.HTTPException):
        return None


def msiexec(wine, *args):
    # Wine reports Windows Installer's codes through the low byte of the
    # exit status (1603, a failed installation, arrives as 67).
    return wine.run("msiexec", *args, "/qn", timeout=300)


def stop_before_the_installer(wine):
    """Stops the installed service and waits until its process has ended.
    Windows Installer waits for the stopped state before it removes or
    replaces the program, as the ServiceControl row asks (Wait=1, checked
    above); Wine's sends the stop and goes on at once, so that it may still
    find the process running (the upgrade then fails or asks for a restart).
    With the service stopped first, the package's own stop has nothing to
    wait for."""
    r = wine.run("sc", "stop", SERVICE)
    assert r.returncode == 0, r.describe()
    wait_stopped(wine)
    wait_until(lambda: not processes_running(INSTALLED_EXE), "the service's process to end")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_package_holds_service_shortcut_upgrade_rule_and_failure_actions(packages):
    _, msi, _ = packages
    [service] = msi_table(msi, "ServiceInstall")
    assert (service["Name"], service["ServiceType"], service["StartType"], service["ErrorControl"],
            service["StartName"], service["Arguments"]) == (
        SERVICE, "16", "2", "0", "", r'service -config "[CommonAppDataFolder]VortlinLinks\config.json"')
    [control] = msi_table(msi, "ServiceControl")
    # Started on install; stopped on install (upgrade) and uninstall; removed on uninstall.
    assert (control["Name"], int(control["Event"]), control["Wait"]) == (SERVICE, 0x01 | 0x02 | 0x20 | 0x80, "1")
    [shortcut] = msi_table(msi, "Shortcut")
    assert (shortcut["Directory_"], shortcut["Name"], shortcut["Target"], shortcut["Arguments"]) == (
        "ProgramMenuFolder", "Vortlin Links", "[#AgentExe]", "open")
    # Nothing of the package lies under ProgramData: uninstall leaves the
    # configuration alone.
    assert not [d for d in msi_table(msi, "Directory") if d["Directory_Parent"] == "CommonAppDataFolder"]
    assert not msi_table(msi, "CreateFolder") and not msi_table(msi, "RemoveFile")

    # Restart after 5 s, three times, count reset after a day; a stop with an
    # error exit code counts as a failure. Windows Installer applies both
    # between registering and starting the service.
    [failure] = msi_table(msi, "MsiServiceConfigFailureActions")
    assert (failure["Name"], int(failure["ResetPeriod"]), failure["Actions"], failure["DelayActions"]) == (
        SERVICE, RESET_PERIOD_S, "[~]".join(["1"] * RESTART_COUNT), "[~]".join([str(RESTART_DELAY_MS)] * RESTART_COUNT))
    [flag] = msi_table(msi, "MsiServiceConfig")
    assert (flag["Name"], flag["ConfigType"], flag["Argument"]) == (SERVICE, "4", "1")  # FAILURE_ACTIONS_FLAG
    for row in (failure, flag):
        assert int(row["Event"]) & 1 and row["Component_"] == service["Component_"]  # on install
    sequence = {row["Action"]: int(row["Sequence"]) for row in msi_table(msi, "InstallExecuteSequence")}
    assert sequence["InstallServices"] < sequence["MsiConfigureServices"] < sequence["StartServices"]


def test_msi_install_upgrade_downgrade_uninstall(wine, agent_exe, packages, gateway, local_target,
                                                  recorded_urls, tmp_path):
    old_msi, new_msi, old_exe = packages
    program_dir = wine.c_drive("Program Files", "Vortlin Links")
    installed = os.path.join(program_dir, "vortlin-links-agent.exe")
    config = wine.c_drive("ProgramData", "VortlinLinks", "config.json")
    assert wine.service_query(SERVICE) is None and not os.path.exists(program_dir)

    # The administrator provides the configuration before installing.
    admin = free_port()
    write_json(config, agent_config(admin, gateway.agents, local_target, "wine-msi"))
    try:
        # What `install` registers for the same configuration (then removed).
        r = wine.run(agent_exe, "-config", CONFIG, "install")
        assert (r.returncode, r.stdout) == (0, "Servicio Vortlin Links instalado.\n"), r.describe()
        by_command = service_values(wine)
        assert wine.run(agent_exe, "uninstall").returncode == 0
        command_argv = windows_argv(by_command["ImagePath"], wine.path(agent_exe))

        # Install (the older version).
        r = msiexec(wine, "/i", wine.path(old_msi))
        assert r.returncode == 0, r.describe()
        assert read(installed) == read(old_exe)
        by_package = service_values(wine)
        assert {k: by_package[k] for k in IDENTITY_VALUES} == {k: by_command[k] for k in IDENTITY_VALUES}
        assert windows_argv(by_package["ImagePath"], INSTALLED_EXE)[1:] == command_argv[1:] == [
            "service", "-config", CONFIG]
        assert (by_package["Start"], by_package["ObjectName"]) == ("0x2", "LocalSystem")
        # Started at the end of the installation, with that configuration.
        wait_until(lambda: port_open(admin), "the installed service's admin port")
        assert wine.service_query(SERVICE)["STATE"] == "4"
        wait_connected(admin, "wine-msi")
        assert_relays(gateway, "wine-msi")
        assert installed_products(wine) == [("Vortlin Links Agent", old_msi.name.split("-")[1])]
        # Its first start made the admin key beside the configuration, in the
        # folder only SYSTEM and Administrators may open (the access list is
        # checked by win32_unit_tests where the system keeps one; Wine keeps
        # none). Changes need it.
        key = read_admin_key(os.path.dirname(config))
        assert admin_request(admin, "POST", "/api/reconnect")[0] == 401
        assert admin_request(admin, "POST", "/api/reconnect", key=key) == (200, {"ok": True})

        # The operator changes the configuration; the upgrade keeps it and the
        # new executable starts with it.
        document = agent_config(admin, gateway.agents, local_target, "wine-msi")
        document["name"] = "Equipo Wine tras la actualización"
        write_json(config, document)
        written = read(config)
        stop_before_the_installer(wine)
        r = msiexec(wine, "/i", wine.path(new_msi))
        assert r.returncode == 0, r.describe()
        assert read(installed) == read(agent_exe)
        assert read(config) == written
        wait_until(lambda: answered_name(admin) == document["name"],
                   "the upgraded service to answer with the kept configuration")
        assert wine.service_query(SERVICE)["STATE"] == "4"
        assert windows_argv(wine.reg_value(SERVICE_KEY, "ImagePath"), INSTALLED_EXE)[1:] == command_argv[1:]
        wait_connected(admin, "wine-msi")
        assert_relays(gateway, "wine-msi")
        assert installed_products(wine) == [("Vortlin Links Agent", new_msi.name.split("-")[1])]

        # An older package does not replace a newer one.
        r = msiexec(wine, "/i", wine.path(old_msi))
        assert r.returncode != 0, r.describe()
        assert read(installed) == read(agent_exe)
        assert installed_products(wine) == [("Vortlin Links Agent", new_msi.name.split("-")[1])]

        # The upgrade keeps the key with the configuration.
        assert read_admin_key(os.path.dirname(config)) == key

        # The Start-menu shortcut runs `open`: the admin page of the
        # configuration, logged in (under Wine every account may read the key,
        # as an administrator may on Windows after the one confirmation).
        [link] = shortcuts(wine)
        r = wine.run("start", "/unix", link)
        assert r.returncode == 0, r.describe()
        wait_until(lambda: os.path.exists(recorded_urls) and recorded_urls.read_text(), "the shortcut to open the page")
        [url] = opened(recorded_urls)
        assert_login_link(url, admin)

        # Uninstall (the service stopped first, see stop_before_the_installer):
        # service removed, program and shortcut gone, configuration and log kept.
        stop_before_the_installer(wine)
        r = msiexec(wine, "/x", wine.path(new_msi))
        assert r.returncode == 0, r.describe()
        assert wine.service_query(SERVICE) is None
        assert not os.path.exists(program_dir)
        assert shortcuts(wine) == []
        wait_until(lambda: not port_open(admin), "the admin port to close")
        assert installed_products(wine) == []
        assert read(config) == written
        assert os.path.exists(wine.c_drive("ProgramData", "VortlinLinks", "logs", "agent.log"))
    finally:
        if installed_products(wine):
            msiexec(wine, "/x", wine.path(new_msi))
            msiexec(wine, "/x", wine.path(old_msi))
        if wine.service_query(SERVICE) is not None:
            wine.run(agent_exe, "uninstall")
        # Later tests start from a machine without the agent's data.
        shutil.rmtree(wine.c_drive("ProgramData", "VortlinLinks"), ignore_errors=True)

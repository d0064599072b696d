"""The Debian package: lintian's verdict, the files and their modes, the
sources of what the agent holds declared in Built-Using, the unit (the same
one `install` writes, hardened), and the maintainer scripts run against
private copies of the folders they change."""

import os
import re
import shutil
import stat
import subprocess
import urllib.request

import pytest

from harness import DEFAULT_CONFIG, WAIT, free_port, write_config, write_program

UNIT = "VortlinLinksAgent.service"
AGENT = "/usr/bin/vortlin-links-agent"

def test_lintian_finds_nothing_and_the_bundled_libcurl_is_declared(deb_path):
    lintian = shutil.which("lintian")
    assert lintian, "lintian is needed (Debian package lintian)"

    def run(*options):
        return subprocess.run([lintian, "--tag-display-limit", "0", *options, deb_path], capture_output=True,
                              text=True, timeout=600)

    r = run()
    complaints = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert not complaints and r.returncode == 0, r.stdout + r.stderr
    # The static libcurl is lintian's embedded-library: overridden with the
    # reason in the package's overrides, never let through unsaid. (With
    # overrides shown, lintian's exit status counts them too.)
    shown = run("--show-overrides").stdout
    assert re.search(r"^O: vortlin-links-agent: embedded-library curl ", shown, re.M), shown


def test_files_owners_and_modes(deb_path):
    r = subprocess.run(["dpkg-deb", "-c", deb_path], capture_output=True, text=True, check=True, timeout=120)
    entries = {}
    for line in r.stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.lstrip(".")] = (mode, owner)
    expected = {
        AGENT: ("-rwxr-xr-x", "root/root"),
        "/lib/systemd/system/" + UNIT: ("-rw-r--r--", "root/root"),
        "/usr/share/doc/vortlin-links-agent/copyright": ("-rw-r--r--", "root/root"),
        "/usr/share/doc/vortlin-links-agent/changelog.gz": ("-rw-r--r--", "root/root"),
        "/usr/share/lintian/overrides/vortlin-links-agent": ("-rw-r--r--", "root/root"),
        "/usr/share/man/man1/vortlin-links-agent.1.gz": ("-rw-r--r--", "root/root"),
    }
    for path, want in expected.items():
        assert entries.get(path) == want, (path, entries.get(path))
    files = {p for p, (m, _) in entries.items() if not m.startswith("d")}
    assert files == set(expected), "unexpected files: %r" % (files - set(expected))
    # The operator's data is made at run time, never shipped.
    assert not [p for p in entries if p.startswith("/var/")]


def test_the_packaged_agent_runs(extracted):
    r = subprocess.run([str(extracted) + AGENT, "-version"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("Vortlin Links Agent v"), r


def source_of(package):
    """'source (= version)' of an installed Debian package."""
    return subprocess.run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", package],
                          capture_output=True, text=True, check=True, timeout=120).stdout


def test_built_using_names_the_source_of_everything_linked_in(deb_path, extracted, start_process,
                                                              in_private_mounts, config_path):
    agent = str(extracted) + AGENT
    elf = subprocess.run(["readelf", "-d", agent], capture_output=True, text=True, check=True, timeout=120).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", elf)
    assert "libc.so.6" in needed, elf
    # What the packaged agent loads no shared library for is inside it.
    # libcurl: it says in its metrics which Debian source it was built from.
    port = free_port()
    write_config(config_path, admin_listen="127.0.0.1:%d" % port,
                 tunnels=[dict(DEFAULT_CONFIG["tunnels"][0], enabled=False)])
    start_process(in_private_mounts([agent, "-config", config_path])).wait_for_port(port)
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=WAIT) as reply:
        libcurl = re.search(r'^vortlin_build_info\{.*libcurl="([^"]*)"', reply.read().decode(), re.M).group(1)
    expected = set()
    if not any(n.startswith("libcurl.so") for n in needed):
        m = re.fullmatch(r"\S+ \(bundled: Debian source ([^ ,)]+)(, [^)]*)?\)", libcurl)
        assert m, "a bundled libcurl must name the Debian source it was built from: %r" % libcurl
        expected.add("curl (= %s)" % m.group(1))
    # libstdc++ and the unwinder: this machine's compiler's (gcc-12).
    if "libstdc++.so.6" not in needed:
        expected.add(source_of("libstdc++-12-dev"))
    # Boost.JSON and Boost.URL, which the agent always uses.
    if not any(n.startswith("libboost_") for n in needed):
        expected.add(source_of("libboost-json1.81-dev"))
    declared = subprocess.run(["dpkg-deb", "-f", deb_path, "Built-Using"], capture_output=True, text=True,
                              check=True, timeout=120).stdout.strip()
    assert set(filter(None, declared.split(", "))) == expected, declared


def test_the_unit_is_the_one_install_writes_for_the_default_path(extracted, run_agent, agent_path, bin_dir,
                                                                 base_env, units_dir, tmp_path):
    write_program(bin_dir / "systemctl", "#!/bin/sh\nexit 0\n")
    env = dict(base_env)
    del env["ProgramData"]
    var_lib = tmp_path / "var-lib"
    var_lib.mkdir()
    r = run_agent("install", env=env, binds=[(var_lib, "/var/lib")])
    assert r.returncode == 0, r
    installed = (units_dir / UNIT).read_text()
    packaged = (extracted / "lib/systemd/system" / UNIT).read_text()
    assert packaged == installed.replace("ExecStart=%s " % agent_path, "ExecStart=%s " % AGENT)


def test_the_unit_passes_systemd_analyze(extracted, tmp_path):
    analyze = shutil.which("systemd-analyze")
    assert analyze, "systemd-analyze is needed (Debian package systemd)"
    # systemd checks that ExecStart names an executable: the packaged one,
    # where dpkg -x put it.
    text = (extracted / "lib/systemd/system" / UNIT).read_text()
    assert "\nExecStart=%s " % AGENT in text
    unit = tmp_path / UNIT
    unit.write_text(text.replace("\nExecStart=%s " % AGENT, "\nExecStart=%s%s " % (extracted, AGENT)))
    v = subprocess.run([analyze, "verify", "--man=no", str(unit)], capture_output=True, text=True, timeout=120)
    assert v.returncode == 0, v.stderr
    s = subprocess.run([analyze, "security", "--offline=yes", "--no-pager", str(unit)], capture_output=True,
                       text=True, timeout=120)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", s.stdout)
    assert m, s.stdout + s.stderr
    assert float(m.group(1)) <= 2.5, s.stdout


@pytest.fixture(scope="session")
def control(deb_path, tmp_path_factory):
    """The package's control files (dpkg-deb -e)."""
    d = tmp_path_factory.mktemp("deb-control")
    subprocess.run(["dpkg-deb", "-e", deb_path, str(d)], check=True, timeout=120)
    return d


def test_maintainer_scripts_are_executable_shell_scripts(control):
    for name in ("postinst", "prerm", "postrm"):
        path = control / name
        assert stat.S_IMODE(path.stat().st_mode) == 0o755, name
        assert path.read_text().startswith("#!/bin/sh\n"), name
        r = subprocess.run(["sh", "-n", str(path)], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr


@pytest.fixture
def system(extracted, control, tmp_path, in_private_mounts, needs_private_mounts):
    """Runs a maintainer script with private copies of /etc/systemd/system
    (the test's units folder), /var/lib and /lib/systemd/system holding the
    packaged unit, as on a machine where systemd is not running."""
    var_lib = tmp_path / "var-lib"
    var_lib.mkdir()
    lib_units = tmp_path / "lib-units"
    shutil.copytree(extracted / "lib/systemd/system", lib_units)
    binds = [(var_lib, "/var/lib"), (lib_units, "/lib/systemd/system")]

    def run(script, *args):
        argv = in_private_mounts([str(control / script), *args], binds)
        # What dpkg tells its maintainer scripts; deb-systemd-helper insists on it.
        env = dict(os.environ, DPKG_MAINTSCRIPT_PACKAGE="vortlin-links-agent", DPKG_MAINTSCRIPT_NAME=script,
                   DPKG_ROOT="")
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r
        return r

    return run, var_lib


def test_maintainer_scripts_enable_keep_and_purge(system, units_dir):
    run, var_lib = system
    wants = units_dir / "multi-user.target.wants" / UNIT
    run("postinst", "configure", "")
    assert os.readlink(wants) == "/lib/systemd/system/" + UNIT

    data = var_lib / "VortlinLinks"
    (data / "logs").mkdir(parents=True)
    (data / "config.json").write_text("{}")
    mask = units_dir / UNIT
    run("prerm", "remove")
    run("postrm", "remove")
    assert (data / "config.json").read_text() == "{}", "removing keeps the operator's data"
    # Removed but not purged: masked, so the leftover enablement starts nothing.
    assert os.readlink(mask) == "/dev/null"

    run("postinst", "configure", "")  # installed again: unmasked, still enabled
    assert not os.path.lexists(mask)
    assert os.readlink(wants) == "/lib/systemd/system/" + UNIT
    run("prerm", "remove")
    run("postrm", "remove")
    run("postrm", "purge")
    assert not os.path.lexists(data), "purging removes the operator's data"
    assert not os.path.lexists(wants) and not os.path.lexists(mask)


def test_an_upgrade_keeps_a_unit_the_administrator_disabled(system, units_dir):
    run, _ = system
    wants = units_dir / "multi-user.target.wants" / UNIT
    run("postinst", "configure", "")
    os.unlink(wants)  # what "systemctl disable" does
    run("postinst", "configure", "0.6.1")
    assert not os.path.lexists(wants)

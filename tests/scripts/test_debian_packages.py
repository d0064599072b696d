"""The one package list (scripts/debian-packages.txt) and the apt helpers of
scripts/lib/apt.sh that read it or the machine's apt sources.

- every listed name is a real package of this Debian release;
- a purpose gives its own packages only, an unknown purpose is refused;
- CMake's configuration stops, naming the package and the list, when the list
  lacks a package the build names;
- the deb-src entries derived for the bundled libcurl come from either form of
  apt sources, for Debian's entries only, and apt itself reads them as source
  entries (checked with apt-get --print-uris update: nothing is downloaded).
"""

import pathlib
import subprocess
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
APT_SH = REPO / "scripts" / "lib" / "apt.sh"
PACKAGE_LIST = REPO / "scripts" / "debian-packages.txt"
DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def apt_sh(command, *args):
    """Runs a function of scripts/lib/apt.sh -> CompletedProcess (text)."""
    return subprocess.run(["bash", "-c", f'source "{APT_SH}" && {command} "$@"', "apt.sh", *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def listed(*purposes):
    result = apt_sh("debian_packages", *purposes)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_every_listed_package_is_known_to_apt():
    packages = listed("build", "demo", "test", "windows")
    assert len(packages) == len(set(packages)), "a package is written twice"
    unknown = []
    for package in packages:
        # Installed, or at least a candidate of the configured archives.
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                   capture_output=True, text=True).stdout
        if "install ok installed" in installed:
            continue
        policy = subprocess.run(["apt-cache", "policy", package], capture_output=True, text=True).stdout
        if "Candidate:" not in policy or "Candidate: (none)" in policy:
            unknown.append(package)
    assert not unknown, f"not packages of this release: {unknown}"


@pytest.mark.parametrize("purpose, included, excluded", [
    ("build", ["cmake", "unicode-data", "libssl-dev"], ["nginx-light", "libgtest-dev", "libz-mingw-w64-dev"]),
    ("demo", ["nginx-light", "curl", "openssl"], ["cmake", "libgtest-dev"]),
    ("test", ["libgtest-dev", "mmdebstrap", "git", "nginx-light"], ["libz-mingw-w64-dev"]),
    ("windows", ["g++-mingw-w64-x86-64-posix", "wixl", "unicode-data"], ["libssl-dev", "nginx-light"]),
])
def test_a_purpose_gives_its_own_packages(purpose, included, excluded):
    packages = listed(purpose)
    assert set(included) <= set(packages)
    assert not set(excluded) & set(packages)


def test_several_purposes_give_each_package_once_in_the_lists_order():
    both = listed("build", "demo")
    assert len(both) == len(set(both))
    assert set(both) == set(listed("build")) | set(listed("demo"))
    assert both[0] == "build-essential"


def test_an_unknown_purpose_is_refused():
    result = apt_sh("debian_packages", "build", "docs")
    assert result.returncode != 0 and result.stdout == ""
    assert "unknown package purpose 'docs'" in result.stderr


# --- CMake's messages -------------------------------------------------------

@pytest.mark.parametrize("dropped, purpose", [
    ("unicode-data", "build"),
    ("libssl-dev", "build"),
    ("libboost-json1.81-dev", "build"),
    ("libgtest-dev", "test"),
])
def test_the_configuration_stops_when_the_list_lacks_a_package_the_build_names(tmp_path, dropped, purpose):
    scratch = tmp_path / "debian-packages.txt"
    scratch.write_text("".join(line for line in PACKAGE_LIST.read_text().splitlines(keepends=True)
                               if line.split("#")[0].split()[:1] != [dropped]))
    result = subprocess.run(["cmake", "-S", REPO, "-B", tmp_path / "build", "-G", "Ninja",
                             f"-DVORTLIN_DEBIAN_PACKAGE_LIST={scratch}"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert f"{scratch} does not list {dropped} for '{purpose}', which this build needs: add it there" in message


def test_the_configuration_names_the_package_of_a_missing_file(tmp_path):
    result = subprocess.run(["cmake", "-S", REPO, "-B", tmp_path / "build", "-G", "Ninja",
                             f"-DVORTLIN_UNICODE_DATA_DIR={tmp_path}"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert (f"No {tmp_path}/UnicodeData.txt: install Debian's unicode-data package "
            "(bash scripts/install-deps.sh build)") in message


# --- apt sources --------------------------------------------------------------

ONE_LINE = f"""\
deb http://deb.debian.org/debian bookworm main
# deb-src http://deb.debian.org/debian bookworm main
deb [arch=amd64 signed-by={DEBIAN_KEYRING}] http://deb.debian.org/debian-security bookworm-security main contrib
deb   http://deb.debian.org/debian   bookworm-updates main   # trailing comment
deb-src http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian bookworm-backports main
deb [signed-by=/etc/apt/keyrings/docker.asc] https://download.docker.com/linux/debian bookworm stable
deb http://deb.debian.org/debian trixie main
"""

DEB822 = f"""\
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: {DEBIAN_KEYRING}

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: {DEBIAN_KEYRING}

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: contrib
Enabled: no

Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBF...
 -----END PGP PUBLIC KEY BLOCK-----
"""

NODESOURCE = """\
Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/nodesource.gpg
"""


def apt_etc(tmp_path, sources_list=None, parts=None):
    etc = tmp_path / "etc-apt"
    (etc / "sources.list.d").mkdir(parents=True)
    if sources_list is not None:
        (etc / "sources.list").write_text(sources_list)
    for name, text in (parts or {}).items():
        (etc / "sources.list.d" / name).write_text(text)
    return etc


def missing_deb_src(etc):
    result = apt_sh("missing_deb_src_entries", etc, "bookworm")
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("form, sources_list, parts, expected", [
    ("one-line sources.list", ONE_LINE, {}, [
        "deb-src http://deb.debian.org/debian bookworm main",
        f"deb-src [arch=amd64 signed-by={DEBIAN_KEYRING}] http://deb.debian.org/debian-security bookworm-security "
        "main contrib",
    ]),
    ("deb822 .sources", None, {"debian.sources": DEB822, "nodesource.sources": NODESOURCE}, [
        f"deb-src [signed-by={DEBIAN_KEYRING}] http://deb.debian.org/debian bookworm main",
        f"deb-src [signed-by={DEBIAN_KEYRING}] http://deb.debian.org/debian bookworm-updates main",
        f"deb-src [signed-by={DEBIAN_KEYRING}] http://deb.debian.org/debian-security bookworm-security main",
    ]),
    ("one-line .list beside an empty sources.list", "", {"debian.list": "deb http://ftp.de.debian.org/debian bookworm main\n"},
     ["deb-src http://ftp.de.debian.org/debian bookworm main"]),
    ("every Debian entry has its deb-src", None, {"debian.sources": DEB822.replace("Types: deb\n", "Types: deb deb-src\n")},
     []),
])
def test_deb_src_entries_mirror_the_machines_debian_entries(tmp_path, form, sources_list, parts, expected):
    assert missing_deb_src(apt_etc(tmp_path, sources_list, parts)) == expected, form


def test_a_machine_without_sources_gives_no_entry(tmp_path):
    assert missing_deb_src(apt_etc(tmp_path)) == []


@pytest.mark.parametrize("sources_list, parts", [
    (ONE_LINE, {}),
    (None, {"debian.sources": DEB822, "nodesource.sources": NODESOURCE}),
])
def test_apt_reads_the_derived_entries_as_debian_source_entries(tmp_path, sources_list, parts):
    derived = tmp_path / "derived"
    derived.mkdir()
    (derived / "vortlin-deb-src.list").write_text("\n".join(missing_deb_src(apt_etc(tmp_path, sources_list, parts))) + "\n")
    lists = tmp_path / "lists"
    (lists / "partial").mkdir(parents=True)
    result = subprocess.run(["apt-get", "-o", "Dir::Etc::SourceList=/dev/null", "-o", f"Dir::Etc::SourceParts={derived}",
                             "-o", f"Dir::State::Lists={lists}", "-o", "Debug::NoLocking=1", "--print-uris", "update"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "W:" not in result.stderr and "E:" not in result.stderr, result.stderr
    sources = sorted(line.split()[0].strip("'") for line in result.stdout.splitlines() if "/source/Sources" in line)
    assert sources, result.stdout
    assert all(uri.startswith(("http://deb.debian.org/debian/dists/bookworm",
                               "http://deb.debian.org/debian-security/dists/bookworm-security")) for uri in sources), sources
    assert any("/bookworm-security/main/source/" in uri for uri in sources)

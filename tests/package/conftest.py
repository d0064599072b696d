"""Fixtures for the checks of the built Debian package.

The private-environment fixtures of tests/process (base_env, run_agent,
in_private_mounts, units_dir, bin_dir, ...) are reused as they are; this file
adds the package itself:

  deb_path       the .deb given with --deb
  extracted      the package's files unpacked with dpkg -x (a folder)
"""

import importlib.util
import os
import subprocess

import pytest

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "vortlin_process_fixtures", os.path.join(_here, "..", "process", "conftest.py"))
_process = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_process)
for _name in dir(_process):
    if not _name.startswith("__") and _name != "pytest_addoption":
        globals()[_name] = getattr(_process, _name)


def pytest_addoption(parser):
    _process.pytest_addoption(parser)
    parser.addoption("--deb", action="store", help="path of the built vortlin-links-agent .deb")


@pytest.fixture(scope="session")
def deb_path(request):
    path = request.config.getoption("--deb")
    if not path:
        pytest.fail("--deb PATH is required")
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def extracted(deb_path, tmp_path_factory):
    root = tmp_path_factory.mktemp("deb-root")
    subprocess.run(["dpkg-deb", "-x", deb_path, str(root)], check=True, timeout=120)
    return root

"""Fixtures for the checks of the built Debian package.

The private-environment fixtures of tests/conftest.py (base_env, run_agent,
in_private_mounts, units_dir, bin_dir, ...) are there as for every test
below tests/; this file adds the package itself:

  deb_path       the .deb given with --deb
  extracted      the package's files unpacked with dpkg -x (a folder)
"""

import subprocess

import pytest

from harness import option_path


def pytest_addoption(parser):
    parser.addoption("--deb", action="store", help="path of the built vortlin-links-agent .deb")


@pytest.fixture(scope="session")
def deb_path(request):
    return option_path(request, "--deb")


@pytest.fixture(scope="session")
def extracted(deb_path, tmp_path_factory):
    root = tmp_path_factory.mktemp("deb-root")
    subprocess.run(["dpkg-deb", "-x", deb_path, str(root)], check=True, timeout=120)
    return root

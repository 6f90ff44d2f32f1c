"""Shared set-up of the Python package's tests: they import the package from the build tree
(PYTHONPATH, set by CTest) and choose the backend through the environment."""

import os
import subprocess
import sys

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers",
                            "pulse: needs a PulseAudio-compatible server (the private one)")


@pytest.fixture
def run_module():
    """Runs `python3 -m <module> args...` with this interpreter and the tests' environment, with
    `environment` added to it."""

    def run(module, *args, environment=None, **kwargs):
        return subprocess.run([sys.executable, "-m", module, *args], capture_output=True,
                              env=dict(os.environ, **(environment or {})), timeout=120, **kwargs)

    return run

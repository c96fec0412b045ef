import json
import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = bool(os.environ.get("TRAKELO_SANITIZED"))


def run_single_cpu(code: str):
    """Run `code` in a fresh interpreter pinned to one CPU (before trakelo is
    imported, so the worker pool has one thread) and return the JSON value the
    code assigned to `result`."""
    script = (
        "import os, json\n"
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        + textwrap.dedent(code)
        + "\nprint(json.dumps(result))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ.copy())
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_all_cpus(code: str, timeout=None):
    """The same as run_single_cpu, on every CPU of the machine. With a
    timeout (seconds), a call that does not return in time fails the test
    (subprocess.TimeoutExpired) instead of hanging the suite."""
    script = textwrap.dedent(code) + "\nimport json\nprint(json.dumps(result))\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ.copy(),
                         timeout=timeout)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_isolated(code: str, timeout=120):
    """run_all_cpus for a call that could crash the interpreter or never
    return: a crash fails with its stderr, a hang after `timeout` seconds."""
    return run_all_cpus(code, timeout)


@pytest.fixture
def core():
    import trakelo._core as c

    return c

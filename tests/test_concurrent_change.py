"""Functions reading caller columns in place, while another thread changes them."""

import os
import subprocess
import sys

import pytest

import concurrent_change as cc

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("name", cc.covered_functions())
def test_survives_concurrent_change(name):
    outcomes = cc.check_function(name, repeats=60)
    assert len(outcomes) == 60


def test_every_indexed_function_is_covered():
    import trakelo._core as core

    indexed = [n for n in core.__all__ if n.endswith("_indexed")]
    assert indexed and set(indexed) <= set(cc.covered_functions())
    for name in cc.covered_functions():
        cc.arguments(name)  # a missing input maker names itself here


SEGMENT_RACE = """
import sys
sys.path.insert(0, {here!r})
import concurrent_change as cc
import trakelo._core as core
# Latitudes whose second half is NaN and bucket_ids for the first half only;
# the other thread turns that half finite and back while the call repeats.
table = cc.Table(users=2, per_user=200_000, seed=3)
args, changes = cc.arguments("segment_trajectory_indexed", table)
outcomes = cc.run_while_changing(lambda: core.segment_trajectory_indexed(*args), changes, repeats=300)
print(len(outcomes))
"""


def test_segment_bucket_ids_hold_under_change():
    # A read past bucket_ids faults on the guard page: run apart.
    out = subprocess.run([sys.executable, "-c", SEGMENT_RACE.format(here=HERE)], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split()[-1] == "300"

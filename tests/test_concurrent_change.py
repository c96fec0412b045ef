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


def run_apart(code):
    """Runs a race script in its own process (a read past a column faults on
    its guard page) and returns the last word it printed."""
    out = subprocess.run([sys.executable, "-c", code.format(here=HERE)], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.split()[-1]


def test_segment_bucket_ids_hold_under_change():
    assert run_apart(SEGMENT_RACE) == "300"


FACTORIZE_RACE = """
import sys
sys.path.insert(0, {here!r})
import numpy as np, pyarrow as pa
import concurrent_change as cc
import trakelo._core as core
rng = np.random.default_rng(9)
n = 300_000
# Strings: offsets and bytes end where an unreadable page begins; the other
# thread makes one offset in 64 jump past the bytes (refused at import, so
# only a change during the call can show it).
words = [f"k{{i}}".encode() for i in rng.integers(0, 120_000, n)]
offsets = cc.guarded(np.concatenate([[0], np.cumsum([len(w) for w in words])]), np.int32)
data = cc.guarded(np.frombuffer(b"".join(words), np.uint8), np.uint8)
bad = offsets.copy()
bad[1::64] = 2**31 - 1
utf8 = pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
# Integers in a small range (the direct-address table), moved far outside it.
dense = cc.guarded(rng.permutation(n), np.int64)
counts = []
for arr, changes in [(utf8, [cc.Change(offsets, bad)]), (cc.arrow(dense, pa.int64()), [cc.Change(dense, dense + 10**12)])]:
    for sort in (False, True):
        outcomes = cc.run_while_changing(lambda: core.factorize_arrow(arr, sort), changes, repeats=40)
        assert all(o == "ValueError" or o[0] is tuple for o in outcomes), outcomes[:3]
        counts.append(len(outcomes))
print(sum(counts))
"""


def test_factorize_survives_concurrent_change():
    assert run_apart(FACTORIZE_RACE) == "160"

"""Calls a function while another Python thread changes its NumPy inputs.

Functions that read caller columns in place after releasing the interpreter
lock must survive whatever another thread does to those columns meanwhile:
the call returns a valid result or raises ValueError, and never crashes or
reads outside a buffer. Inputs are NumPy arrays placed just before an
unreadable page (`guarded`), so a read past the end faults at once, also
without the sanitizers.

To cover a new function, give its parameters a maker in `PARAMETERS` (by
parameter name) or in `OVERRIDES` (by function name); `arguments(name)`
then builds valid inputs from the small table `Table` together with the
changes another thread applies to them.
"""

import ctypes
import mmap
import sys
import threading

import numpy as np
import pyarrow as pa

import trakelo._core as core

_PAGE = mmap.PAGESIZE
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
_keep = []  # guarded mappings live as long as the test process


def guarded(values, dtype):
    """A writable copy of `values` ending where an unreadable page begins."""
    values = np.asarray(values, dtype=dtype)
    size = values.nbytes
    pages = -(-size // _PAGE) + 1
    mm = mmap.mmap(-1, pages * _PAGE)
    base = np.frombuffer(mm, dtype=np.uint8)
    guard = base.ctypes.data + (pages - 1) * _PAGE
    if _libc.mprotect(guard, _PAGE, 0) != 0:
        raise OSError(ctypes.get_errno(), "mprotect failed")
    _keep.append((mm, base))
    out = np.frombuffer(mm, dtype=values.dtype, count=len(values), offset=(pages - 1) * _PAGE - size)
    out[:] = values
    return out


def arrow(array, pa_type):
    """An Arrow array over the NumPy array's own memory (no copy)."""
    return pa.Array.from_buffers(pa_type, len(array), [None, pa.py_buffer(array)])


class Change:
    """Flips `array` between its own values and `other`."""

    def __init__(self, array, other):
        self.array = array
        self.values = array.copy()
        self.other = np.asarray(other, dtype=array.dtype)

    def flip(self, k):
        np.copyto(self.array, self.other if k else self.values)

    def restore(self):
        np.copyto(self.array, self.values)


class Table:
    """A small valid input: `users` users of `per_user` rows each."""

    def __init__(self, users=4, per_user=512, seed=0):
        rng = np.random.default_rng(seed)
        n = users * per_user
        self.n, self.users = n, users
        uid = np.repeat(np.arange(users), per_user)
        self.lat = 45 + np.cumsum(rng.normal(0, 0.002, n))
        self.lon = 9 + np.cumsum(rng.normal(0, 0.002, n))
        self.t_ms = np.cumsum(rng.integers(60_000, 1_800_000, n)).astype(np.int64)
        self.codes = rng.integers(0, 5, n).astype(np.uint32)
        perm = rng.permutation(n)
        self.indices = perm[np.lexsort((self.t_ms[perm], uid[perm]))].astype(np.uint64)
        self.ends = np.cumsum(np.full(users, per_user)).astype(np.uint64)
        self.uid = uid.astype(np.uint32)


def _half(values, fill):
    other = np.array(values, copy=True)
    other[len(other) // 2:] = fill
    return other


# Each maker takes the table and returns (argument, changes).
def _floats(name):
    def make(t):
        a = guarded(getattr(t, name), np.float64)
        return arrow(a, pa.float64()), [Change(a, _half(a, np.nan))]
    return make


def _times(pa_type=pa.int64(), scale=1):
    def make(t):
        a = guarded(t.t_ms * scale, np.int64)
        other = _half(a, np.iinfo(np.int64).min)
        other[::3] = np.iinfo(np.int64).max
        return arrow(a, pa_type), [Change(a, other)]
    return make


def _end_times(pa_type=pa.int64(), scale=1):
    def make(t):
        a = guarded((t.t_ms + 900_000) * scale, np.int64)
        return arrow(a, pa_type), [Change(a, _half(a, np.iinfo(np.int64).min + 1))]
    return make


def _indices(t):
    a = guarded(t.indices, np.uint64)
    return arrow(a, pa.uint64()), [Change(a, _half(a, t.n + 7))]


def _ends(t):
    a = guarded(t.ends, np.uint64)
    other = a.copy()
    other[0] = t.n + 5
    return arrow(a, pa.uint64()), [Change(a, other)]


def _codes(t):
    a = guarded(t.codes, np.uint32)
    return arrow(a, pa.uint32()), [Change(a, _half(a, 2**32 - 1))]


def _group_floats(value):
    def make(t):
        a = guarded(np.full(t.users, value), np.float64)
        return arrow(a, pa.float64()), [Change(a, _half(a, np.nan))]
    return make


def _value(v):
    return lambda t: (v() if callable(v) else v, [])


PARAMETERS = {
    "latitudes": _floats("lat"),
    "longitudes": _floats("lon"),
    "timestamps_ms": _times(),
    "start_timestamps_ms": _times(),
    "end_timestamps_ms": _end_times(),
    "indices": _indices,
    "sorted_indices": _indices,
    "ends": _ends,
    "location_codes": _codes,
    "home_lats": _group_floats(45.0),
    "home_lngs": _group_floats(9.0),
    "k": _value(2),
    "normalize": _value(True),
    "self_loops": _value(False),
    "start_night": _value(22),
    "end_night": _value(6),
    "spatial_radius_km": _value(0.5),
    "stop_radius_km": _value(0.3),
    "minutes_for_a_stop": _value(20.0),
    "no_data_for_minutes": _value(120.0),
    "min_speed_kmh": _value(1.0),
    "include_last": _value(True),
    "home_purpose_code": _value(0),
    "delta_s": _value(3600.0),
}


def _hours(t):
    a = guarded((t.t_ms // 3_600_000) % 24, np.float64)
    return arrow(a, pa.float64()), [Change(a, _half(a, np.nan))]


def _n_values(t):
    return t.n, []


def _valid_rows(t):
    a = guarded(np.ones(t.n, bool), np.bool_)
    return a, [Change(a, _half(a, False))]


def _purposes(t):
    a = guarded(t.codes % 3, np.uint16)
    return arrow(a, pa.uint16()), [Change(a, _half(a, 2**16 - 1))]


def _buckets(t):
    # Bucket values for the first half only, the second half of the
    # latitudes NaN: another thread makes rows usable that have no bucket.
    a = guarded(np.arange(t.n // 2), np.int64)
    return a, [Change(a, a[::-1])]


def _segment_latitudes(t):
    a = guarded(_half(t.lat, np.nan), np.float64)
    return arrow(a, pa.float64()), [Change(a, t.lat)]


def _uids(t):
    a = guarded(t.uid, np.uint32)
    return arrow(a, pa.uint32()), [Change(a, _half(a, 2**32 - 2))]


def _query_times(t):
    a = guarded(np.linspace(t.t_ms.min(), t.t_ms.max(), 64) / 1000.0, np.float64)
    return a, [Change(a, _half(a, np.nan))]


def _reversed_floats(name):
    def make(t):
        a = guarded(getattr(t, name)[::-1], np.float64)
        return arrow(a, pa.float64()), [Change(a, _half(a, np.nan))]
    return make


OVERRIDES = {
    "home_location_indexed": {"hours": _hours},
    "number_of_visits_indexed": {"n_values": _n_values, "valid_rows": _valid_rows},
    "daily_motifs_indexed": {
        "purpose_codes": _purposes,
        "start_timestamps": _times(pa.timestamp("us"), 1000),
        "end_timestamps": _end_times(pa.timestamp("us"), 1000),
        "durations": _value(None),
    },
    "filter_trajectory_indexed": {"config": _value(lambda: core.FilterConfig())},
    "outlier_trajectory_indexed": {"config": _value(lambda: core.OutlierConfig())},
    "simplify_trajectory_indexed": {"config": _value(lambda: core.SimplifyConfig())},
    "segment_trajectory_indexed": {
        "config": _value(lambda: core.SegmentConfig("value_change")),
        "latitudes": _segment_latitudes,
        "bucket_ids": _buckets,
    },
    "interpolate_trajectory_indexed": {"config": _value(lambda: core.InterpolationConfig("random_walk", 600.0))},
    "interpolate_trajectory_presorted": {"config": _value(lambda: core.InterpolationConfig("cubic_spline", 600.0))},
    "interpolate_at_indexed": {"query_times_s": _query_times, "method": _value("linear")},
    "interpolate_at_presorted": {"query_times_s": _query_times, "method": _value("nearest")},
    "smooth_trajectory_indexed": {"config": _value(lambda: core.SmoothConfig())},
    "smooth_trajectory_presorted": {"config": _value(lambda: core.SmoothConfig())},
    "trajectory_distance": {
        "latitudes_a": _floats("lat"),
        "longitudes_a": _floats("lon"),
        "latitudes_b": _reversed_floats("lat"),
        "longitudes_b": _reversed_floats("lon"),
        "config": _value(lambda: core.DistanceConfig("hausdorff")),
    },
    "indexed_user_indices": {"uids": _uids, "num_groups": _value(2**32)},
    "interest_network": {"user_codes": _uids, "location_ranks": _codes},
    "time_ordered_user_indices": {"uids": _uids, "timestamps": _times(pa.timestamp("ms")),
                                  "num_groups": _value(2**32)},
}

# Functions outside the `_indexed` names that also read columns in place
# after releasing the lock.
ALSO = ["indexed_user_indices", "time_ordered_user_indices", "interpolate_trajectory_presorted",
        "interpolate_at_presorted", "smooth_trajectory_presorted", "trajectory_distance", "interest_network"]


def covered_functions():
    return sorted([n for n in core.__all__ if n.endswith("_indexed")] + ALSO)


def parameter_names(name):
    sig = getattr(core, name).__text_signature__
    inner = sig[sig.index("(") + 1:sig.rindex(")")]
    return [p.split("=")[0].strip() for p in inner.split(",") if p.strip() and p.strip() not in ("/", "*")]


def arguments(name, table=None):
    """Valid arguments for `name` and the changes another thread may make."""
    table = table or Table()
    args, changes = [], []
    for p in parameter_names(name):
        make = OVERRIDES.get(name, {}).get(p) or PARAMETERS.get(p)
        if make is None:
            raise KeyError(f"no input maker for parameter {p!r} of {name}: add one to PARAMETERS or OVERRIDES")
        arg, ch = make(table)
        args.append(arg)
        changes += ch
    return args, changes


def _kind(value):
    if isinstance(value, (tuple, list)):
        return (type(value), tuple(_kind(v) for v in value))
    if isinstance(value, np.ndarray):
        return (np.ndarray, value.dtype)
    try:
        return (pa.Array, pa.array(value).type)
    except Exception:
        return (type(value),)


def run_while_changing(call, changes, repeats=100, refusals=(ValueError,)):
    """Calls `call()` `repeats` times while another thread flips every change
    back and forth; returns the outcomes: a result's structure (types and
    element types) or the name of the refusal raised."""
    stop = threading.Event()

    def flipper():
        k = 0
        while not stop.is_set():
            k ^= 1
            for c in changes:
                c.flip(k)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=flipper)
    thread.start()
    outcomes = []
    try:
        for _ in range(repeats):
            try:
                outcomes.append(_kind(call()))
            except refusals as e:
                outcomes.append(type(e).__name__)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
        for c in changes:
            c.restore()
    return outcomes


# The five-minute expansions size their output by each user's time span: a
# copy of the times caught with the int64 extremes in order asks for more than
# any machine holds, and MemoryError is then the right answer.
SIZED_BY_TIME_SPAN = ("expand_5min",)


def check_function(name, repeats=100):
    """Runs `name` on valid inputs, then under change: every outcome is a
    result of the same structure or a ValueError (or a MemoryError where the
    output is sized by the time span)."""
    args, changes = arguments(name)
    fn = getattr(core, name)
    valid = _kind(fn(*args))
    refusals = (ValueError,)
    if name.startswith(SIZED_BY_TIME_SPAN):
        refusals += (MemoryError,)
    outcomes = run_while_changing(lambda: fn(*args), changes, repeats, refusals)
    odd = [o for o in outcomes if o != valid and o not in ("ValueError", "MemoryError")]
    assert not odd, f"{name}: unexpected outcomes {odd[:3]} (valid: {valid})"
    return outcomes

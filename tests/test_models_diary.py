"""Markov activity diaries: chain counting, normalisation, CDF rows, the fit
from observed rows (against a plain-Python series-by-series reference) and
diary generation, one agent or a batch."""

from collections import Counter, defaultdict

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_isolated, run_single_cpu
from reference_random import GOLDEN, M64, splitmix64_finalize

import trakelo._core as core

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
SLOTS_RANGE = "slots_per_day must be between 1 and 86400"


def state(s, y):
    return 2 * s + y


def diary_seed(master, i):
    return splitmix64_finalize(master ^ 0x7EB08EDA39C9CB72 ^ (((i + 1) * GOLDEN) & M64))


# ---- plain-Python reference: one series value per slot, one position at a time ----

def count_ref(v, shift, counts, S):
    W, n, e = 2 * S, len(v), 0
    while e + 1 < n:
        f = (shift + e) % S
        frm = 2 * f + (1 if v[e] == 1 else 0)
        if v[e + 1] == 1:
            counts[frm * W + 2 * ((f + 1) % S) + 1] += 1
            e += 1
            continue
        if e + 2 >= n:
            break
        r = 1
        while e + 1 + r < n and v[e + 1 + r] == v[e + 1]:
            r += 1
        counts[frm * W + 2 * ((f + r) % S)] += 1
        e += r


def rows_ref(values, width, op):
    out = list(values)
    for a in range(0, len(out), width):
        out[a:a + width] = op(out[a:a + width])
    return out


def normalize_ref(row):
    total = 0.0
    for x in row:
        total += x
    return [x / total for x in row] if total > 0 else row


def cdf_ref(row):
    out, running = [], 0.0
    for x in row:
        running += x
        out.append(running)
    return out


def fit_ref(uids, ts, locs, n_individuals, S):
    W, slot_ns = 2 * S, (86400 // S) * 10**9
    counts = [0.0] * (W * W)
    if len(uids) and n_individuals:
        G = min(max(uids) + 1, n_individuals)
        for g in sorted({u for u in uids if u < G}):
            rows = [r for r in range(len(uids)) if uids[r] == g]
            visits = Counter(locs[r] for r in rows)
            first = {}
            for p, r in enumerate(rows):
                first.setdefault(locs[r], p)
            rank = {c: k + 1 for k, c in enumerate(sorted(visits, key=lambda c: (-visits[c], first[c], c)))}
            per_slot = defaultdict(Counter)
            for r in rows:
                per_slot[ts[r] // slot_ns][locs[r]] += 1
            lo, hi = min(per_slot), max(per_slot)
            series = []
            for s in range(lo, hi + 1):
                if s in per_slot:
                    c = per_slot[s]
                    series.append(rank[min(c, key=lambda x: (-c[x], -visits[x], first[x], x))])
                else:
                    series.append(series[-1])
            count_ref(series, lo % S, counts, S)
    return rows_ref(rows_ref(counts, W, normalize_ref), W, cdf_ref)


def fit(uids, ts, locs, n, S=24):
    a = core.markov_diary_fit_from_arrays(np.array(uids, np.int64), np.array(ts, np.int64), np.array(locs, np.int64),
                                          n, S)
    b = core.markov_diary_fit_from_arrow(pa.array(uids, pa.int64()), pa.array(ts, pa.int64()),
                                         pa.array(locs, pa.int64()), n, S)
    assert isinstance(a, np.ndarray) and a.dtype == np.float64 and b.type == "double"
    np.testing.assert_array_equal(a, b.to_numpy())
    return a


def update(values, shift, counts, S=24):
    return core.markov_diary_update_chain(np.array(values, np.uint64), shift, np.asarray(counts, np.float64), S)


# ---- counting, normalising, CDF rows -------------------------------------------------

@pytest.mark.parametrize("values, shift, cells", [
    ([1, 2, 2, 1], 0, [52, 199]),
    ([1, 1, 1], 23, [state(23, 1) * 48 + state(0, 1), state(0, 1) * 48 + state(1, 1)]),
    ([1, 2], 0, []),
    ([2, 2], 0, []),
    ([1, 2, 2], 0, [52]),
    ([], 5, []),
    ([1], 5, []),
])
def test_update_chain_counts_the_worked_series(values, shift, cells):
    out = update(values, shift, np.zeros(2304))
    assert sorted(np.flatnonzero(out).tolist()) == sorted(cells)
    assert out[cells].tolist() == [1.0] * len(cells)


def test_update_chain_adds_to_a_copy_and_keeps_extra_values():
    counts = np.arange(2310, dtype=np.float64)
    out = update([1, 2, 2, 1], 0, counts)
    assert counts[52] == 52.0 and out[52] == 53.0 and out[199] == 200.0
    np.testing.assert_array_equal(out[2304:], counts[2304:])
    with pytest.raises(ValueError, match=r"^counts must have length 2304 but got 10$"):
        update([1, 1], 0, np.zeros(10))


@pytest.mark.parametrize("S", [1, 3, 24])
def test_update_chain_matches_the_position_by_position_reference(S):
    rng = np.random.default_rng(S)
    for trial in range(40):
        n = int(rng.integers(0, 60))
        # Long home stretches and repeated places, as ranks are.
        values = rng.choice([1, 1, 1, 2, 3], n).repeat(rng.integers(1, 4 * S + 2, n)).tolist()
        shift = int(rng.integers(0, 2**64, dtype=np.uint64))
        expected = [0.0] * (4 * S * S)
        count_ref(values, shift % S, expected, S)
        np.testing.assert_array_equal(update(values, shift, np.zeros(4 * S * S), S), expected)


def test_normalize_and_build_cdf_rows():
    assert core.markov_diary_normalize(np.array([1.0, 3.0]), 1).tolist() == [0.25, 0.75]
    assert core.markov_diary_normalize(np.array([0.0, 0.0]), 1).tolist() == [0.0, 0.0]
    assert core.markov_diary_build_cdf(np.array([0.25, 0.75, 0.5, 0.5]), 1).tolist() == [0.25, 1.0, 0.5, 1.0]
    # A shorter last chunk stands alone.
    assert core.markov_diary_normalize(np.array([1.0, 1.0, 4.0]), 1).tolist() == [0.5, 0.5, 1.0]
    assert core.markov_diary_build_cdf(np.array([1.0, 2.0, 4.0]), 1).tolist() == [1.0, 3.0, 4.0]
    nan_row = core.markov_diary_normalize(np.array([np.nan, 1.0]), 1)
    assert np.isnan(nan_row[0]) and nan_row[1] == 1.0
    assert core.markov_diary_normalize(np.array([], np.float64)).tolist() == []
    rng = np.random.default_rng(0)
    m = rng.random(100) * (rng.random(100) < 0.5)
    assert core.markov_diary_normalize(m, 2).tolist() == rows_ref(m.tolist(), 4, normalize_ref)
    assert core.markov_diary_build_cdf(m, 2).tolist() == rows_ref(m.tolist(), 4, cdf_ref)


# ---- fitting ----------------------------------------------------------------------

def random_timelines(seed, n_rows, n_users, span_s):
    rng = np.random.default_rng(seed)
    uids = rng.integers(0, n_users, n_rows)
    ts = (rng.integers(-span_s // 4, span_s, n_rows) * 10**9 + rng.integers(0, 10**9, n_rows))
    locs = rng.choice([0, 0, 0, 0, 1, 1, 2, 3, 7], n_rows)
    return uids.tolist(), ts.tolist(), locs.tolist()


@pytest.mark.parametrize("seed, S, n_individuals", [(0, 24, 12), (1, 24, 8), (2, 4, 12), (3, 1, 12), (4, 48, 3),
                                                     (5, 7, 12)])
def test_fit_matches_the_counting_reference(seed, S, n_individuals):
    uids, ts, locs = random_timelines(seed, 400, 10, 5 * 86400)
    np.testing.assert_array_equal(fit(uids, ts, locs, n_individuals, S), fit_ref(uids, ts, locs, n_individuals, S))


def test_fit_with_sparse_uids_and_a_wide_chain():
    # uids far above the row count, and a chain past the dense count table.
    uids, ts, locs = random_timelines(9, 300, 6, 2 * 86400)
    uids = [u * 1_000_003 for u in uids]
    S = 600
    got = fit(uids, ts, locs, 2**63, S)
    np.testing.assert_array_equal(got, fit_ref(uids, ts, locs, 2**63, S))


@pytest.mark.parametrize("uids, ts, locs, n", [
    ([], [], [], 5),
    ([0, 0, 1], [0, 3600 * 10**9, 0], [1, 2, 1], 0),
    ([0], [10**9], [3], 1),                    # a single row contributes nothing
    ([5, 5], [0, 7200 * 10**9], [1, 2], 5),    # uid at n_individuals is ignored
])
def test_fit_without_counted_transitions_is_all_zero(uids, ts, locs, n):
    assert fit(uids, ts, locs, n).tolist() == [0.0] * 2304


def test_fit_home_slot_place_and_epoch_edge():
    H = 3600 * 10**9
    # Equal visits: the place whose first row comes earlier is home (rank 1).
    cdf = fit([0, 0, 0, 0], [0, H, 2 * H, 3 * H], [9, 9, 4, 4], 1)
    counts = fit_ref([0, 0, 0, 0], [0, H, 2 * H, 3 * H], [9, 9, 4, 4], 1, 24)
    np.testing.assert_array_equal(cdf, counts)
    row = cdf[state(1, 1) * 48:(state(1, 1) + 1) * 48]  # home at slot 1, then a two-slot stay
    assert row[state(3, 0)] == 1.0 and row[state(3, 0) - 1] == 0.0
    # Slot 1 holds A twice and the home B once: A occupies it.
    ts = [0, H, H + 1, H + 2, 2 * H, 3 * H, 4 * H, 5 * H]
    locs = [2, 1, 1, 2, 2, 2, 2, 1]
    np.testing.assert_array_equal(fit([0] * 8, ts, locs, 1), fit_ref([0] * 8, ts, locs, 1, 24))
    # -1 ns is slot 23 of the day before the epoch's slot 0.
    cdf = fit([0, 0], [-1, 0], [1, 1], 1)
    assert cdf[state(23, 1) * 48 + state(0, 1)] == 1.0
    assert np.count_nonzero(cdf) == 48 - state(0, 1)


def test_fit_over_a_huge_observed_span_is_counted_without_a_value_per_slot():
    # Two home rows 584 years apart, 86-second slots: about 2e8 slots at home.
    S = 1000
    cdf = fit([0, 0], [-2**63, 2**63 - 1], [1, 1], 1, S).reshape(2 * S, 2 * S)
    home = np.arange(S) * 2 + 1
    assert np.count_nonzero(cdf[::2]) == 0
    np.testing.assert_array_equal(cdf[home, (home + 2) % (2 * S)], 1.0)
    np.testing.assert_array_equal(cdf[home, (home + 1) % (2 * S)], 0.0)


@pytest.mark.parametrize("uids, ts, locs, message", [
    ([0, 1], [0], [0, 1], "uids, timestamps_ns, and loc_codes must have the same length"),
    ([0, 1], [0, 1], [0], "uids, timestamps_ns, and loc_codes must have the same length"),
    ([0, -1], [0, 1], [-1, 0], "uids must contain non-negative factorized codes"),
    ([0, 1], [0, 1], [0, -5], "loc_codes must contain non-negative factorized codes"),
])
def test_fit_errors(uids, ts, locs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        fit(uids, ts, locs, 3)


def test_fit_arrow_conversion_errors():
    good = pa.array([0, 1], pa.int64())
    with pytest.raises(ValueError, match="^expected int64 Arrow array for timestamps_ns$"):
        core.markov_diary_fit_from_arrow(good, pa.array([0, 1], pa.int32()), good, 2)
    with pytest.raises(ValueError, match="^Arrow array for loc_codes must not contain nulls$"):
        core.markov_diary_fit_from_arrow(good, good, pa.array([0, None], pa.int64()), 2)
    with pytest.raises(ValueError, match="^expected int64 Arrow array for uids$"):
        core.markov_diary_fit_from_arrow(pa.array([0.0, 1.0]), pa.array([0.0]), good, 2)


@pytest.mark.parametrize("call", [
    lambda a, S: core.markov_diary_update_chain(a(np.uint64), 0, np.zeros(4), S),
    lambda a, S: core.markov_diary_update_chain(np.zeros(2, np.uint64), 0, a(np.float64), S),
    lambda a, S: core.markov_diary_normalize(a(np.float64), S),
    lambda a, S: core.markov_diary_build_cdf(a(np.float64), S),
    lambda a, S: core.markov_diary_fit_from_arrays(np.zeros(8, np.int64), a(np.int64), np.zeros(8, np.int64), 1, S),
    lambda a, S: core.markov_diary_generate(a(np.float64), 3, 0, 1, S),
    lambda a, S: core.markov_diary_batch_generate(a(np.float64), 3, 0, 1, 1, S),
])
def test_layout_and_slot_count_errors(call):
    with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
        call(lambda dtype: np.zeros(16, dtype)[::2], 1)
    for S in (0, 86401, 2**64 - 1):
        with pytest.raises(ValueError, match=f"^{SLOTS_RANGE}$"):
            call(lambda dtype: np.zeros(8, dtype), S)


def test_slot_count_errors_of_the_arrow_forms():
    for S in (0, 86401):
        with pytest.raises(ValueError, match=f"^{SLOTS_RANGE}$"):
            core.markov_diary_fit_from_arrow(pa.array([0], pa.int64()), pa.array([0], pa.int64()),
                                             pa.array([0], pa.int64()), 1, S)
        with pytest.raises(ValueError, match=f"^{SLOTS_RANGE}$"):
            core.markov_diary_batch_generate_arrow(None, 3, 0, 1, 1, S)


# ---- generation --------------------------------------------------------------------

def worked_chain(S=4):
    W = 2 * S
    m = np.zeros(W * W)
    m[state(0, 1) * W + state(2, 0)] = 1.0
    m[state(2, 0) * W + state(3, 1)] = 1.0
    m[state(3, 1) * W + state(0, 1)] = 1.0
    return core.markov_diary_build_cdf(m, S)


def generate(cdf, length, start, seed, S=24):
    ts, locs = core.markov_diary_generate(cdf, length, start, seed, S)
    assert ts.dtype == np.int64 and locs.dtype == np.int32
    return ts.tolist(), locs.tolist()


def test_generate_the_four_slot_diary():
    D = 21600
    for seed in range(5):
        assert generate(worked_chain(), 8, 1000, seed, 4) == (
            [1000, 1000 + D, 1000 + 3 * D, 1000 + 5 * D, 1000 + 7 * D], [0, 1, 0, 1, 0])


@pytest.mark.parametrize("length, expected", [(0, ([], [])), (1, ([77], [0])), (10**6, ([77], [0])),
                                              (2**64 - 1, ([77], [0]))])
def test_generate_trivial_diaries(length, expected):
    # A matrix of zeros: every step stays home without a draw.
    assert generate(np.zeros(2304), length, 77, 3) == expected
    if length <= 1:
        assert generate(worked_chain(24), length, 77, 3, 24) == expected


def test_generate_elsewhere_rows_without_weight_move_on_slot_by_slot():
    S, W = 4, 8
    m = np.zeros(W * W)
    m[state(0, 1) * W + state(1, 0)] = 1.0  # leave home after slot 0; elsewhere rows are empty
    ts, locs = generate(core.markov_diary_build_cdf(m, S), 6, 0, 1, S)
    assert ts == [0, 21600, 43200, 64800, 86400, 108000] and locs == [0, 1, 2, 3, 4, 5]


def test_generate_checks_the_matrix_size():
    with pytest.raises(ValueError, match="^cdf_matrix must have at least 2304 values but got 2303$"):
        core.markov_diary_generate(np.zeros(2303), 5, 0, 1)
    with pytest.raises(ValueError, match="^cdf_matrix must have at least 64 values but got 0$"):
        core.markov_diary_batch_generate_arrow(pa.array([], pa.float64()), 5, 0, 1, 1, 4)
    # Longer is fine; the extra values are never read.
    assert generate(np.concatenate([np.zeros(2304), [np.nan]]), 3, 0, 1) == ([0], [0])


def fitted_cdf():
    uids, ts, locs = random_timelines(11, 3000, 30, 20 * 86400)
    return fit(uids, ts, locs, 30)


def test_batch_agent_equals_the_single_diary_with_its_derived_seed():
    cdf = fitted_cdf()
    master = 2**64 - 5
    ts, locs, starts, ends = core.markov_diary_batch_generate(cdf, 24 * 14, -3600, 40, master)
    assert ts.dtype == np.int64 and locs.dtype == np.int32
    assert isinstance(starts, list) and isinstance(ends, list)
    assert starts[0] == 0 and starts[1:] == ends[:-1] and ends[-1] == len(ts)
    for i in range(40):
        single = generate(cdf, 24 * 14, -3600, diary_seed(master, i))
        assert (ts[starts[i]:ends[i]].tolist(), locs[starts[i]:ends[i]].tolist()) == single
    assert len(set(map(tuple, np.split(locs, ends[:-1])))) > 1
    arrow = core.markov_diary_batch_generate_arrow(pa.array(cdf), 24 * 14, -3600, 40, master)
    assert arrow[0].type == "int64" and arrow[1].type == "int32"
    assert arrow[0].to_pylist() == ts.tolist() and arrow[1].to_pylist() == locs.tolist()
    assert arrow[2:] == (starts, ends)


def test_batch_edge_cases():
    assert [x if isinstance(x, list) else x.tolist() for x in core.markov_diary_batch_generate(None, 9, 5, 0, 1)] == [
        [], [], [], []]
    ts, locs, starts, ends = core.markov_diary_batch_generate(None, 24 * 30, 5, 50, 123)
    assert ts.tolist() == [5] * 50 and locs.tolist() == [0] * 50 and ends == list(range(1, 51))
    ts, locs, starts, ends = core.markov_diary_batch_generate(fitted_cdf(), 0, 5, 3, 123)
    assert ts.size == 0 and starts == ends == [0, 0, 0]
    with pytest.raises(MemoryError):
        core.markov_diary_batch_generate(None, 0, 0, 2**62, 1)
    with pytest.raises(MemoryError):  # the default chain at one slot per second would need 239 GB
        core.markov_diary_batch_generate(None, 1, 0, 1, 1, 86400)


def test_batch_default_chain_does_not_walk_the_diary():
    # Home at every slot: one row per agent, whatever the diary length.
    code = """
import numpy as np, pyarrow as pa, trakelo._core as c
result = []
for f in (c.markov_diary_batch_generate, c.markov_diary_batch_generate_arrow):
    for length in (2**32, 2**63 - 1, 2**64 - 1):
        ts, locs, starts, ends = f(None, length, -5, 3, 1, 7)
        result.append([np.asarray(pa.array(ts)).tolist(), np.asarray(pa.array(locs)).tolist(), starts, ends])
"""
    for got in run_isolated(code, timeout=60):
        assert got == [[-5] * 3, [0] * 3, [0, 1, 2], [1, 2, 3]]


def test_arrow_matrix_conversion_errors():
    with pytest.raises(ValueError, match="^expected float64 Arrow array for cdf_matrix$"):
        core.markov_diary_batch_generate_arrow(pa.array([1], pa.int64()), 3, 0, 1, 1)
    with pytest.raises(ValueError, match="^Arrow array for cdf_matrix must not contain nulls$"):
        core.markov_diary_batch_generate_arrow(pa.array([1.0, None]), 3, 0, 1, 1)


def test_results_do_not_depend_on_the_thread_count():
    code = """
import numpy as np
import trakelo._core as core
rng = np.random.default_rng(5)
n = 200_000
uids = rng.integers(0, 3000, n)
ts = rng.integers(0, 30 * 86400, n) * 10**9
locs = rng.choice([0, 0, 0, 1, 2, 3, 4], n)
cdf = core.markov_diary_fit_from_arrays(uids, ts, locs, 3000)
d = core.markov_diary_batch_generate(cdf, 24 * 30, 0, 5000, 42)
result = [cdf.tolist(), d[0].tolist(), d[1].tolist(), d[3]]
"""
    assert run_single_cpu(code) == run_all_cpus(code)

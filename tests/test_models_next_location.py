"""NextLocationModels: per-user order-k context tries with backoff, fitted
once and queried in batches."""

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_single_cpu

import trakelo._core as core
from columns import u32, u64

U16_LIMIT = ("user has more than 65536 distinct locations, exceeding the u16 dense-coding limit used by the "
             "context-trie backend")


def models(sequences, order=1, backoff=True):
    """One user per sequence, rows interleaved so the index column matters."""
    rows = [(u, p, c) for u, seq in enumerate(sequences) for p, c in enumerate(seq)]
    rows.sort(key=lambda r: (r[1], r[0]))
    codes = [c for _, _, c in rows]
    index = sorted(range(len(rows)), key=lambda i: (rows[i][0], rows[i][1]))
    ends = np.cumsum([len(s) for s in sequences]).tolist()
    return core.NextLocationModels(u32(codes), u64(index), u64(ends), order, backoff)


def predict(m, contexts, top_k=1):
    flat = [c for ctx in contexts for c in ctx]
    ends = np.cumsum([len(c) for c in contexts]).tolist()
    starts = [0] + ends[:-1]
    codes, probs, s, e = m.predict_batch(u32(flat), u64(starts), u64(ends), top_k)
    assert (codes.type, probs.type, s.type, e.type) == ("uint32", "double", "uint64", "uint64")
    codes, probs = codes.to_pylist(), probs.to_pylist()
    return [(codes[a:b], probs[a:b]) for a, b in zip(s.to_pylist(), e.to_pylist())]


SEQ = [10, 20, 10, 30, 10, 20]


@pytest.mark.parametrize("order, backoff, context, top_k, expected", [
    (1, True, [10], 2, ([20, 30], [2 / 3, 1 / 3])),
    (1, True, [40], 2, ([10, 20], [0.5, 1 / 3])),
    (1, False, [40], 2, ([], [])),
    (1, True, [], 2, ([10, 20], [0.5, 1 / 3])),
    (1, False, [], 2, ([10, 20], [0.5, 1 / 3])),
    (1, True, [30, 10], 5, ([20, 30], [2 / 3, 1 / 3])),   # order 1 reads only the most recent
    (2, True, [20, 10], 1, ([30], [1.0])),
    (2, True, [40, 10], 1, ([20], [2 / 3])),
    (2, False, [40, 10], 1, ([], [])),
    (2, True, [10, 40], 3, ([10, 20, 30], [0.5, 1 / 3, 1 / 6])),
    (0, False, [10], 3, ([10, 20, 30], [0.5, 1 / 3, 1 / 6])),  # order 0: the root, whatever the context
    (1, True, [10], 0, ([], [])),
    (1, True, [20], 5, ([10], [1.0])),
])
def test_worked_predictions(order, backoff, context, top_k, expected):
    assert predict(models([SEQ], order, backoff), [context], top_k) == [expected]


def test_ties_users_and_empty_ranges():
    m = models([[5, 3, 5, 3, 7, 1, 9], [], [2, 2, 2]], order=1)
    assert len(m) == 3
    # After 3: 5 once and 7 once, tied: ascending code.
    assert predict(m, [[3], [1], []], 5) == [([5, 7], [0.5, 0.5]), ([], []), ([2], [1.0])]
    assert predict(m, [[3], [], [2]], 1) == [([5], [0.5]), ([], []), ([2], [1.0])]
    # Root of the first user: 5, 3 twice; then 1, 7, 9 once.
    assert predict(m, [[], [], []], 4)[0] == ([3, 5, 1, 7], [2 / 7, 2 / 7, 1 / 7, 1 / 7])
    codes, probs, s, e = m.predict_batch(u32([]), u64([0, 0, 0]), u64([0, 0, 0]), 0)
    assert codes.to_pylist() == [] and s.to_pylist() == e.to_pylist() == [0, 0, 0]


def random_sequences(seed, users, length, places):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, places, int(rng.integers(0, length))).tolist() for _ in range(users)]


def reference(seq, order, backoff, context, top_k):
    """Count the continuations of the longest usable recent context directly."""
    L = min(len(context), order)
    usable = 0
    for d in range(1, L + 1):
        suffix = context[len(context) - d:]
        if any(seq[j - d:j] == suffix for j in range(d, len(seq))):
            usable = d
        else:
            break
    if usable < L and not backoff:
        return [], []
    suffix = context[len(context) - usable:] if usable else []
    counts = {}
    for j in range(usable, len(seq)):
        if seq[j - usable:j] == suffix:
            counts[seq[j]] = counts.get(seq[j], 0) + 1
    total = sum(counts.values())
    best = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:top_k]
    return [c for c, _ in best], [n / total for _, n in best]


@pytest.mark.parametrize("order, backoff", [(1, True), (2, True), (3, False), (5, True)])
def test_predictions_match_direct_counting(order, backoff):
    seqs = random_sequences(order, 30, 80, 6)
    m = models(seqs, order, backoff)
    rng = np.random.default_rng(100 + order)
    contexts = [rng.integers(0, 7, int(rng.integers(0, 6))).tolist() for _ in seqs]
    got = predict(m, contexts, 3)
    assert got == [reference(s, order, backoff, c, 3) for s, c in zip(seqs, contexts)]


def test_dense_code_limit():
    n = 65536
    ok = core.NextLocationModels(u32(list(range(n))), u64(list(range(n))), u64([n]))
    # The last code never preceded anything: backoff answers from the root.
    assert predict(ok, [[n - 1]], 1) == [([0], [1 / n])]
    assert predict(ok, [[7]], 2) == [([8], [1.0])]
    with pytest.raises(ValueError, match=f"^{U16_LIMIT}$"):
        core.NextLocationModels(u32(list(range(n + 1))), u64(list(range(n + 1))), u64([0, n + 1, n + 1]))


@pytest.mark.parametrize("codes, index, ends, error, message", [
    (pa.array([1, 2], pa.int64()), [0, 1], [2], ValueError, "expected uint32 Arrow array for location_codes"),
    (pa.array([1, None], pa.uint32()), [0, 1], [2], ValueError, "Arrow array for location_codes must not contain nulls"),
    (u32([1, 2]), pa.array([0, 1], pa.int64()), [2], ValueError, "expected uint64 Arrow index array"),
    (u32([1, 2]), [0, 1], pa.array([0, None], pa.uint64()), ValueError, "Arrow index arrays must not contain nulls"),
    (u32([1, 2]), [0, 2], [2], ValueError, "index must be within location_codes bounds"),
    (u32([1, 2]), [0, 1], [2, 1], ValueError, "range ends must be monotonically non-decreasing"),
    (u32([1, 2]), [0, 1], [3], ValueError, "range end must be within index array bounds"),
])
def test_constructor_errors(codes, index, ends, error, message):
    index = index if isinstance(index, pa.Array) else u64(index)
    ends = ends if isinstance(ends, pa.Array) else u64(ends)
    with pytest.raises(error, match=f"^{message}$"):
        core.NextLocationModels(codes, index, ends)


@pytest.mark.parametrize("codes, starts, ends, message", [
    (pa.array([1.0]), [0, 0, 0], [0, 0, 0], "expected uint32 Arrow array for context_codes"),
    (u32([1]), [0, 0], [0, 0], "models, context_starts, and context_ends must have the same length"),
    (u32([1]), [0, 5], [0, 1, 1], "models, context_starts, and context_ends must have the same length"),
    (u32([1]), [0, 1, 0], [1, 0, 9], "context_starts/context_ends must be within context_codes bounds"),
    (u32([1]), [0, 0, 0], [1, 1, 2], "context_starts/context_ends must be within context_codes bounds"),
])
def test_predict_errors(codes, starts, ends, message):
    m = models([[1, 2], [3], []])
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.predict_batch(codes, u64(starts), u64(ends))


def test_results_do_not_depend_on_the_thread_count():
    code = """
import numpy as np, pyarrow as pa
import trakelo._core as core
rng = np.random.default_rng(3)
n, users = 300_000, 2000
uid = rng.integers(0, users, n)
codes = rng.integers(0, 40, n).astype(np.uint32)
order = np.argsort(uid, kind="stable").astype(np.uint64)
ends = np.cumsum(np.bincount(uid, minlength=users)).astype(np.uint64)
m = core.NextLocationModels(pa.array(codes), pa.array(order), pa.array(ends), 2, True)
ctx = rng.integers(0, 40, 3 * users).astype(np.uint32)
starts = np.arange(users, dtype=np.uint64) * 3
out = m.predict_batch(pa.array(ctx), pa.array(starts), pa.array(starts + 3), 4)
result = [a.to_pylist() for a in out]
"""
    assert run_single_cpu(code) == run_all_cpus(code)

"""Agent simulators (EPR, DITRAS, GeoSim, STS-EPR) and social graphs: worked
examples, plain-Python references of the seeded draws, scipy for the
compressed graphs, thread-count independence, statistical sanity and the
error tables."""

import math
import pathlib

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_isolated, run_single_cpu
from reference_random import GOLDEN, M64, Xoshiro, index_draw, splitmix64_finalize
from test_models import power_law_draw

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NOT_ARRAY_LIKE = "Expected object with __arrow_c_array__ method or implementing buffer protocol."


# ---- plain-Python reference of the draws the simulators make ----------------


def cdf_choice(s, c):
    n = len(c)
    if n == 0:
        return 0
    total = c[-1]
    if not (total > 0.0 and math.isfinite(total)):
        return index_draw(s, n)
    target = total * s.unit()

    def below(v):
        return math.isfinite(v) and v < target

    base, size = 0, n
    while size > 1:
        half = size // 2
        if below(c[base + half]):
            base += half
        size -= half
    r = base + 1 if below(c[base]) else base
    return min(r, n - 1)


def agent_seed(master, i):
    return splitmix64_finalize(master ^ (((i + 1) * GOLDEN) & M64))


def start_seed(master, i):
    return splitmix64_finalize(master ^ (((i + 1) * GOLDEN) & M64) ^ 0xBF58476D1CE4E5B9)


def uniform_distance_rows(rel):
    """Cumulative gravity rows under exponential deterrence with argument 0
    and exponents 1 (the distance then drops out, so the rows are exact)."""
    n = len(rel)
    rows = []
    for o in range(n):
        v = [0.0 if j == o else rel[o] * (1.0 * rel[j]) for j in range(n)]
        total = -0.0
        for x in v:
            total += x
        p = [1.0 / n] * n if total == 0 else [x / total for x in v]
        acc, c = 0.0, []
        for x in p:
            acc += x
            c.append(acc)
        rows.append(c)
    return rows


def wait_seconds(s, xmin, beta, tau):
    p = power_law_draw(s, xmin, 1.0 + beta, 1.0 / tau) * 3600.0
    return int(p) if p > 0 else 0


class Visits:
    def __init__(self):
        self.order, self.count, self.total = [], {}, 0.0

    def visit(self, j):
        if j not in self.count:
            self.order.append(j)
            self.count[j] = 0
        self.count[j] += 1
        self.total += 1.0

    def back(self, s, skip):
        w = self.total - self.count.get(skip, 0)
        if not w > 0:
            return None
        target, acc, last = w * s.unit(), 0.0, None
        for j in self.order:
            if j == skip:
                continue
            acc += self.count[j]
            last = j
            if acc > target:
                return j
        return last


def epr_reference(rel, rho, gamma, beta, tau, xmin, start, end, n_agents, master, starting=None):
    n, rows, out = len(rel), uniform_distance_rows(rel), []
    for i in range(n_agents):
        if starting is not None:
            cur = min(n - 1, max(0, int(starting[i])))
        else:
            cur = index_draw(Xoshiro(start_seed(master, i)), n)
        s, h = Xoshiro(agent_seed(master, i)), Visits()
        clock = start
        out.append((i + 1, cur, clock))
        h.visit(cur)
        clock += wait_seconds(s, xmin, beta, tau)
        while clock < end:
            S = len(h.order)
            u = s.unit()
            if S == 1 or (S < n and u <= rho * math.pow(S, -gamma)):
                cur = cdf_choice(s, rows[cur])
            else:
                back = h.back(s, cur)
                cur = cur if back is None else back
            out.append((i + 1, cur, clock))
            h.visit(cur)
            clock += wait_seconds(s, xmin, beta, tau)
    return out


def locations(n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(40, 46, n), rng.uniform(5, 12, n), rng.integers(1, 20, n).astype(np.float64)


def as_rows(result, lat, lon):
    """(uid, location index, time) per row, the location found from its coordinates."""
    where = {(a, b): k for k, (a, b) in enumerate(zip(lat.tolist(), lon.tolist()))}
    uid, la, lo, t = (np.asarray(c) for c in result)
    return [(int(u), where[(a, b)], int(x)) for u, a, b, x in zip(uid, la, lo, t)]


def arrow_to_numpy(result):
    return tuple(np.asarray(pa.array(c)) for c in result)


def assert_same_result(a, b):
    assert len(a) == len(b) == 4
    for x, y in zip(a, b):
        np.testing.assert_array_equal(np.asarray(x), np.asarray(y))


# ---- EPR ----------------------------------------------------------------------

EPR = dict(rho=0.6, gamma=0.21, beta=0.8, tau=17.0, xmin=1.0)


def epr(core, lat, lon, rel, start=0, end=86400 * 5, n_agents=4, arrow=False, dtype="exponential", arg=0.0, **kw):
    f = core.model_epr_simulate_agents_arrow if arrow else core.model_epr_simulate_agents
    p = dict(EPR)
    p.update({k: kw.pop(k) for k in list(kw) if k in p})
    return f(lat, lon, rel, p["rho"], p["gamma"], p["beta"], p["tau"], p["xmin"], start, end, dtype, arg, 1.0, 1.0,
             n_agents, **kw)


@pytest.mark.parametrize("master", [0, 7, 123456789, M64])
@pytest.mark.parametrize("given_starts", [False, True])
def test_epr_matches_reference(core, master, given_starts):
    lat, lon, rel = locations(9, master % 97)
    starting = np.array([3, -2, 40, 0, 5], dtype=np.int64) if given_starts else None
    got = epr(core, lat, lon, rel, n_agents=5, random_state=master, starting_locs=starting)
    expected = epr_reference(rel.tolist(), 0.6, 0.21, 0.8, 17.0, 1.0, 0, 86400 * 5, 5, master, starting)
    assert as_rows(got, lat, lon) == expected
    assert [c.dtype for c in got] == [np.int64, np.float64, np.float64, np.int64]
    assert_same_result(arrow_to_numpy(epr(core, pa.array(lat), pa.array(lon), pa.array(rel), n_agents=5,
                                          arrow=True, random_state=master,
                                          starting_locs=None if starting is None else pa.array(starting))), got)


def test_epr_worked_examples(core):
    lat, lon, rel = locations(3)
    r = epr(core, lat, lon, rel, start=100, end=100, n_agents=3, random_state=1)
    assert r[0].tolist() == [1, 2, 3] and r[3].tolist() == [100, 100, 100]
    r = epr(core, lat, lon, rel, start=0, end=0, n_agents=2, random_state=1, starting_locs=np.array([-7, 10**12]))
    assert r[1].tolist() == [lat[0], lat[2]] and r[2].tolist() == [lon[0], lon[2]]
    for r in (epr(core, lat, lon, rel, n_agents=0, random_state=1), epr(core, lat[:0], lon[:0], rel[:0])):
        assert [len(c) for c in r] == [0, 0, 0, 0]
    one = epr(core, lat[:1], lon[:1], rel[:1], n_agents=3, random_state=2)
    assert set(one[1].tolist()) == {lat[0]} and len(one[0]) > 3
    r = epr(core, lat, lon, rel, start=-86400, end=86400, n_agents=2, random_state=3)
    t, u = r[3], r[0]
    assert t[0] == -86400 and t.max() < 86400 and t.max() > 0
    for a in (1, 2):
        assert np.all(np.diff(t[u == a]) >= 0)
    assert np.all(np.diff(u) >= 0)
    # Keyword form, power-law deterrence and a missing seed.
    r = core.model_epr_simulate_agents(latitudes=lat, longitudes=lon, relevances=rel, rho=0.6, gamma=0.2, beta=0.8,
                                       tau=17.0, xmin=1.0, start_ts=0, end_ts=86400, deterrence_type="power_law",
                                       deterrence_arg=-2.0, origin_exp=1.0, destination_exp=1.0, n_agents=2)
    assert r[0][0] == 1


@pytest.mark.parametrize(
    "sizes, kw, message",
    [
        ((5, 4, 4), {}, "latitudes must have the same length as the coordinate arrays"),
        ((5, 5, 4), {}, "relevances must have the same length as the coordinate arrays"),
        ((4, 5, 4), {}, "relevances must have the same length as the coordinate arrays"),
        ((0, 0, 0), {"starting_locs": np.array([0, 0])}, "starting_locs length must be at least n_agents"),
        ((3, 3, 3), {"tau": 0.0}, "tau must be positive and finite"),
        ((3, 3, 3), {"tau": math.inf}, "tau must be positive and finite"),
        ((3, 3, 3), {"tau": 1e308}, "tau must be positive and finite"),
        ((3, 3, 3), {"xmin": 0.0}, "xmin must be positive and finite"),
        ((3, 3, 3), {"xmin": math.nan}, "xmin must be positive and finite"),
        ((3, 3, 3), {"beta": math.nan}, "beta must be finite"),
    ],
)
def test_epr_errors(core, sizes, kw, message):
    lat, lon, rel = locations(6)
    with pytest.raises(ValueError, match=message):
        epr(core, lat[: sizes[0]], lon[: sizes[1]], rel[: sizes[2]], n_agents=3, random_state=1, **kw)


def test_epr_binding_errors(core):
    lat, lon, rel = locations(4)
    with pytest.raises(TypeError, match="argument 'relevances'"):
        epr(core, lat, lon, rel.astype(np.float32))
    with pytest.raises(TypeError, match="argument 'starting_locs'"):
        epr(core, lat, lon, rel, starting_locs=np.array([1.0]))
    with pytest.raises(OverflowError):
        epr(core, lat, lon, rel, random_state=-1)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        epr(core, np.repeat(lat, 2)[::2], lon, rel)
    with pytest.raises(ValueError, match="expected float64 Arrow array for longitudes"):
        epr(core, pa.array(lat), pa.array(lon.astype(np.float32)), pa.array(rel), arrow=True)
    with pytest.raises(ValueError, match="Arrow array for starting_locs must not contain nulls"):
        epr(core, pa.array(lat), pa.array(lon), pa.array(rel), arrow=True, starting_locs=pa.array([1, None, 2, 3, 4]))


def test_outputs_that_cannot_fit_raise_memory_error(core):
    lat, lon, rel = locations(3)
    for n_agents in (M64, 1 << 58):
        with pytest.raises(MemoryError):
            epr(core, lat, lon, rel, start=0, end=0, n_agents=n_agents, random_state=1)
    with pytest.raises(MemoryError):
        core.model_social_graph_random_geometric(1 << 60, 0.1, 1)


def test_epr_exploration_and_waits_follow_the_model(core):
    n = 4000
    lat, lon = np.linspace(40, 45, n), np.linspace(5, 9, n)
    rel = np.ones(n)
    rho, gamma, beta, tau, xmin = 0.6, 0.21, 0.8, 17.0, 1.0
    r = epr(core, lat, lon, rel, end=86400 * 60, n_agents=300, random_state=11, rho=rho, gamma=gamma)
    uid, la, t = r[0], r[1], r[3]
    new, seen = {}, {}
    waits = []
    for a in range(1, 301):
        rows = la[uid == a]
        visited = {rows[0]}
        for x in rows[1:]:
            S = len(visited)
            seen[S] = seen.get(S, 0) + 1
            new[S] = new.get(S, 0) + (x not in visited)
            visited.add(x)
        waits.extend(np.diff(t[uid == a]).tolist())
    for S in range(2, 12):
        expected = rho * S**-gamma * (1 - S / n)
        assert abs(new[S] / seen[S] - expected) < 4 * math.sqrt(expected * (1 - expected) / seen[S]) + 0.01, S
    stats = pytest.importorskip("scipy.stats")
    samples = core.model_truncated_power_law_samples(xmin, 1 + beta, 1 / tau, 5000, 3)
    reference = np.floor(np.array(samples) * 3600.0)
    assert stats.ks_2samp(np.array(waits[:20000]), reference).pvalue > 1e-3


# ---- social graphs --------------------------------------------------------------


def scipy_csr(srcs, dsts, n):
    sparse = pytest.importorskip("scipy.sparse")
    m = min(len(srcs), len(dsts))
    s, d = np.asarray(srcs[:m]), np.asarray(dsts[:m])
    keep = (s >= 0) & (d >= 0) & (s < n) & (d < n) & (s != d)
    s, d = s[keep], d[keep]
    a = sparse.csr_matrix((np.ones(len(s)), (s, d)), shape=(n, n))
    a = ((a + a.T) > 0).astype(np.int8).tocsr()
    a.setdiag(0)
    a.eliminate_zeros()
    a.sort_indices()
    return a.indptr.tolist(), a.indices.tolist()


@pytest.mark.parametrize("seed, n, m", [(0, 10, 30), (1, 50, 400), (2, 200, 100), (3, 1, 5), (4, 7, 0)])
def test_edges_to_csr_matches_scipy(core, seed, n, m):
    rng = np.random.default_rng(seed)
    srcs = rng.integers(-2, n + 2, m).astype(np.int64)
    dsts = rng.integers(-2, n + 2, m + 3).astype(np.int64)
    got = core.model_social_graph_edges_to_csr(srcs, dsts, n)
    assert got == scipy_csr(srcs, dsts, n)
    arrow = core.model_social_graph_edges_to_csr_arrow(pa.array(srcs), pa.array(dsts), n)
    assert [np.asarray(pa.array(x)).tolist() for x in arrow] == list(got)


def test_edges_to_csr_worked_examples(core):
    f = core.model_social_graph_edges_to_csr
    a = np.array
    assert f(a([0, 1, 2, 2, 5]), a([1, 0, 2, 1, 0]), 3) == ([0, 1, 3, 4], [1, 0, 2, 1])
    # An edge with a negative endpoint is dropped, not moved to node 0.
    assert f(a([-1]), a([2]), 3) == ([0, 0, 0, 0], [])
    assert f(a([0, 1, 2]), a([1]), 3) == ([0, 1, 2, 2], [1, 0])
    assert f(a([0, 1]), a([1, 0]), 0) == ([0], [])
    assert f(a([], dtype=np.int64), a([], dtype=np.int64), 3) == ([0, 0, 0, 0], [])
    with pytest.raises(TypeError, match="argument 'dsts'"):
        f(a([0]), a([1.0]), 3)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        f(a([0, 1, 2, 3])[::2], a([1, 0]), 3)
    with pytest.raises(ValueError, match="expected int64 Arrow array for srcs"):
        core.model_social_graph_edges_to_csr_arrow(pa.array([0], pa.int32()), pa.array([1]), 3)
    with pytest.raises(MemoryError):
        f(a([0]), a([1]), M64)


def geometric_reference(n, radius, seed):
    s = Xoshiro(seed)
    x = [s.unit() for _ in range(n)]
    y = [s.unit() for _ in range(n)]
    lists = [[] for _ in range(n)]
    for k in range(n):
        for l in range(k + 1, n):
            dx, dy = x[k] - x[l], y[k] - y[l]
            if dx * dx + dy * dy <= radius * radius:
                lists[k].append(l)
                lists[l].append(k)
    starts = [0]
    for v in lists:
        starts.append(starts[-1] + len(v))
    return starts, [j for v in lists for j in v]


@pytest.mark.parametrize("n, radius, seed", [(0, 0.5, 1), (1, 0.5, 1), (30, 0.2, 5), (120, 0.1, M64), (40, -0.3, 9)])
def test_random_geometric_matches_reference(core, n, radius, seed):
    got = core.model_social_graph_random_geometric(n, radius, seed)
    assert got == geometric_reference(n, radius, seed)
    arrow = core.model_social_graph_random_geometric_arrow(n, radius, seed)
    assert [np.asarray(pa.array(x)).tolist() for x in arrow] == list(got)


def test_random_geometric_edges(core):
    f = core.model_social_graph_random_geometric
    assert f(0, 0.5, 1) == ([0], [])
    starts, nbrs = f(6, 2.0, 3)
    assert starts == [0, 5, 10, 15, 20, 25, 30]
    assert nbrs[:5] == [1, 2, 3, 4, 5] and nbrs[5:10] == [0, 2, 3, 4, 5]
    assert f(6, 0.0, 3) == ([0] * 7, [])
    assert f(6, math.nan, 3) == ([0] * 7, [])
    with pytest.raises(OverflowError):
        f(-1, 0.5, 1)


# ---- DITRAS ---------------------------------------------------------------------


def ditras(core, lat, lon, rel, ts, locs, starts, ends, start=0, end=10**9, n_agents=1, arrow=False,
           dtype="exponential", arg=0.0, rho=0.6, gamma=0.21, **kw):
    f = core.model_ditras_simulate_agents_arrow if arrow else core.model_ditras_simulate_agents
    return f(lat, lon, rel, ts, locs, starts, ends, dtype, arg, 1.0, 1.0, rho, gamma, start, end, n_agents, **kw)


def ditras_reference(rel, ts, locs, starts, ends, rho, gamma, end, n_agents, master, starting=None):
    n, rows, out = len(rel), uniform_distance_rows(rel), []
    for k in range(n_agents):
        home = min(n - 1, max(0, int(starting[k]))) if starting is not None else index_draw(
            Xoshiro(start_seed(master, k)), n)
        s, h = Xoshiro(agent_seed(master, k)), Visits()
        out.append((k + 1, home, 0))
        h.visit(home)
        cur = home
        for i in range(max(0, starts[k]) + 1, ends[k]):
            if ts[i] >= end:
                break
            loc = home
            if locs[i] != 0:
                S = len(h.order)
                explore = True if S == 1 else False if S >= n else s.unit() <= rho * math.pow(S, -gamma)

                def gravity():
                    row = rows[cur]
                    if row[-1] > 0 and math.isfinite(row[-1]):
                        for _ in range(16):
                            j = cdf_choice(s, row)
                            if j != home and j not in h.count:
                                return j
                    cand, cum, acc, prev = [], [], 0.0, 0.0
                    for j in range(n):
                        w = row[j] - prev
                        prev = row[j]
                        if j != home and j not in h.count and w > 0 and math.isfinite(w):
                            acc += w
                            cand.append(j)
                            cum.append(acc)
                    return cand[cdf_choice(s, cum)] if cand else None

                found = gravity() if explore else h.back(s, home)
                if found is None:
                    found = h.back(s, home) if explore else gravity()
                if found is None:
                    unvisited = [j for j in range(n) if j not in h.count]
                    found = unvisited[index_draw(s, len(unvisited))] if unvisited else None
                loc = cur if found is None else found
            out.append((k + 1, loc, int(ts[i])))
            h.visit(loc)
            cur = loc
    return out


def random_diaries(n_agents, entries, seed, home_share=0.3):
    rng = np.random.default_rng(seed)
    ts, locs, starts, ends = [], [], [], []
    for _ in range(n_agents):
        k = int(rng.integers(0, entries))
        starts.append(len(ts))
        t = np.cumsum(rng.integers(600, 7200, k)).tolist()
        ts.extend(t)
        locs.extend(np.where(rng.random(k) < home_share, 0, rng.integers(-3, 5, k)).tolist())
        ends.append(len(ts))
    return (np.array(ts, dtype=np.int64), np.array(locs, dtype=np.int32), np.array(starts, dtype=np.int64),
            np.array(ends, dtype=np.int64))


@pytest.mark.parametrize("master, n, given", [(1, 6, False), (99, 12, True), (M64, 3, False), (5, 1, False)])
def test_ditras_matches_reference(core, master, n, given):
    lat, lon, rel = locations(n, master % 13)
    ts, locs, starts, ends = random_diaries(6, 60, master % 17)
    starting = np.array([2, -1, 50, 0, 1, 3], dtype=np.int64) if given else None
    end = int(ts.max() * 0.8) if len(ts) else 10
    got = ditras(core, lat, lon, rel, ts, locs, starts, ends, end=end, n_agents=6, master_seed=master,
                 starting_locs=starting)
    expected = ditras_reference(rel.tolist(), ts.tolist(), locs.tolist(), starts.tolist(), ends.tolist(), 0.6, 0.21,
                                end, 6, master, starting)
    assert as_rows(got, lat, lon) == expected
    arrow = ditras(core, *(pa.array(c) for c in (lat, lon, rel, ts, locs, starts, ends)), end=end, n_agents=6,
                   arrow=True, master_seed=master, starting_locs=None if starting is None else pa.array(starting))
    assert_same_result(arrow_to_numpy(arrow), got)


def test_ditras_worked_examples(core):
    lat, lon, rel = locations(4)
    ts = np.array([0, 3600, 7200, 10800])
    locs = np.array([0, 1, 0, 2], dtype=np.int32)
    r = ditras(core, lat, lon, rel, ts, locs, np.array([0]), np.array([4]), end=7200, master_seed=1)
    assert r[3].tolist() == [0, 3600]
    # Empty and one-entry ranges give the start row only; home entries go home.
    r = ditras(core, lat, lon, rel, ts, locs, np.array([0, 1, 0]), np.array([0, 2, 4]), n_agents=3, master_seed=2,
               starting_locs=np.array([1, 99, -4]))
    rows = as_rows(r, lat, lon)
    assert rows[:2] == [(1, 1, 0), (2, 3, 0)]
    assert rows[2] == (3, 0, 0) and rows[4] == (3, 0, 7200)
    # Negative starts read as 0.
    r2 = ditras(core, lat, lon, rel, ts, locs, np.array([-5]), np.array([4]), master_seed=1)
    r1 = ditras(core, lat, lon, rel, ts, locs, np.array([0]), np.array([4]), master_seed=1)
    assert_same_result(r1, r2)
    one = ditras(core, lat[:1], lon[:1], rel[:1], ts, locs, np.array([0]), np.array([4]), master_seed=3)
    assert set(one[1].tolist()) == {lat[0]} and len(one[0]) == 4
    assert [len(c) for c in ditras(core, lat, lon, rel, ts, locs, np.array([0]), np.array([4]), n_agents=0)] == [0] * 4


@pytest.mark.parametrize(
    "sizes, starts, ends, n_agents, kw, message",
    [
        ((3, 2, 2), [0], [1], 1, {}, "longitudes must have the same length as the coordinate arrays"),
        ((3, 3, 2), [0], [1], 1, {}, "relevances must have the same length as the coordinate arrays"),
        ((3, 3, 3), [0, 0], [1, 1], 3, {}, "diary_starts/diary_ends must have at least 3 entries"),
        ((3, 3, 3), [0, 0, 0], [1, 1], 3, {}, "diary_starts/diary_ends must have at least 3 entries"),
        ((3, 3, 3), [0, 0, 0], [1, 1, 1], 3, {"starting_locs": np.array([0, 1])},
         "starting_locs must have at least 3 entries"),
        ((3, 3, 3), [2], [1], 1, {}, "diary ranges must be ordered and within diary_timestamps"),
        ((3, 3, 3), [0], [6], 1, {}, "diary ranges must be ordered and within diary_timestamps"),
        ((3, 3, 3), [0], [5], 1, {}, "diary ranges must be within diary_abs_locs"),
    ],
)
def test_ditras_errors(core, sizes, starts, ends, n_agents, kw, message):
    lat, lon, rel = locations(3)
    ts = np.arange(5, dtype=np.int64) * 3600
    locs = np.ones(4, dtype=np.int32)
    with pytest.raises(ValueError, match=message):
        ditras(core, lat[: sizes[0]], lon[: sizes[1]], rel[: sizes[2]], ts, locs, np.array(starts), np.array(ends),
               n_agents=n_agents, master_seed=1, **kw)


# ---- GeoSim ---------------------------------------------------------------------


def geosim(core, lat, lon, starts, nbrs, start=0, end=86400 * 3, window=3600, dt=86400, n_agents=None, arrow=False,
           rho=0.6, gamma=0.21, alpha=0.2, beta=0.8, tau=17.0, xmin=1.0, **kw):
    f = core.model_geosim_simulate_agents_arrow if arrow else core.model_geosim_simulate_agents
    n_agents = len(starts) - 1 if n_agents is None else n_agents
    return f(lat, lon, starts, nbrs, rho, gamma, alpha, beta, tau, xmin, start, end, window, dt, n_agents, **kw)


def graph(core, n, radius=0.5, seed=1):
    s, b = core.model_social_graph_random_geometric(n, radius, seed)
    return np.array(s, dtype=np.int64), np.array(b, dtype=np.int64)


def test_geosim_worked_examples(core):
    lat, lon, _ = locations(8)
    r = geosim(core, lat, lon, np.array([0]), np.array([], dtype=np.int64), master_seed=1)
    assert [len(c) for c in r] == [0] * 4
    s, b = graph(core, 5)
    r = geosim(core, lat, lon, s, b, start=50, end=50, master_seed=1, starting_locs=np.array([100, -3]))
    assert r[0].tolist() == [1, 2, 3, 4, 5] and r[3].tolist() == [50] * 5
    assert r[1][:2].tolist() == [lat[7], lat[0]]
    r = geosim(core, lat, lon, s, b, master_seed=4)
    assert r[0][:5].tolist() == [1, 2, 3, 4, 5] and len(r[0]) > 5
    t = r[3][5:]
    assert t.max() < 86400 * 3
    # A window longer than the run: every move waits for the final batch, in (time, agent) order.
    r = geosim(core, lat, lon, s, b, window=10**9, master_seed=4)
    keys = list(zip(r[3][5:].tolist(), r[0][5:].tolist()))
    assert keys == sorted(keys)
    assert_same_result(arrow_to_numpy(geosim(core, pa.array(lat), pa.array(lon), pa.array(s), pa.array(b),
                                             arrow=True, master_seed=4)), geosim(core, lat, lon, s, b, master_seed=4))


@pytest.mark.parametrize(
    "n_locs, starts, nbrs, kw, message",
    [
        (1, [0, 0], [], {}, "need at least 2 locations"),
        (4, [0, 0], [], {"n_agents": 2}, r"neighbor_starts must have length n_agents\+1=3, got 2"),
        (4, [0, 2, 1], [1, 0], {}, "neighbor_starts must be non-decreasing and within the length of neighbors"),
        (4, [0, 1, 3], [1, 0], {}, "neighbor_starts must be non-decreasing and within the length of neighbors"),
        (4, [0, 1, 2], [1, 2], {}, "neighbors must hold agent indices below n_agents"),
        (4, [0, 0, 0], [], {"tau": 0.0}, "tau must be positive and finite"),
        (4, [0, 0, 0], [], {"xmin": -1.0}, "xmin must be positive and finite"),
        (4, [0, 0, 0], [], {"window": 0}, "indipendency_window_s must be positive"),
        (4, [0, 0, 0], [], {"dt": -5}, "dt_update_mob_sim_s must be positive"),
    ],
)
def test_geosim_errors(core, n_locs, starts, nbrs, kw, message):
    lat, lon, _ = locations(4)
    with pytest.raises(ValueError, match=message):
        geosim(core, lat[:n_locs], lon[:n_locs], np.array(starts, dtype=np.int64), np.array(nbrs, dtype=np.int64),
               master_seed=1, **kw)


# ---- STS-EPR --------------------------------------------------------------------


def sts_epr(core, lat, lon, rel, dist, starts, nbrs, diary, start=0, end=10**9, window=3600, dt=86400,
            n_agents=None, arrow=False, rho=0.6, gamma=0.21, alpha=0.2, **kw):
    f = core.model_sts_epr_simulate_agents_arrow if arrow else core.model_sts_epr_simulate_agents
    n_agents = len(starts) - 1 if n_agents is None else n_agents
    return f(lat, lon, rel, dist, starts, nbrs, *diary, rho, gamma, alpha, start, end, window, dt, n_agents, **kw)


def test_sts_epr_worked_examples(core):
    lat, lon, rel = locations(10)
    s, b = graph(core, 6)
    diary = random_diaries(6, 40, 3)
    none = np.array([], dtype=np.float64)
    r = sts_epr(core, lat, lon, rel, none, s, b, diary, start=0, end=0, master_seed=1)
    assert r[0].tolist() == [1, 2, 3, 4, 5, 6] and r[3].tolist() == [0] * 6
    r = sts_epr(core, lat, lon, rel, none, s, b, diary, master_seed=1, starting_locs=np.array([3, 40, -2]))
    rows = as_rows(r, lat, lon)
    assert [x[1] for x in rows[:3]] == [3, 9, 0]
    ts, locs, starts, ends = diary
    home = {u: loc for u, loc, _ in rows[:6]}
    expected = sum(max(0, e - st - 1) for st, e in zip(starts, ends))
    assert len(rows) == 6 + expected
    by_time = {}
    for k in range(6):
        for i in range(starts[k] + 1, ends[k]):
            by_time.setdefault((int(ts[i]), k + 1), []).append(int(locs[i]))
    for u, loc, t in rows[6:]:
        if by_time[(t, u)] == [0]:
            assert loc == home[u]
    # Moves within a window come out sorted; windows follow each other.
    times = [t for _, _, t in rows[6:]]
    assert times == sorted(times)
    # Given distances and relevance-weighted starts.
    d = np.abs(lat[:, None] - lat[None, :]).ravel()
    r = sts_epr(core, lat, lon, rel, d, s, b, diary, master_seed=1, starting_locs_mode_relevance=True)
    assert len(r[0]) == 6 + expected
    rz = sts_epr(core, lat, lon, -rel, d, s, b, diary, master_seed=1, starting_locs_mode_relevance=True)
    assert len(rz[0]) == 6 + expected
    arrow = sts_epr(core, *(pa.array(c) for c in (lat, lon, rel, d, s, b)), tuple(pa.array(c) for c in diary),
                    arrow=True, master_seed=1, starting_locs_mode_relevance=True)
    assert_same_result(arrow_to_numpy(arrow), r)
    # Agents beyond the diary ranges never move.
    r = sts_epr(core, lat, lon, rel, none, s, b, (ts, locs, starts[:2], ends[:2]), master_seed=1)
    assert set(r[0][6:].tolist()) <= {1, 2}


@pytest.mark.parametrize(
    "n_locs, dist_len, starts, kw, message",
    [
        (2, 7, [0, 0], {}, "need at least 3 locations"),
        (3, 8, [0], {}, r"distances must be empty or have length n_locations\*n_locations=9, got 8"),
        (3, 0, [0], {}, r"neighbor_starts must have length n_agents\+1=2, got 1"),
        (3, 0, [0, 3], {}, "neighbor_starts must be non-decreasing and within the length of neighbors"),
        (3, 0, [0, 0], {"window": 0}, "indipendency_window_s must be positive"),
        (3, 0, [0, 0], {"dt": 0}, "dt_update_mob_sim_s must be positive"),
    ],
)
def test_sts_epr_errors(core, n_locs, dist_len, starts, kw, message):
    lat, lon, rel = locations(3)
    diary = random_diaries(1, 5, 1)
    with pytest.raises(ValueError, match=message):
        sts_epr(core, lat[:n_locs], lon[:n_locs], rel[:n_locs], np.ones(dist_len), np.array(starts, dtype=np.int64),
                np.array([], dtype=np.int64), diary, n_agents=1, master_seed=1, **kw)


@pytest.mark.parametrize(
    "ts, starts, ends, message",
    [
        ([0, 1], [0], [3], "diary ranges must be ordered and within diary_timestamps"),
        ([0, 1, 2, 3], [0], [3], "diary ranges must be within diary_abs_locs"),
    ],
)
def test_sts_epr_diary_errors(core, ts, starts, ends, message):
    lat, lon, rel = locations(3)
    diary = (np.array(ts, dtype=np.int64), np.ones(2, dtype=np.int32), np.array(starts), np.array(ends))
    with pytest.raises(ValueError, match=message):
        sts_epr(core, lat, lon, rel, np.array([]), np.array([0, 0]), np.array([], dtype=np.int64), diary,
                master_seed=1)


# ---- reproducibility ----------------------------------------------------------------

SIMULATIONS = {
    "epr": "r = c.model_epr_simulate_agents(lat, lon, rel, 0.6, 0.21, 0.8, 17.0, 1.0, 0, 86400 * 20, 'power_law', "
           "-2.0, 1.0, 1.0, 300, random_state=SEED)",
    "ditras": "r = c.model_ditras_simulate_agents(lat, lon, rel, ts, locs, ds, de, 'power_law', -2.0, 1.0, 1.0, 0.6, "
              "0.21, 0, 10**9, 300, master_seed=SEED)",
    "geosim": "r = c.model_geosim_simulate_agents(lat, lon, gs, gn, 0.6, 0.21, 0.3, 0.8, 17.0, 1.0, 0, 86400 * 10, "
              "7200, 86400, 300, master_seed=SEED)",
    "sts_epr": "r = c.model_sts_epr_simulate_agents(lat, lon, rel, np.array([]), gs, gn, ts, locs, ds, de, 0.6, "
               "0.21, 0.3, 0, 10**9, 7200, 86400, 300, master_seed=SEED)",
}

SETUP = """
import sys
sys.path.insert(0, TESTS)
import numpy as np, trakelo._core as c
from test_models_agents import locations, random_diaries
lat, lon, rel = locations(400, 3)
ts, locs, ds, de = random_diaries(300, 200, 4)
gs, gn = (np.array(x, dtype=np.int64) for x in c.model_social_graph_random_geometric(300, 0.1, 5))
"""


@pytest.mark.parametrize("name", sorted(SIMULATIONS))
def test_same_seed_same_result_on_one_and_all_cpus(name):
    code = SETUP.replace("TESTS", repr(str(pathlib.Path(__file__).parent))) + SIMULATIONS[name].replace("SEED", "{}") + "\nresult = [x.tolist() for x in r]\n"
    one = run_single_cpu(code.format(21))
    assert one == run_all_cpus(code.format(21))
    assert one != run_all_cpus(code.format(22))


# ---- plain-Python references of GeoSim and STS-EPR (distance form) --------------


class Agent:
    def __init__(self, n):
        self.order, self.count, self.current, self.home = [], [0] * n, 0, 0

    def visit(self, j):
        if self.count[j] == 0:
            self.order.append(j)
        self.count[j] += 1
        self.current = j


def cosine(a, b):
    dot = na = nb = 0.0
    for j in a.order:
        dot += float(a.count[j]) * float(b.count[j])
        na += float(a.count[j]) ** 2
    for j in b.order:
        nb += float(b.count[j]) ** 2
    if not b.order or na == 0 or nb == 0:
        return 0.0
    return dot / (math.sqrt(na) * math.sqrt(nb))


def cdf_sample(s, values, cum):
    import bisect

    target = cum[-1] * s.unit()
    return values[min(bisect.bisect_right(cum, target), len(values) - 1)]


def sample_weighted(s, pairs):
    if not pairs:
        return None
    cum, acc = [], 0.0
    for _, w in pairs:
        acc += w
        cum.append(acc)
    if not cum[-1] > 0:
        return None
    return cdf_sample(s, [j for j, _ in pairs], cum)


def individual_return(s, me):
    return sample_weighted(s, [(j, float(me.count[j])) for j in me.order])


def individual_exploration(s, me):
    c = [j for j in range(len(me.count)) if me.count[j] == 0]
    return c[index_draw(s, len(c))] if c else None


def social_action(s, a, agents, starts, nbrs, sim, exp, explore, now, dt):
    edges = range(starts[a], starts[a + 1])
    if not edges:
        return None
    me = agents[a]
    for e in edges:
        if exp[e] <= now:
            sim[e] = cosine(me, agents[nbrs[e]])
            exp[e] = now + dt
    w = [sim[e] for e in edges]
    if all(x == 0.0 for x in w):
        pick = index_draw(s, len(w))
    else:
        total = 0.0
        for x in w:
            total += x
        target, acc, pick = total * s.unit(), 0.0, len(w) - 1
        for k, x in enumerate(w):
            acc += x
            if acc > target:
                pick = k
                break
    other = agents[nbrs[starts[a] + pick]]
    if explore:
        pairs = [(j, float(other.count[j])) for j in other.order if me.count[j] == 0]
    else:
        pairs = [(j, float(other.count[j])) for j in me.order if other.count[j] > 0]
    return sample_weighted(s, pairs)


def choose(explore, social_first, social, exploration, back):
    order = ([lambda: social(True), exploration, back] if social_first else [exploration, lambda: social(True), back]) \
        if explore else ([lambda: social(False), back, exploration] if social_first else
                         [back, lambda: social(False), exploration])
    for f in order:
        r = f()
        if r is not None:
            return r
    return None


def geosim_reference(n, starts, nbrs, rho, gamma, alpha, beta, tau, xmin, start, end, window, dt, master, starting):
    import heapq

    n_agents = len(starts) - 1
    agents, out, heap = [], [], []
    sim, exp = [0.0] * len(nbrs), [start] * len(nbrs)
    for i in range(n_agents):
        loc = min(n - 1, max(0, starting[i])) if i < len(starting) else index_draw(Xoshiro(start_seed(master, i)), n)
        ag = Agent(n)
        ag.home = loc
        ag.visit(loc)
        agents.append(ag)
        heap.append((start + wait_seconds(Xoshiro(agent_seed(master, i)), xmin, beta, tau), -i))
    out = [(i + 1, agents[i].current, start) for i in range(n_agents)]
    streams = [Xoshiro(agent_seed(master, i)) for i in range(n_agents)]
    heapq.heapify(heap)
    pending = []

    def apply(cutoff):
        nonlocal pending
        due = sorted([m for m in pending if m[2] <= cutoff], key=lambda m: (m[2], m[0]))
        pending = [m for m in pending if m[2] > cutoff]
        for a, loc, t in due:
            agents[a].visit(loc)
            out.append((a + 1, loc, t))

    while heap and heap[0][0] < end:
        now, na = heapq.heappop(heap)
        a = -na
        apply(now - window)
        s, me = streams[a], agents[a]
        u1, u2 = s.unit(), s.unit()
        p = rho * math.pow(max(float(len(me.order)), 1.0), -gamma)
        dest = choose(u1 < p, u2 < alpha,
                      lambda ex: social_action(s, a, agents, starts, nbrs, sim, exp, ex, now, dt),
                      lambda: individual_exploration(s, me), lambda: individual_return(s, me))
        pending.append((a, me.current if dest is None else dest, now))
        t = now + wait_seconds(s, xmin, beta, tau)
        if t < end:
            heapq.heappush(heap, (t, -a))
    apply(end)
    return out


@pytest.mark.parametrize("master, n, window, dt, starting", [
    (1, 6, 3600, 86400, []), (77, 15, 1, 1, [2, 40]), (M64, 2, 10**9, 7200, [0]), (5, 30, 7200, 600, [-1, 1, 2]),
])
def test_geosim_matches_reference(core, master, n, window, dt, starting):
    lat, lon, _ = locations(n, master % 11)
    s, b = graph(core, 12, 0.45, master % 7)
    kw = dict(rho=0.6, gamma=0.21, alpha=0.4, beta=0.8, tau=17.0, xmin=1.0)
    got = geosim(core, lat, lon, s, b, end=86400 * 4, window=window, dt=dt, master_seed=master,
                 starting_locs=np.array(starting, dtype=np.int64), **kw)
    expected = geosim_reference(n, s.tolist(), b.tolist(), 0.6, 0.21, 0.4, 0.8, 17.0, 1.0, 0, 86400 * 4, window, dt,
                                master, starting)
    assert as_rows(got, lat, lon) == expected


def sts_epr_reference(dist, rel, starts, nbrs, diary, rho, gamma, alpha, start, end, window, dt, master, mode):
    ts, locs, ds, de = (x.tolist() for x in diary)
    n, n_agents = len(rel), len(starts) - 1
    sim, exp = [0.0] * len(nbrs), [start] * len(nbrs)
    agents, streams, out = [], [], []
    for i in range(n_agents):
        s = Xoshiro(agent_seed(master, i))
        if mode:
            total = 0.0
            for r in rel:
                total += r
            if total <= 0:
                loc = index_draw(s, n)
            else:
                target, acc, loc = total * s.unit(), 0.0, n - 1
                for j, r in enumerate(rel):
                    acc += r
                    if acc > target:
                        loc = j
                        break
        else:
            loc = index_draw(s, n)
        ag = Agent(n)
        ag.home = loc
        ag.visit(loc)
        agents.append(ag)
        streams.append(s)
        out.append((i + 1, loc, start))
    cursor = [1] * n_agents
    rng_of = [(max(0, ds[i]) if i < len(ds) else 0, max(0, de[i]) if i < len(de) else 0) for i in range(n_agents)]

    def explore_dist(s, me):
        o = me.current
        cand, cum, acc, positive = [], [], 0.0, False
        for j in range(n):
            if me.count[j] or j == o or j == me.home:
                continue
            d = dist[o * n + j]
            m = 0.001 if math.isnan(d) else max(d, 0.001)
            w = rel[o] * (rel[j] * (1.0 / (m * m)))
            positive = positive or w > 0
            acc += w
            cand.append(j)
            cum.append(acc)
        if not cand:
            return None
        if not positive:
            return cand[index_draw(s, len(cand))]
        return cdf_sample(s, cand, cum)

    t = start
    while t < end:
        wend = min(end, t + window)
        moves = []
        for a in range(n_agents):
            s, me = streams[a], agents[a]
            while True:
                r = rng_of[a][0] + cursor[a]
                if r >= rng_of[a][1] or ts[r] >= wend:
                    break
                now, dest = ts[r], me.home
                if locs[r] != 0:
                    u1, u2 = s.unit(), s.unit()
                    p = rho * math.pow(max(float(len(me.order)), 1.0), -gamma)
                    dest = choose(u1 < p, u2 < alpha,
                                  lambda ex: social_action(s, a, agents, starts, nbrs, sim, exp, ex, now, dt),
                                  lambda: explore_dist(s, me), lambda: individual_return(s, me))
                    dest = me.current if dest is None else dest
                moves.append((now, a, dest))
                cursor[a] += 1
        moves.sort(key=lambda m: (m[0], m[1]))
        for now, a, loc in moves:
            agents[a].visit(loc)
            out.append((a + 1, loc, now))
        t = wend
    return out


@pytest.mark.parametrize("master, n, window, dt, mode", [
    (1, 6, 3600, 86400, False), (77, 15, 7200, 1, True), (M64, 3, 10**6, 7200, False), (5, 20, 5000, 600, True),
])
def test_sts_epr_matches_reference(core, master, n, window, dt, mode):
    lat, lon, rel = locations(n, master % 11)
    rng = np.random.default_rng(master % 13)
    dist = rng.uniform(0, 50, n * n)
    dist[::7] = np.nan
    s, b = graph(core, 10, 0.45, master % 7)
    diary = random_diaries(10, 30, master % 5)
    end = int(diary[0].max()) if len(diary[0]) else 10
    got = sts_epr(core, lat, lon, rel, dist, s, b, diary, end=end, window=window, dt=dt, master_seed=master,
                  starting_locs_mode_relevance=mode)
    expected = sts_epr_reference(dist.tolist(), rel.tolist(), s.tolist(), b.tolist(), diary, 0.6, 0.21, 0.2, 0, end,
                                 window, dt, master, mode)
    assert as_rows(got, lat, lon) == expected


def test_missing_seed_draws_from_the_operating_system(core):
    lat, lon, rel = locations(50)
    s, b = graph(core, 20)
    diary = random_diaries(20, 40, 2)
    runs = [
        lambda: epr(core, lat, lon, rel, n_agents=20),
        lambda: ditras(core, lat, lon, rel, *diary, n_agents=20),
        lambda: geosim(core, lat, lon, s, b),
        lambda: sts_epr(core, lat, lon, rel, np.array([]), s, b, diary),
    ]
    for run in runs:
        first, second = run(), run()
        assert any(not np.array_equal(x, y) for x, y in zip(first, second))


# ---- None where a column is required, steep waiting laws, extreme clocks -------

REQUIRED_COLUMNS = """
import sys
sys.path.insert(0, TESTS)
import inspect
import numpy as np, pyarrow as pa, trakelo._core as c
from test_models_agents import locations, random_diaries
lat, lon, rel = locations(5, 1)
ts, locs, ds, de = random_diaries(2, 6, 1)
gs, gn = np.array([0, 1, 2]), np.array([1, 0])
calls = {
    "model_epr_simulate_agents": ([lat, lon, rel], [0.6, 0.21, 0.8, 17.0, 1.0, 0, 86400, "power_law", -2.0, 1.0,
                                                    1.0, 2, 1]),
    "model_ditras_simulate_agents": ([lat, lon, rel, ts, locs, ds, de], ["power_law", -2.0, 1.0, 1.0, 0.6, 0.21, 0,
                                                                         10**9, 2, 1]),
    "model_geosim_simulate_agents": ([lat, lon, gs, gn], [0.6, 0.21, 0.3, 0.8, 17.0, 1.0, 0, 86400, 7200, 86400,
                                                          2, 1]),
    "model_sts_epr_simulate_agents": ([lat, lon, rel, np.array([]), gs, gn, ts, locs, ds, de],
                                      [0.6, 0.21, 0.3, 0, 10**9, 7200, 86400, 2, 1]),
    "model_social_graph_edges_to_csr": ([np.array([0]), np.array([1])], [3]),
}
result = []
for suffix, convert in (("", lambda x: x), ("_arrow", pa.array)):
    name = NAME + suffix
    f = getattr(c, name)
    columns, rest = calls[NAME]
    columns = [convert(x) for x in columns]
    f(*columns, *rest)  # the call itself is sound
    params = list(inspect.signature(f).parameters)
    for i in range(len(columns)):
        errors = []
        for bad in (None, frozenset()):
            try:
                f(*columns[:i], bad, *columns[i + 1:], *rest)
                errors.append(None)
            except Exception as e:
                errors.append([type(e).__name__, str(e).replace(type(bad).__name__, "TYPE")])
        result.append([name, params[i], errors])
"""


@pytest.mark.parametrize("name", ["model_epr_simulate_agents", "model_ditras_simulate_agents",
                                  "model_geosim_simulate_agents", "model_sts_epr_simulate_agents",
                                  "model_social_graph_edges_to_csr"])
def test_none_for_a_required_column_is_refused_like_any_non_array(name):
    code = REQUIRED_COLUMNS.replace("TESTS", repr(str(pathlib.Path(__file__).parent))).replace("NAME", repr(name))
    for function, param, (none_error, object_error) in run_isolated(code):
        assert none_error == object_error, (function, param)
        if function.endswith("_arrow"):
            assert none_error == ["ValueError", NOT_ARRAY_LIKE], (function, param)
        else:
            assert none_error[0] == "TypeError" and f"argument '{param}'" in none_error[1], (function, param)


# A power law far steeper than its rate, whose excursion sampler would
# accept about once in 10**9 attempts.
STEEP_WAITS = """
import sys
sys.path.insert(0, TESTS)
import numpy as np, trakelo._core as c
from test_models_agents import epr, geosim, graph, locations
lat, lon, rel = locations(6, 2)
s, b = graph(c, 4)
steep = dict(beta=1.0, tau=1e6, xmin=1e-3)
r = [epr(c, lat, lon, rel, end=86400 * 2, n_agents=3, random_state=5, **steep),
     geosim(c, lat, lon, s, b, end=86400 * 2, master_seed=5, **steep)]
result = [[x.tolist() for x in one] for one in r]
"""


def test_steep_waiting_laws_return():
    code = STEEP_WAITS.replace("TESTS", repr(str(pathlib.Path(__file__).parent)))
    for uid, _, _, t in run_isolated(code, timeout=60):
        assert len(uid) > 10 and min(t) == 0 and max(t) < 86400 * 2


SUBSECOND_WAITS = """
import os, resource, sys
sys.path.insert(0, TESTS)
if not os.environ.get("TRAKELO_SANITIZED"):  # the sanitizers reserve far more address space
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import numpy as np, trakelo._core as c
from test_models_agents import epr, geosim, graph, locations
lat, lon, rel = locations(7, 1)
s, b = graph(c, 1)
run = {"epr": lambda x: epr(c, lat, lon, rel, end=3600, n_agents=1, random_state=3, xmin=x),
       "epr_arrow": lambda x: epr(c, lat, lon, rel, end=3600, n_agents=1, random_state=3, xmin=x, arrow=True),
       "geosim": lambda x: geosim(c, lat, lon, s, b, end=3600, master_seed=3, xmin=x)}[NAME]
try:
    result = [np.asarray(col).tolist() for col in run(XMIN)]
except ValueError as e:
    result = str(e)
"""


@pytest.mark.parametrize("name, xmin", [
    ("epr", 1e-6), ("epr", 5e-324), ("epr_arrow", math.nextafter(1 / 3600, 0)), ("geosim", 5e-324),
    ("geosim", 1e-5), ("epr", 1 / 3600), ("geosim", 1 / 3600),
])
def test_waits_shorter_than_a_second_are_refused(name, xmin):
    # Waits are whole seconds: shorter ones would leave the clock standing and
    # rows piling up without end.
    code = SUBSECOND_WAITS.replace("TESTS", repr(str(pathlib.Path(__file__).parent)))
    result = run_isolated(code.replace("NAME", repr(name)).replace("XMIN", repr(xmin)), timeout=60)
    if xmin * 3600 < 1:
        assert result == "xmin must be at least 1/3600 hour (one second): waiting times are whole seconds"
    else:
        uid, _, _, t = result
        assert 1 < len(uid) <= 3601 and np.all(np.diff(t) >= 1)


STS_EPR_EARLIEST_START = """
import sys
sys.path.insert(0, TESTS)
import numpy as np, trakelo._core as c
from test_models_agents import graph, locations, random_diaries, sts_epr
lat, lon, rel = locations(6, 4)
dist = np.random.default_rng(4).uniform(0, 50, 36)
s, b = graph(c, 5, 0.45, 2)
diary = random_diaries(5, 20, 3)
r = sts_epr(c, lat, lon, rel, dist, s, b, diary, start=-2**63, end=10**9, window=3600, master_seed=9)
result = [x.tolist() for x in r]
"""


def test_sts_epr_from_the_earliest_start_jumps_to_the_first_window_without_overflow(core):
    # The gap from -2**63 to the first diary window exceeds the signed range.
    # The windows start at -2**63 + k * 3600: the moves are those of a run
    # that starts at the window holding the first diary entry.
    code = STS_EPR_EARLIEST_START.replace("TESTS", repr(str(pathlib.Path(__file__).parent)))
    uid, la, lo, t = run_isolated(code)
    lat, lon, rel = locations(6, 4)
    dist = np.random.default_rng(4).uniform(0, 50, 36)
    s, b = graph(core, 5, 0.45, 2)
    diary = random_diaries(5, 20, 3)
    window_start = -2**63 + (int(diary[0].min()) + 2**63) // 3600 * 3600
    expected = sts_epr_reference(dist.tolist(), rel.tolist(), s.tolist(), b.tolist(), diary, 0.6, 0.21, 0.2,
                                 window_start, 10**9, 3600, 86400, 9, False)
    assert t[:5] == [-2**63] * 5 and len(t) > 10
    got = as_rows([np.array(uid), np.array(la), np.array(lo), np.array([window_start] * 5 + t[5:])], lat, lon)
    assert got == expected

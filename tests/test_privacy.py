"""privacy_assess_risk and PrivacyRiskResult: worked examples, every attack
against a brute-force reference over itertools.combinations, H3 cells and
force coordinates against the `h3` package, the error table and thread-count
independence."""

import itertools
import math
import sys
from collections import Counter

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_single_cpu
from columns import f64, u64

NONE = 2**64 - 1
ATTACKS = ["location", "sequence", "time", "unique_location", "frequency", "probability", "proportion", "home_work"]
VALUE_ATTACKS = ATTACKS[3:]


def run(core, lat, lng, ends, targets, attack, k, **kw):
    for name in ("time_keys",):
        if kw.get(name) is not None:
            kw[name] = pa.array(kw[name], pa.uint32())
    for name in ("indices", "location_ids"):
        if kw.get(name) is not None:
            kw[name] = u64(kw[name])
    return core.privacy_assess_risk(f64(lat), f64(lng), u64(ends), u64(targets), attack, k, **kw)


def columns(r):
    names = ["user_indices", "risks", "force_lats", "force_lngs", "row_indices", "force_user_indices", "instances",
             "elems", "probs"]
    return {n: getattr(r, n).to_pylist() for n in names}


# ---- the reference: a plain reading of the attack rules ---------------------


def reference(lat, lng, ends, targets, attack, k, time_keys=None, indices=None, tolerance=0.0, force=False,
              res=12, location_ids=None):
    import h3

    def ok(v):
        return v is not None and math.isfinite(v)

    if location_ids is None:
        ids = [h3.str_to_int(h3.latlng_to_cell(a, b, res)) if ok(a) and ok(b) else NONE for a, b in zip(lat, lng)]
    else:
        ids = list(location_ids)
    centre = {}

    def centre_of(c):
        if c not in centre:
            centre[c] = h3.cell_to_latlng(h3.int_to_str(c))
        return centre[c]

    users, prev = [], 0
    for e in ends:
        obs = []
        for p in range(prev, e):
            r = indices[p] if indices is not None else p
            if ok(lat[r]) and ok(lng[r]) and ids[r] != NONE:
                obs.append((ids[r], r, time_keys[r] if time_keys is not None else 0))
        users.append(obs)
        prev = e

    def values(obs):
        counts = Counter(o[0] for o in obs)
        if attack == "home_work":
            order = sorted(counts, key=lambda c: (-counts[c], *centre_of(c), c))[:2]
        else:
            order = sorted(counts, key=lambda c: (counts[c], *centre_of(c), c))
        total = sum(counts.values())
        return [(c, counts[c] / total if attack == "probability" else float(counts[c])) for c in order]

    data = [u if attack in ATTACKS[:3] else values(u) for u in users]
    lo, hi = 1.0 - tolerance, 1.0 + tolerance

    def matches(inst, cand):
        if attack == "location":
            need, have = Counter(o[0] for o in inst), Counter(o[0] for o in cand)
            return all(have[c] >= n for c, n in need.items())
        if attack == "time":
            need, have = Counter((o[0], o[2]) for o in inst), Counter((o[0], o[2]) for o in cand)
            return all(have[c] >= n for c, n in need.items())
        if attack == "sequence":
            it = iter(o[0] for o in cand)
            return all(any(c == o for c in it) for o in (x[0] for x in inst))
        cmap = dict(cand)
        if any(c not in cmap for c, _ in inst):
            return False
        if attack in ("unique_location", "home_work"):
            return True
        if attack in ("frequency", "probability"):
            return all(lo * cmap[c] <= v <= hi * cmap[c] for c, v in inst)
        imax = max([0.0] + [v for _, v in inst])
        cmax = max([0.0] + [cmap[c] for c, _ in inst])
        if not (imax > 0 and cmax > 0):
            return False
        return all(lo * (cmap[c] / cmax) <= v / imax <= hi * (cmap[c] / cmax) for c, v in inst)

    out = {n: [] for n in ["user_indices", "risks", "force_lats", "force_lngs", "row_indices", "force_user_indices",
                           "instances", "elems", "probs"]}
    for t in targets:
        if t >= len(users) or not data[t]:
            continue
        m = len(data[t])
        size = m if attack == "home_work" else min(m, k)
        risk = 0.0
        for number, combo in enumerate(itertools.combinations(range(m), size), start=1):
            inst = [data[t][i] for i in combo]
            count = sum(matches(inst, cand) for cand in data)
            if count == 0:
                continue
            p = 1.0 / count
            if not force:
                risk = max(risk, p)
                continue
            for e, el in enumerate(inst, start=1):
                la, lo_ = centre_of(el[0])
                out["force_lats"].append(la)
                out["force_lngs"].append(lo_)
                out["row_indices"].append(el[1] if attack in ATTACKS[:3] else NONE)
                out["force_user_indices"].append(t)
                out["instances"].append(number)
                out["elems"].append(e)
                out["probs"].append(el[1] if attack == "probability" else p)
        if not force and risk > 0:
            out["user_indices"].append(t)
            out["risks"].append(risk)
    return out


# ---- worked examples ---------------------------------------------------------

# Three users over locations 1 and 2: A = [1, 1, 2], B = [1, 2, 2], C = [1, 2].
EXAMPLE = dict(lat=[0.0] * 8, lng=[0.0] * 8, ends=[3, 6, 8], location_ids=[1, 1, 2, 1, 2, 2, 1, 2])


@pytest.mark.parametrize(
    "k, users, risks",
    [
        # One known visit fits all three users.
        (1, [0, 1, 2], [1 / 3, 1 / 3, 1 / 3]),
        # Two visits to 1 single out A, two to 2 single out B; C's pair fits everybody.
        (2, [0, 1, 2], [1.0, 1.0, 1 / 3]),
    ],
)
def test_location_worked_example(core, k, users, risks):
    e = EXAMPLE
    r = run(core, e["lat"], e["lng"], e["ends"], [0, 1, 2], "location", k, location_ids=e["location_ids"])
    assert r.user_indices.to_pylist() == users
    assert r.risks.to_pylist() == pytest.approx(risks)


def test_location_worked_example_force_rows(core):
    lat = [45.0, 45.0, 45.01, 45.0, 45.01]
    lng = [9.0, 9.0, 9.01, 9.0, 9.01]
    # User 0 = [a, a, b], user 1 = [a, b]; instances of user 1 with k = 2: one, matched by both.
    r = columns(run(core, lat, lng, [3, 5], [1], "location", 2, force_instances=True, h3_resolution=9))
    assert r["user_indices"] == [] and r["risks"] == []
    assert r["row_indices"] == [3, 4] and r["force_user_indices"] == [1, 1]
    assert r["instances"] == [1, 1] and r["elems"] == [1, 2] and r["probs"] == [0.5, 0.5]


# ---- every attack against the reference -------------------------------------


def random_case(seed, n_users=7, pool=6):
    rng = np.random.default_rng(seed)
    spots = [(45.0 + 0.01 * rng.integers(0, 4), 9.0 + 0.01 * rng.integers(0, 4)) for _ in range(pool)]
    lat, lng, times, ends = [], [], [], []
    for _ in range(n_users):
        for _ in range(int(rng.integers(0, 6))):
            a, b = spots[int(rng.integers(0, pool))]
            lat.append(a)
            lng.append(b)
            times.append(int(rng.integers(0, 3)))
        ends.append(len(lat))
    # A few unusable rows.
    for i in rng.choice(len(lat), size=min(2, len(lat)), replace=False):
        if rng.random() < 0.5:
            lat[i] = float("nan")
        else:
            lng[i] = None
    targets = [int(t) for t in rng.integers(0, n_users + 1, size=n_users)]
    return lat, lng, times, ends, targets


@pytest.mark.parametrize("attack", ATTACKS)
@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("seed", range(3))
def test_attacks_match_reference(core, attack, k, seed):
    pytest.importorskip("h3")
    lat, lng, times, ends, targets = random_case(seed)
    for tolerance in (0.0, 0.3) if attack in ("frequency", "probability", "proportion") else (0.0,):
        for force in (False, True):
            got = columns(run(core, lat, lng, ends, targets, attack, k, time_keys=times, tolerance=tolerance,
                              force_instances=force, h3_resolution=9))
            want = reference(lat, lng, ends, targets, attack, k, time_keys=times, tolerance=tolerance, force=force,
                             res=9)
            for name in want:
                assert got[name] == pytest.approx(want[name], rel=1e-12), (name, tolerance, force)


@pytest.mark.parametrize("attack", ATTACKS[:3])
def test_index_column_and_given_ids(core, attack):
    rng = np.random.default_rng(11)
    n = 30
    ids = [int(v) for v in rng.integers(1, 5, n)]
    ids[3] = NONE
    lat, lng = [0.0] * n, [0.0] * n
    times = [int(v) for v in rng.integers(0, 2, n)]
    indices = [int(v) for v in rng.integers(0, n, 40)]
    ends = [0, 9, 9, 22, 40]
    targets = [0, 1, 2, 3, 4, 9]
    got = columns(run(core, lat, lng, ends, targets, attack, 2, time_keys=times, indices=indices, location_ids=ids))
    want = reference(lat, lng, ends, targets, attack, 2, time_keys=times, indices=indices, location_ids=ids)
    assert got == want


# ---- H3 cells and force coordinates against the h3 package ------------------


@pytest.mark.parametrize("res", [0, 7, 12, 15])
def test_cells_and_force_coordinates_equal_h3(core, res):
    h3 = pytest.importorskip("h3")
    rng = np.random.default_rng(res)
    lat = list(rng.uniform(-80, 80, 20)) + [95.0]
    lng = list(rng.uniform(-180, 180, 21))
    r = columns(run(core, lat, lng, [21], [0], "location", 1, force_instances=True, h3_resolution=res))
    assert r["row_indices"] == list(range(21))
    cells = [h3.latlng_to_cell(a, b, res) for a, b in zip(lat, lng)]
    centres = [h3.cell_to_latlng(c) for c in cells]
    assert r["force_lats"] == pytest.approx([c[0] for c in centres], rel=1e-13)
    assert r["force_lngs"] == pytest.approx([c[1] for c in centres], rel=1e-13)
    # The same cells as given ids give the same risks.
    ids = [h3.str_to_int(c) for c in cells]
    for attack in ATTACKS:
        a = run(core, lat, lng, [10, 21], [0, 1], attack, 2, h3_resolution=res)
        b = run(core, lat, lng, [10, 21], [0, 1], attack, 2, location_ids=ids)
        assert columns(a) == columns(b)


# ---- edge cases --------------------------------------------------------------


def test_home_work_takes_most_visited_then_south_then_west(core):
    pytest.importorskip("h3")
    # User 0 visits a three times, b and c twice (c south of b), d once.
    a, b, c, d = (45.0, 9.0), (45.1, 9.0), (44.9, 9.0), (46.0, 9.0)
    pts = [a, a, a, b, b, c, c, d]
    lat, lng = [p[0] for p in pts], [p[1] for p in pts]
    r = columns(run(core, lat, lng, [8], [0], "home_work", 5, force_instances=True, h3_resolution=9))
    import h3

    want = [h3.cell_to_latlng(h3.latlng_to_cell(*p, 9))[0] for p in (a, c)]
    assert r["force_lats"] == want and r["row_indices"] == [NONE, NONE] and r["elems"] == [1, 2]


def test_result_object(core):
    r = run(core, [0.0], [0.0], [1], [0], "location", 1, location_ids=[7])
    assert r.user_indices.to_pylist() == [0] and r.risks.to_pylist() == [1.0]
    assert r.user_indices.type == "uint64" and r.risks.type == "double"
    assert r.probs.type == "double" and r.elems.type == "uint64" and r.force_lats.to_pylist() == []
    first, second = r.risks, r.risks
    assert first is not second and first.to_pylist() == second.to_pylist()
    assert pa.array(r.user_indices).type == pa.uint64()
    with pytest.raises(AttributeError):
        r.risks = None
    with pytest.raises(TypeError):
        type(r)()


COLUMN_TYPES = {"user_indices": pa.uint64(), "risks": pa.float64(), "force_lats": pa.float64(),
                "force_lngs": pa.float64(), "row_indices": pa.uint64(), "force_user_indices": pa.uint64(),
                "instances": pa.uint64(), "elems": pa.uint64(), "probs": pa.float64()}


@pytest.mark.parametrize("force", [False, True])
def test_columns_are_pyarrow_arrays_typed_by_column(core, force, monkeypatch):
    # Empty columns and the row number 2**64 - 1 of a value attack keep their
    # column's type: nothing is inferred from the values.
    r = run(core, [45.0, 45.0], [9.0, 9.1], [2], [0], "unique_location", 1, force_instances=force)
    for name, want in COLUMN_TYPES.items():
        column = getattr(r, name)
        assert isinstance(column, pa.Array) and column.type == want, name
    got = columns(r)
    if force:
        assert got["row_indices"] == [NONE, NONE] and got["user_indices"] == []
        assert r.row_indices.to_pandas().dtype == np.uint64 and r.row_indices[0].as_py() == NONE
    else:
        assert got["user_indices"] == [0] and got["force_lats"] == []
        assert r.risks.to_pandas().tolist() == [1.0]
    first, second = r.probs, r.probs
    assert first is not second and first.equals(second) and first[1:].equals(second.slice(1))
    # Without pyarrow the read fails, not the call.
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError):
        r.risks


@pytest.mark.parametrize(
    "kw, users",
    [
        ({}, []),  # no users
        ({"ends": [2], "targets": []}, []),
        ({"ends": [2], "targets": [5, 2**64 - 1]}, []),  # targets out of range
        ({"ends": [0, 2], "targets": [0, 1, 1]}, [1, 1]),  # an empty user; a target twice
    ],
)
def test_skips_and_repeats(core, kw, users):
    r = run(core, [0.0, 0.0], [0.0, 0.0], kw.get("ends", []), kw.get("targets", [0]), "location", 1,
            location_ids=[1, 2])
    assert r.user_indices.to_pylist() == users


@pytest.mark.parametrize("attack, tolerance, users", [
    ("frequency", -0.1, []),
    ("probability", float("nan"), []),
    ("proportion", -0.5, []),
    ("frequency", 0.0, [0]),
])
def test_tolerance_edges(core, attack, tolerance, users):
    r = run(core, [45.0, 45.0], [9.0, 9.0], [2], [0], attack, 1, tolerance=tolerance)
    assert r.user_indices.to_pylist() == users


def test_time_without_keys_is_location_and_keys_ignored_elsewhere(core):
    lat, lng, times, ends, targets = random_case(5)
    a = columns(run(core, lat, lng, ends, targets, "time", 2))
    b = columns(run(core, lat, lng, ends, targets, "location", 2))
    assert a == b
    c = columns(run(core, lat, lng, ends, targets, "location", 2, time_keys=times))
    assert c == b


def test_resolution_ignored_with_given_ids(core):
    r = run(core, [0.0], [0.0], [1], [0], "sequence", 1, h3_resolution=99, location_ids=[3])
    assert r.risks.to_pylist() == [1.0]


def test_huge_knowledge_length_is_one_instance(core):
    r = columns(run(core, [0.0] * 3, [0.0] * 3, [3], [0], "location", 2**64 - 1, location_ids=[1, 2, 3],
                    force_instances=False))
    assert r["risks"] == [1.0]
    lat, lng = [45.0, 45.0, 45.1], [9.0, 9.0, 9.1]
    f = columns(run(core, lat, lng, [3], [0], "sequence", 10**9, force_instances=True))
    assert f["instances"] == [1, 1, 1] and f["elems"] == [1, 2, 3]


# ---- errors -----------------------------------------------------------------

BASE = dict(lat=[0.0, 0.0], lng=[0.0, 0.0], ends=[2], targets=[0], attack="location", k=1)


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"k": 0}, ValueError, "knowledge_length must be greater than zero"),
        ({"k": -1}, OverflowError, None),
        ({"attack": 3}, TypeError, "attack"),
        ({"lng": [0.0]}, ValueError, "latitudes and longitudes must have the same length"),
        ({"lng": [0.0, None, 0.0]}, ValueError, "latitudes and longitudes must have the same length"),
        ({"time_keys": [1]}, ValueError, "time_keys and coordinates must have the same length"),
        ({"location_ids": [1]}, ValueError, "location_ids and coordinates must have the same length"),
        ({"ends": [2, 1]}, ValueError, "range ends must be monotonically non-decreasing"),
        ({"ends": [3, 1]}, ValueError, "range end must be within input bounds"),
        ({"ends": [2], "indices": [0]}, ValueError, "range end must be within input bounds"),
        ({"ends": [1], "indices": [0, 2]}, ValueError, "index must be within coordinate array bounds"),
        ({"attack": "Location"}, ValueError, "unknown privacy attack kind"),
        ({"h3_resolution": 16}, ValueError, "h3_resolution must be between 0 and 15, got 16"),
        ({"h3_resolution": 256}, OverflowError, None),
        ({"location_ids": [1, 2], "force_instances": True, "attack": "nonsense"}, ValueError,
         "force_instances is not supported with externally assigned location_ids"),
        ({"location_ids": [1, 2], "attack": "unique_location"}, ValueError,
         "privacy location ID must be a valid H3 cell"),
        # Precedence: the resolution before the attack before the kernel's checks.
        ({"h3_resolution": 16, "attack": "x", "k": 0}, ValueError, "h3_resolution must be between 0 and 15, got 16"),
        ({"attack": "x", "k": 0, "lng": [0.0]}, ValueError, "unknown privacy attack kind"),
        ({"k": 0, "lng": [0.0]}, ValueError, "knowledge_length must be greater than zero"),
        ({"lng": [0.0], "time_keys": [1]}, ValueError, "latitudes and longitudes must have the same length"),
    ],
)
def test_errors(core, change, error, message):
    c = {**BASE, **change}
    kw = {key: c[key] for key in ("time_keys", "indices", "location_ids", "force_instances", "h3_resolution") if key in c}
    with pytest.raises(error) as info:
        run(core, c["lat"], c["lng"], c["ends"], c["targets"], c["attack"], c["k"], **kw)
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize(
    "arg, value, message",
    [
        ("latitudes", pa.array([1, 2], pa.int64()), "expected float64 Arrow array for latitudes"),
        ("ends", pa.array([1.0]), "expected uint64 Arrow index array"),
        ("target_user_indices", pa.array([None], pa.uint64()), "Arrow index arrays must not contain nulls"),
        ("time_keys", pa.array([1, 2], pa.int32()), "expected uint32 Arrow array for time_keys"),
        ("location_ids", pa.array([1, None], pa.uint64()), "Arrow array for location_ids must not contain nulls"),
    ],
)
def test_conversion_errors(core, arg, value, message):
    kw = dict(latitudes=f64([0.0, 0.0]), longitudes=f64([0.0, 0.0]), ends=u64([2]), target_user_indices=u64([0]),
              attack="location", knowledge_length=1)
    kw[arg] = value
    with pytest.raises(ValueError, match=message):
        core.privacy_assess_risk(**kw)


def test_conversion_order(core):
    # time_keys is converted before the coordinates.
    with pytest.raises(ValueError, match="time_keys"):
        core.privacy_assess_risk(pa.array([1], pa.int64()), f64([0.0]), u64([1]), u64([0]), "location", 1,
                                 time_keys=pa.array([1.0]))


# ---- thread-count independence -----------------------------------------------

CODE = """
import numpy as np, pyarrow as pa, trakelo._core as core
rng = np.random.default_rng(4)
users, per = 300, 12
lat = 45 + 0.01 * rng.integers(0, 8, users * per)
lng = 9 + 0.01 * rng.integers(0, 8, users * per)
ends = pa.array(np.arange(1, users + 1) * per, pa.uint64())
targets = pa.array(np.arange(users), pa.uint64())
result = []
for attack in %r:
    for force in (False, True):
        r = core.privacy_assess_risk(pa.array(lat), pa.array(lng), ends, targets, attack, 2,
                                     tolerance=0.2, force_instances=force, h3_resolution=9)
        result.append([getattr(r, n).to_numpy().tolist() for n in
                       ("user_indices", "risks", "force_lats", "row_indices", "instances", "elems", "probs")])
""" % (ATTACKS,)


def test_single_cpu_equals_all_cpus():
    assert run_single_cpu(CODE) == run_all_cpus(CODE)


def test_force_rows_that_cannot_fit_are_refused(core):
    # 200 observations with knowledge length 100: C(200, 100) instances.
    n = 200
    with pytest.raises(MemoryError):
        run(core, [45.0] * n, [9.0] * n, [n], [0, 2**64 - 1], "location", 100, force_instances=True)

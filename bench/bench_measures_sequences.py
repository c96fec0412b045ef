"""Real entropy and daily motifs over 100,000 users, against references
written here in NumPy (the entropy's match table, one vectorised row at a
time) and plain Python (the motif pipeline).

The references are too slow for the full batch, so each is timed on a subset
of users side by side with ours on the same subset; the full batch is timed
for ours alone. `python3 bench/bench_measures_sequences.py` also prints the
references' time scaled to the full batch and our throughput in rows/second.

Scale: TRAKELO_BENCH_USERS (default 100,000) users; TRAKELO_BENCH_SUBSET
(default 1,000) users for the side-by-side cases.
"""

import itertools
import math
import os
import time

import numpy as np
import pyarrow as pa

import trakelo._core as core

USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 100_000))
SUBSET = int(os.environ.get("TRAKELO_BENCH_SUBSET", 1_000))

# ------------------------------------------------------------------ real entropy


def make_sequences(users, seed=0):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(20, 200, users)
    ends = np.cumsum(lengths).astype(np.uint64)
    # A few favourite places per user, visited with a geometric preference.
    codes = np.minimum(rng.geometric(0.3, int(ends[-1])), 40).astype(np.uint32)
    return codes, ends


def numpy_kontoyiannis(x):
    m = len(x)
    if m < 2:
        return 0.0
    best = np.ones(m, np.int64)
    prev = np.ones(m, np.int64)
    for i in range(1, m - 1):
        cur = np.ones(m, np.int64)
        eq = x[i:m - 1] == x[i - 1]
        cur[i + 1:] = np.where(eq, prev[i:m - 1] + 1, 1)
        np.maximum(best, cur, out=best)
        prev = cur
    return m / best.sum() * math.log2(m)


def numpy_real_entropy(codes, ends, normalized):
    out = []
    start = 0
    for end in ends.tolist():
        m = end - start
        s = numpy_kontoyiannis(codes[start:end])
        if normalized:
            s = min(max(s / math.log2(m), 0.0), 1.0) if m >= 2 else 0.0
        out.append(s)
        start = end
    return out


# ------------------------------------------------------------------ daily motifs

HOME, WORK, SHOP, OTHER = 0, 1, 2, 3
US_DAY = 86_400_000_000
US_HOUR = 3_600_000_000


def make_stays(users, days=20, seed=1):
    """Stays per user: a night at home, then a few outings a day."""
    rng = np.random.default_rng(seed)
    loc, pur, start, dur, user = [], [], [], [], []
    for u in range(users):
        home = int(rng.integers(0, 1_000_000))
        places = rng.integers(0, 1_000_000, 5)
        for d in range(days):
            k = int(rng.integers(1, 5))
            hours = np.sort(rng.uniform(7, 21, k))
            loc.append(home), pur.append(HOME), start.append((19000 + d) * US_DAY + int(rng.integers(0, 5)) * US_HOUR)
            dur.append(float(rng.uniform(4, 9)))
            for h in hours:
                loc.append(int(places[rng.integers(0, 5)]))
                pur.append(int(rng.integers(1, 4)))
                start.append((19000 + d) * US_DAY + int(h * US_HOUR))
                dur.append(float(rng.uniform(0.5, 3)))
            if rng.random() < 0.7:
                loc.append(home), pur.append(HOME), start.append((19000 + d) * US_DAY + 22 * US_HOUR)
                dur.append(float(rng.uniform(1, 2)))
            user.extend([u] * (len(loc) - len(user)))
    user = np.array(user)
    counts = np.bincount(user, minlength=users)
    ends = np.cumsum(counts).astype(np.uint64)
    # Rows arrive shuffled; the index column lists each user's rows in time order.
    perm = np.random.default_rng(seed + 1).permutation(len(user))
    inverse = np.empty_like(perm)
    inverse[perm] = np.arange(len(perm))
    cols = dict(
        loc=np.array(loc, np.uint32)[perm],
        pur=np.array(pur, np.uint16)[perm],
        start=np.array(start, np.int64)[perm],
        dur=np.array(dur)[perm],
    )
    cols["indices"] = inverse.astype(np.uint64)
    cols["ends"] = ends
    return cols


def python_canonical(n, edges, cache={}):
    key = (n, frozenset(edges))
    if key not in cache:
        best = 0
        for p in itertools.permutations(range(1, n)):
            lab = (0,) + p
            mask = 0
            for u, v in edges:
                mask |= 1 << (n * n - 1 - (n * lab[u] + lab[v]))
            best = max(best, mask)
        cache[key] = best | (n << 36)
    return cache[key]


def python_daily_motifs(loc, pur, start, dur, indices, ends, home_code=HOME):
    users_out, days_out, keys_out = [], [], []
    loc, pur, start, dur = loc.tolist(), pur.tolist(), start.tolist(), dur.tolist()
    indices, ends = indices.tolist(), ends.tolist()
    begin = 0
    for g, end in enumerate(ends):
        rows = indices[begin:end]
        begin = end
        totals = {}
        for r in rows:
            tod = start[r] % US_DAY
            if pur[r] == home_code and (tod < 6 * US_HOUR or tod >= 22 * US_HOUR):
                totals[loc[r]] = totals.get(loc[r], 0.0) + dur[r]
        if not totals:
            for r in rows:
                if pur[r] == home_code:
                    totals[loc[r]] = totals.get(loc[r], 0.0) + 1.0
        if not totals:
            continue
        best = None
        for k, v in totals.items():
            if best is None or not (totals[best] > v):
                best = k
        home = (best, home_code)
        k = 0
        while k < len(rows):
            day = start[rows[k]] // US_DAY
            e = k
            while e < len(rows) and start[rows[e]] // US_DAY == day:
                e += 1
            seq = [home]
            for r in rows[k:e]:
                node = (loc[r], pur[r])
                if node != seq[-1]:
                    seq.append(node)
            if seq[-1][1] != home_code:
                closing = home
                if e < len(rows):
                    r = rows[e]
                    if start[r] % US_DAY < 3 * US_HOUR and pur[r] == home_code:
                        closing = (loc[r], pur[r])
                seq.append(closing)
            number = {}
            for node in seq:
                number.setdefault(node, len(number))
            if len(number) > 6:
                key = -1
            else:
                edges = {(number[a], number[b]) for a, b in zip(seq, seq[1:])}
                key = python_canonical(len(number), edges)
            users_out.append(g), days_out.append(day), keys_out.append(key)
            k = e
    return users_out, days_out, keys_out


def arrow_motif_args(c):
    ts = pa.array(c["start"], pa.timestamp("us"))
    return (
        pa.array(c["loc"]),
        pa.array(c["pur"]),
        ts,
        ts,
        pa.array(c["dur"]),
        pa.array(c["indices"]),
        pa.array(c["ends"]),
        HOME,
    )


# ------------------------------------------------------------------ cases

_CACHE = {}


def _data():
    if not _CACHE:
        codes, ends = make_sequences(USERS)
        sub_codes, sub_ends = make_sequences(SUBSET, seed=2)
        stays = make_stays(USERS)
        sub_stays = make_stays(SUBSET, seed=3)
        _CACHE.update(codes=codes, ends=ends, sub_codes=sub_codes, sub_ends=sub_ends, stays=stays, sub_stays=sub_stays)
        # The references compute what we compute.
        ours = core.real_entropy_users(pa.array(sub_codes[: int(sub_ends[49])]), pa.array(sub_ends[:50]), True)
        ref = numpy_real_entropy(sub_codes, sub_ends[:50], True)
        assert np.allclose(ours, ref, rtol=0, atol=1e-12)
        ours = [pa.array(x).to_pylist() for x in core.daily_motifs_indexed(*arrow_motif_args(sub_stays))]
        c = sub_stays
        assert ours == list(python_daily_motifs(c["loc"], c["pur"], c["start"], c["dur"], c["indices"], c["ends"]))
    return _CACHE


def cases():
    d = _data()
    codes, ends = pa.array(d["codes"]), pa.array(d["ends"])
    sub_codes, sub_ends = pa.array(d["sub_codes"]), pa.array(d["sub_ends"])
    yield (
        f"real_entropy_users {USERS:,} users, {len(d['codes']):,} rows",
        lambda: core.real_entropy_users(codes, ends, True),
        {},
    )
    yield (
        f"real_entropy_users {SUBSET:,} users, {len(d['sub_codes']):,} rows",
        lambda: core.real_entropy_users(sub_codes, sub_ends, True),
        {"numpy reference": lambda: numpy_real_entropy(d["sub_codes"], d["sub_ends"], True)},
    )
    full = arrow_motif_args(d["stays"])
    sub = arrow_motif_args(d["sub_stays"])
    c = d["sub_stays"]
    yield (
        f"daily_motifs_indexed {USERS:,} users, {len(d['stays']['loc']):,} rows",
        lambda: core.daily_motifs_indexed(*full),
        {},
    )
    yield (
        f"daily_motifs_indexed {SUBSET:,} users, {len(c['loc']):,} rows",
        lambda: core.daily_motifs_indexed(*sub),
        {
            "python reference": lambda: python_daily_motifs(
                c["loc"], c["pur"], c["start"], c["dur"], c["indices"], c["ends"]
            )
        },
    )


def _best(fn, repeat=3):
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


if __name__ == "__main__":
    d = _data()
    rows_full = {"real_entropy_users": len(d["codes"]), "daily_motifs_indexed": len(d["stays"]["loc"])}
    rows_sub = {"real_entropy_users": len(d["sub_codes"]), "daily_motifs_indexed": len(d["sub_stays"]["loc"])}
    # The entropy's work grows with the square of each user's length.
    work = lambda e: float(np.sum(np.diff(np.concatenate([[0], e.astype(np.int64)])) ** 2))
    scale = {
        "real_entropy_users": work(d["ends"]) / work(d["sub_ends"]),
        "daily_motifs_indexed": rows_full["daily_motifs_indexed"] / rows_sub["daily_motifs_indexed"],
    }
    got = list(cases())
    for name, (full, sub) in zip(rows_full, [(got[0], got[1]), (got[2], got[3])]):
        t_full = _best(full[1])
        t_sub = _best(sub[1])
        (peer, ref), = sub[2].items()
        t_ref = _best(ref, repeat=1)
        print(
            f"{name}: ours {t_full:.3f} s for {USERS:,} users ({rows_full[name] / t_full:,.0f} rows/s); "
            f"{peer} {t_ref:.3f} s on {SUBSET:,} users, scaled {t_ref * scale[name]:.1f} s; "
            f"ratio on the subset x{t_ref / t_sub:,.0f}, scaled x{t_ref * scale[name] / t_full:,.0f}"
        )

"""Markov diary fitting and generation, next-location models, against
vectorised NumPy/pandas references doing the same work.

- fit: 10 million rows of 100,000 individuals over 10 days; the reference
  builds each individual's slot series (gaps repeated) and counts the same
  transitions with NumPy (its result is checked equal to ours once).
- batch generation: 100,000 agents over 30 days of hourly slots; the
  reference steps all agents at once through the same CDF rows.
- next-location: order-1 models fitted on 10 million rows and top-3
  predictions for 1 million contexts; the reference counts (user, previous,
  next) triples with pandas and answers by a merge.

TRAKELO_BENCH_ROWS / TRAKELO_BENCH_USERS / TRAKELO_BENCH_AGENTS scale it down."""

import os

import numpy as np
import pandas as pd
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 100_000))
AGENTS = int(os.environ.get("TRAKELO_BENCH_AGENTS", 100_000))
S = 24
W = 2 * S
SLOT_NS = 3600 * 10**9


def observations():
    rng = np.random.default_rng(0)
    uid = rng.integers(0, USERS, ROWS)
    ts = rng.integers(0, 10 * 86400, ROWS) * 10**9
    # Home most of the time, a few other places.
    loc = np.where(rng.random(ROWS) < 0.6, 0, rng.integers(1, 12, ROWS))
    return uid, ts, loc


def numpy_fit(uid, ts, loc):
    df = pd.DataFrame({"uid": uid, "slot": ts // SLOT_NS, "loc": loc, "row": np.arange(len(uid))})
    per_loc = df.groupby(["uid", "loc"], sort=False).agg(visits=("row", "size"), first=("row", "min")).reset_index()
    per_loc = per_loc.sort_values(["uid", "visits", "first", "loc"], ascending=[True, False, True, True])
    per_loc["rank"] = per_loc.groupby("uid").cumcount() + 1
    cell = df.groupby(["uid", "slot", "loc"], sort=False).size().rename("n").reset_index()
    cell = cell.merge(per_loc, on=["uid", "loc"])
    cell = cell.sort_values(["uid", "slot", "n", "visits", "first", "loc"],
                            ascending=[True, True, False, False, True, True])
    place = cell.drop_duplicates(["uid", "slot"])
    u = place["uid"].to_numpy()
    slot = place["slot"].to_numpy()
    rank = place["rank"].to_numpy()
    # Each observed slot holds until the next observed slot of its individual.
    last = np.r_[u[1:] != u[:-1], True]
    length = np.where(last, 1, np.r_[slot[1:] - slot[:-1], 1])
    value = np.repeat(rank, length)
    user = np.repeat(u, length)
    start = np.maximum.accumulate(np.where(np.r_[True, user[1:] != user[:-1]], np.arange(len(user)), 0))
    pos = np.arange(len(user)) - start
    first_slot = np.repeat(slot, length)[start]
    sl = (first_slot + pos) % S
    n = len(value)
    # Maximal runs within each individual.
    brk = np.r_[True, (value[1:] != value[:-1]) | (user[1:] != user[:-1])]
    run_start = np.flatnonzero(brk)
    run_end = np.r_[run_start[1:], n]
    run_user = user[run_start]
    run_val = value[run_start]
    home = value == 1
    cells = []
    # Home to home inside home runs.
    hh = np.flatnonzero(home[:-1] & home[1:] & (user[:-1] == user[1:]))
    cells.append((2 * sl[hh] + 1) * W + 2 * ((sl[hh] + 1) % S) + 1)
    same_next = np.r_[run_user[1:] == run_user[:-1], False]
    k = np.flatnonzero(same_next)
    e = run_end[k] - 1
    frm = 2 * sl[e] + home[e]
    nxt_home = run_val[k + 1] == 1
    user_end = np.r_[np.flatnonzero(user[1:] != user[:-1]) + 1, n][np.searchsorted(
        np.r_[np.flatnonzero(user[1:] != user[:-1]) + 1, n], e, side="right")]
    r = run_end[k + 1] - run_start[k + 1]
    to_elsewhere = ~nxt_home & ~(e + 2 >= user_end)
    cells.append(frm[nxt_home] * W + 2 * ((sl[e][nxt_home] + 1) % S) + 1)
    cells.append(frm[to_elsewhere] * W + 2 * ((sl[e][to_elsewhere] + r[to_elsewhere]) % S))
    # A first run elsewhere: its first slot, then the rest of it as one stay.
    first_runs = np.flatnonzero(np.r_[True, run_user[1:] != run_user[:-1]])
    fr = first_runs[(run_val[first_runs] != 1) & (run_end[first_runs] - run_start[first_runs] > 1)]
    rest = run_end[fr] - run_start[fr] - 1
    e0 = run_start[fr]
    ue = np.r_[np.flatnonzero(user[1:] != user[:-1]) + 1, n][np.searchsorted(
        np.r_[np.flatnonzero(user[1:] != user[:-1]) + 1, n], e0, side="right")]
    ok = ~(e0 + 2 >= ue)
    cells.append((2 * sl[e0[ok]]) * W + 2 * ((sl[e0[ok]] + rest[ok]) % S))
    counts = np.bincount(np.concatenate(cells), minlength=W * W).astype(np.float64).reshape(W, W)
    sums = counts.sum(axis=1, keepdims=True)
    probs = np.where(sums > 0, counts / np.where(sums > 0, sums, 1), counts)
    return np.cumsum(probs, axis=1).ravel()


def numpy_generate(cdf, n_agents, length, seed):
    rng = np.random.default_rng(seed)
    rows = cdf.reshape(W, W)
    s = np.zeros(n_agents, np.int64)
    y = np.ones(n_agents, np.int64)
    t = np.zeros(n_agents, np.int64)
    changes = []
    while True:
        live = np.flatnonzero(t < length)
        if live.size == 0:
            break
        row = rows[2 * s[live] + y[live]]
        total = row[:, -1]
        target = total * rng.random(live.size)
        k = np.minimum((row < target[:, None]).sum(axis=1), W - 1)
        drawn = total > 0
        s2 = np.where(drawn, k // 2, (s[live] + 1) % S)
        y2 = np.where(drawn, k % 2, y[live])
        dist = np.where(s2 > s[live], s2 - s[live], s2 + S - s[live])
        changes.append((live, t[live], y2))
        s[live], y[live], t[live] = s2, y2, t[live] + dist
    return changes


def next_location_data():
    rng = np.random.default_rng(1)
    uid = rng.integers(0, USERS, ROWS)
    codes = (rng.zipf(1.6, ROWS) % 500).astype(np.uint32)
    order = np.argsort(uid, kind="stable").astype(np.uint64)
    ends = np.cumsum(np.bincount(uid, minlength=USERS)).astype(np.uint64)
    return uid, codes, order, ends


def pandas_next_location(uid, codes, order, ctx_user, ctx_last):
    seq_user = uid[order.astype(np.int64)]
    seq = codes[order.astype(np.int64)]
    same = seq_user[1:] == seq_user[:-1]
    df = pd.DataFrame({"u": seq_user[1:][same], "prev": seq[:-1][same], "next": seq[1:][same]})
    counts = df.groupby(["u", "prev", "next"]).size().rename("n").reset_index()
    counts["total"] = counts.groupby(["u", "prev"])["n"].transform("sum")
    counts = counts.sort_values(["u", "prev", "n", "next"], ascending=[True, True, False, True])
    top = counts[counts.groupby(["u", "prev"]).cumcount() < 3]
    q = pd.DataFrame({"u": ctx_user, "prev": ctx_last})
    out = q.merge(top, on=["u", "prev"], how="left")
    return out["next"].to_numpy(), (out["n"] / out["total"]).to_numpy()


def cases():
    uid, ts, loc = observations()
    arrow_args = (pa.array(uid), pa.array(ts), pa.array(loc), USERS)
    ours = core.markov_diary_fit_from_arrow(*arrow_args).to_numpy()
    np.testing.assert_allclose(ours, numpy_fit(uid, ts, loc), rtol=0, atol=1e-12)
    scale = f"{ROWS / 1e6:g}M rows/{USERS} individuals"
    yield (f"markov_diary_fit_from_arrow {scale}", lambda: core.markov_diary_fit_from_arrow(*arrow_args),
           {"numpy/pandas fit": lambda: numpy_fit(uid, ts, loc)})

    cdf = pa.array(ours)
    yield (f"markov_diary_batch_generate_arrow {AGENTS} agents x 30 days",
           lambda: core.markov_diary_batch_generate_arrow(cdf, 30 * S, 0, AGENTS, 7),
           {"numpy all-agents stepping": lambda: numpy_generate(ours, AGENTS, 30 * S, 7)})

    nuid, codes, order, ends = next_location_data()
    fit_args = (pa.array(codes), pa.array(order), pa.array(ends), 1, True)
    models = core.NextLocationModels(*fit_args)
    rng = np.random.default_rng(2)
    n_ctx = 1_000_000
    ctx_user = rng.integers(0, USERS, n_ctx)
    ctx_last = (rng.zipf(1.6, n_ctx) % 500).astype(np.uint32)
    # predict_batch takes one context per model: 1M contexts over the users, in rounds.
    rounds = max(1, n_ctx // USERS)
    ctx = [pa.array(ctx_last[r * USERS:(r + 1) * USERS]) for r in range(rounds)]
    starts = pa.array(np.arange(USERS, dtype=np.uint64))
    stops = pa.array(np.arange(1, USERS + 1, dtype=np.uint64))
    peer = {"pandas transition counts + merge": lambda: pandas_next_location(nuid, codes, order, ctx_user, ctx_last)}
    yield (f"NextLocationModels fit order 1 {ROWS / 1e6:g}M rows", lambda: core.NextLocationModels(*fit_args), peer)
    yield (f"NextLocationModels.predict_batch top 3, {rounds * USERS} contexts",
           lambda: [models.predict_batch(c, starts, stops, 3) for c in ctx], peer)

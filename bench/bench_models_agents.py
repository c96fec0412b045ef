"""Agent simulators: EPR and DITRAS with 10,000 agents over 10,000 locations
for one simulated month, GeoSim and STS-EPR with 2,000 agents on a random
geometric social graph.

The peer is the same EPR steps written with NumPy per agent (gravity rows
computed with NumPy and kept in a 2000-row LRU cache, draws from NumPy's
generator), compared on REF_AGENTS agents; the script form also gives its
agents per second, to set against ours at the full population.

Run as a script for agents per second, moves per second and peak memory of
each simulator (each in a fresh process):
    taskset -c 0,1 python3 bench/bench_models_agents.py
    python3 bench/bench_models_agents.py

TRAKELO_BENCH_AGENTS / TRAKELO_BENCH_LOCATIONS / TRAKELO_BENCH_REF_AGENTS scale it down."""

import collections
import json
import os
import subprocess
import sys
import time

import numpy as np

import trakelo._core as core

AGENTS = int(os.environ.get("TRAKELO_BENCH_AGENTS", 10_000))
LOCATIONS = int(os.environ.get("TRAKELO_BENCH_LOCATIONS", 10_000))
SOCIAL_AGENTS = AGENTS // 5
REF_AGENTS = int(os.environ.get("TRAKELO_BENCH_REF_AGENTS", 100))
MONTH = 30 * 86400
EPR = dict(rho=0.6, gamma=0.21, beta=0.8, tau=17.0, xmin=1.0)
R_KM = 6371.0088


def locations(n=LOCATIONS, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(40, 46, n), rng.uniform(5, 12, n), rng.pareto(1.5, n) + 1.0


def diaries(n_agents):
    # Home most hours; stays elsewhere of two to four hours now and then.
    S = 24
    counts = np.zeros((2 * S) * (2 * S))
    for s in range(S):
        home = 2 * s + 1
        counts[home * 2 * S + 2 * ((s + 1) % S) + 1] = 0.8
        for k in (2, 3, 4):
            counts[home * 2 * S + 2 * ((s + k) % S)] = 0.2 / 3
        counts[(2 * s) * 2 * S + 2 * ((s + 1) % S) + 1] = 1.0
    cdf = core.markov_diary_build_cdf(counts)
    ts, locs, starts, ends = core.markov_diary_batch_generate(cdf, 30 * 24, 0, n_agents, 5)
    return ts, locs, np.array(starts, dtype=np.int64), np.array(ends, dtype=np.int64)


def social_graph(n):
    s, b = core.model_social_graph_random_geometric(n, float(np.sqrt(10 / (np.pi * n))), 3)
    return np.array(s, dtype=np.int64), np.array(b, dtype=np.int64)


def run_epr(lat, lon, rel, n_agents=AGENTS):
    p = EPR
    return core.model_epr_simulate_agents(lat, lon, rel, p["rho"], p["gamma"], p["beta"], p["tau"], p["xmin"], 0,
                                          MONTH, "power_law", -2.0, 1.0, 1.0, n_agents, random_state=1)


def run_ditras(lat, lon, rel, d, n_agents=AGENTS):
    return core.model_ditras_simulate_agents(lat, lon, rel, *d, "power_law", -2.0, 1.0, 1.0, 0.6, 0.21, 0, MONTH,
                                             n_agents, master_seed=1)


def run_geosim(lat, lon, g, n_agents=SOCIAL_AGENTS):
    p = EPR
    return core.model_geosim_simulate_agents(lat, lon, *g, p["rho"], p["gamma"], 0.2, p["beta"], p["tau"],
                                             p["xmin"], 0, MONTH, 3600, 86400, n_agents, master_seed=1)


def run_sts_epr(lat, lon, rel, g, d, n_agents=SOCIAL_AGENTS):
    return core.model_sts_epr_simulate_agents(lat, lon, rel, np.array([]), *g, *d, 0.6, 0.21, 0.2, 0, MONTH, 3600,
                                              86400, n_agents, master_seed=1)


# ---- NumPy reference: the EPR steps per agent ---------------------------------


class NumpyEpr:
    def __init__(self, lat, lon, rel, capacity=2000):
        self.lat, self.lon = np.radians(lat), np.radians(lon)
        self.o, self.d = rel**1.0, rel**1.0
        self.rows = collections.OrderedDict()
        self.capacity = capacity
        self.hits = self.misses = 0

    def row(self, o):
        r = self.rows.get(o)
        if r is not None:
            self.rows.move_to_end(o)
            self.hits += 1
            return r
        self.misses += 1
        dlat, dlon = self.lat - self.lat[o], self.lon - self.lon[o]
        a = np.sin(dlat / 2) ** 2 + np.cos(self.lat[o]) * np.cos(self.lat) * np.sin(dlon / 2) ** 2
        dist = 2 * R_KM * np.arcsin(np.sqrt(a))
        with np.errstate(divide="ignore", invalid="ignore"):
            w = self.o[o] * (dist**-2.0 * self.d)
        w[~np.isfinite(w)] = 0.0
        w[o] = 0.0
        total = w.sum()
        r = np.cumsum(w / total if total > 0 else np.full(len(w), 1 / len(w)))
        self.rows[o] = r
        if len(self.rows) > self.capacity:
            self.rows.popitem(last=False)
        return r

    def agent(self, rng, i, rho, gamma, beta, tau, xmin, end):
        n = len(self.lat)
        cur = int(rng.integers(n))
        counts = np.zeros(n, dtype=np.int64)
        visited = [cur]
        counts[cur] = 1
        rows = [(i + 1, cur, 0)]
        clock = self.wait(rng, beta, tau, xmin)
        while clock < end:
            S = len(visited)
            if S == 1 or (S < n and rng.random() <= rho * S**-gamma):
                r = self.row(cur)
                cur = min(int(np.searchsorted(r, r[-1] * rng.random())), n - 1)
            else:
                v = np.array(visited)
                c = counts[v].astype(np.float64)
                c[v == cur] = 0
                cum = np.cumsum(c)
                if cum[-1] > 0:
                    cur = int(v[min(np.searchsorted(cum, cum[-1] * rng.random(), side="right"), len(v) - 1)])
            if counts[cur] == 0:
                visited.append(cur)
            counts[cur] += 1
            rows.append((i + 1, cur, clock))
            clock += self.wait(rng, beta, tau, xmin)
        return rows

    @staticmethod
    def wait(rng, beta, tau, xmin):
        while True:
            u1, u2 = rng.random(2)
            x = xmin - tau * np.log(1 - u1)
            if u2 < (x / xmin) ** -(1 + beta):
                return int(x * 3600)


def numpy_epr(lat, lon, rel, n_agents):
    sim = NumpyEpr(lat, lon, rel)
    rng = np.random.default_rng(1)
    rows = []
    for i in range(n_agents):
        rows.extend(sim.agent(rng, i, end=MONTH, **EPR))
    return rows, sim


def cases():
    lat, lon, rel = locations()
    d = diaries(AGENTS)
    g = social_graph(SOCIAL_AGENTS)
    yield f"model_epr_simulate_agents ({AGENTS} agents, {LOCATIONS} locations, 30 days)", \
        lambda: run_epr(lat, lon, rel), {}
    yield f"model_epr_simulate_agents ({REF_AGENTS} agents, {LOCATIONS} locations, 30 days)", \
        lambda: run_epr(lat, lon, rel, REF_AGENTS), {"numpy per agent": lambda: numpy_epr(lat, lon, rel, REF_AGENTS)}
    yield f"model_ditras_simulate_agents ({AGENTS} agents, {LOCATIONS} locations, 30 days)", \
        lambda: run_ditras(lat, lon, rel, d), {}
    yield f"model_geosim_simulate_agents ({SOCIAL_AGENTS} agents, 30 days)", lambda: run_geosim(lat, lon, g), {}
    yield f"model_sts_epr_simulate_agents ({SOCIAL_AGENTS} agents, 30 days)", \
        lambda: run_sts_epr(lat, lon, rel, g, d), {}


CHILD = """
import json, resource, sys, time
sys.path.insert(0, {here!r})
import bench_models_agents as b
lat, lon, rel = b.locations()
d = b.diaries(b.AGENTS)
g = b.social_graph(b.SOCIAL_AGENTS)
name = {name!r}
run = {{"epr": lambda: b.run_epr(lat, lon, rel), "ditras": lambda: b.run_ditras(lat, lon, rel, d),
        "geosim": lambda: b.run_geosim(lat, lon, g), "sts_epr": lambda: b.run_sts_epr(lat, lon, rel, g, d)}}[name]
agents = b.SOCIAL_AGENTS if name in ("geosim", "sts_epr") else b.AGENTS
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best, rows = float("inf"), 0
for _ in range(3):
    t0 = time.perf_counter()
    r = run()
    best = min(best, time.perf_counter() - t0)
    rows = len(r[0])
    del r
print(json.dumps(dict(seconds=best, agents=agents, moves=rows - agents,
                      peak_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, base_mb=base / 1024)))
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    cpus = len(os.sched_getaffinity(0))
    print(f"{cpus} CPUs")
    for name in ("epr", "ditras", "geosim", "sts_epr"):
        out = subprocess.run([sys.executable, "-c", CHILD.format(here=here, name=name)], capture_output=True,
                             text=True, check=True)
        f = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{name:<8} {f['seconds']:7.3f} s  {f['agents'] / f['seconds']:12,.0f} agents/s  "
              f"{f['moves'] / f['seconds']:14,.0f} moves/s  peak RSS {f['peak_mb']:7.0f} MB "
              f"(inputs {f['base_mb']:.0f} MB)")
    lat, lon, rel = locations()
    t0 = time.perf_counter()
    rows, sim = numpy_epr(lat, lon, rel, REF_AGENTS)
    t = time.perf_counter() - t0
    print(f"numpy EPR reference: {REF_AGENTS / t:12,.1f} agents/s  {(len(rows) - REF_AGENTS) / t:12,.0f} moves/s  "
          f"LRU row-cache hit rate {sim.hits / max(1, sim.hits + sim.misses):.1%} over {REF_AGENTS} agents")


if __name__ == "__main__":
    main()

"""privacy_assess_risk on 10,000 users with 50 visits each (favourite places
drawn from 3,000 spots of one city, visit hours as time keys), every attack,
knowledge lengths 1 to 3, against a plain-Python reference that prepares each
user's lookups once and scans every user for every instance, as the attack
rules read. The reference is timed on a sample of instances and scaled to the
instances of the targets that ours assesses, plus its one preparation; ours is timed on a sample of
targets for k = 2 and 3 (the case name says how many). Both take the same
H3 cells as location ids; one case adds our conversion of the points.

Run on two cores and on all of them: `taskset -c 0,1 python3 bench/bench_privacy.py`,
`python3 bench/bench_privacy.py` (prints the scaled ratios and the peak
memory), or through `bench/run.py privacy` (unscaled sample timings)."""

import math
import resource
import time
from collections import Counter
from itertools import combinations, islice

import numpy as np
import pyarrow as pa

USERS, VISITS, SPOTS = 10_000, 50, 3_000
ATTACKS = ["location", "sequence", "time", "unique_location", "frequency", "probability", "proportion", "home_work"]
TARGETS = {1: USERS, 2: 1_000, 3: 100}
REF_INSTANCES = 10


def dataset(seed=5):
    rng = np.random.default_rng(seed)
    spot_lat = 45.40 + rng.uniform(0, 0.2, SPOTS)
    spot_lng = 9.10 + rng.uniform(0, 0.2, SPOTS)
    popularity = 1.0 / np.arange(1, SPOTS + 1) ** 0.8
    popularity /= popularity.sum()
    rows = []
    for _ in range(USERS):
        fav = rng.choice(SPOTS, size=8, replace=False, p=popularity)
        weights = rng.dirichlet(np.ones(8))
        rows.append(fav[rng.choice(8, size=VISITS, p=weights)])
    spots = np.concatenate(rows)
    lat, lng = spot_lat[spots], spot_lng[spots]
    hours = rng.integers(0, 24, len(spots)).astype(np.uint32)
    ends = np.arange(1, USERS + 1, dtype=np.uint64) * VISITS
    return lat, lng, hours, ends


class Reference:
    """The attack rules in plain Python, candidates prepared once per call."""

    def __init__(self, cells, hours, attack, tolerance=0.1):
        self.attack, self.lo, self.hi = attack, 1 - tolerance, 1 + tolerance
        self.users = []
        for u in range(USERS):
            obs = [(int(c), u * VISITS + i, int(h)) for i, (c, h) in
                   enumerate(zip(cells[u * VISITS:(u + 1) * VISITS], hours[u * VISITS:(u + 1) * VISITS]))]
            if attack in ATTACKS[:3]:
                self.users.append(obs)
            else:
                counts = Counter(o[0] for o in obs)
                order = sorted(counts, key=lambda c: (-counts[c] if attack == "home_work" else counts[c], c))
                if attack == "home_work":
                    order = order[:2]
                total = sum(counts.values())
                self.users.append([(c, counts[c] / total if attack == "probability" else float(counts[c]))
                                   for c in order])
        if attack in ATTACKS[:3]:
            key = (lambda o: (o[0], o[2])) if attack == "time" else (lambda o: o[0])
            self.cands = [(u, Counter(key(o) for o in u)) for u in self.users]
        else:
            self.cands = [dict(u) for u in self.users]

    def instances(self, t, k):
        m = len(self.users[t])
        return combinations(range(m), m if self.attack == "home_work" else min(m, k))

    def matches(self, t, combo):
        a, inst = self.attack, [self.users[t][i] for i in combo]
        count = 0
        if a in ("location", "time"):
            need = Counter((o[0], o[2]) if a == "time" else o[0] for o in inst)
            for _, have in self.cands:
                count += all(have.get(c, 0) >= n for c, n in need.items())
        elif a == "sequence":
            seq = [o[0] for o in inst]
            for obs, _ in self.cands:
                j = 0
                for o in obs:
                    if j < len(seq) and o[0] == seq[j]:
                        j += 1
                count += j == len(seq)
        else:
            for cmap in self.cands:
                if any(c not in cmap for c, _ in inst):
                    continue
                if a in ("unique_location", "home_work"):
                    count += 1
                elif a in ("frequency", "probability"):
                    count += all(self.lo * cmap[c] <= v <= self.hi * cmap[c] for c, v in inst)
                else:
                    imax = max([0.0] + [v for _, v in inst])
                    cmax = max([0.0] + [cmap[c] for c, _ in inst])
                    count += imax > 0 and cmax > 0 and all(
                        self.lo * cmap[c] / cmax <= v / imax <= self.hi * cmap[c] / cmax for c, v in inst)
        return count


def instance_count(ref, targets, k):
    total = 0
    for t in targets:
        m = len(ref.users[t])
        total += 1 if ref.attack == "home_work" else math.comb(m, min(m, k))
    return total


def scaled_cases():
    import trakelo._core as core

    lat, lng, hours, ends = dataset()
    a_lat, a_lng, a_hours, a_ends = pa.array(lat), pa.array(lng), pa.array(hours), pa.array(ends)
    cells = core.latlng_to_h3_numpy(lat, lng, 12)
    a_cells = pa.array(cells)
    for attack in ATTACKS:
        t0 = time.perf_counter()
        ref = Reference(cells, hours, attack)
        prepare = time.perf_counter() - t0
        for k in (1, 2, 3):
            n_targets = USERS if attack == "home_work" else TARGETS[k]
            targets = pa.array(np.arange(n_targets, dtype=np.uint64))
            sample = list(islice(ref.instances(0, k), REF_INSTANCES))
            scale = instance_count(ref, range(n_targets), k) / len(sample)

            def ours(attack=attack, k=k, targets=targets):
                return core.privacy_assess_risk(a_lat, a_lng, a_ends, targets, attack, k, time_keys=a_hours,
                                                tolerance=0.1, location_ids=a_cells)

            def reference(ref=ref, sample=sample):
                for combo in sample:
                    ref.matches(0, combo)

            if attack == "location" and k == 1:
                # The same call computing the cells of the 500,000 points itself.
                yield (f"{attack} k={k}, {n_targets:,} targets, cells from coordinates",
                       lambda: core.privacy_assess_risk(a_lat, a_lng, a_ends, targets, "location", 1, h3_resolution=12),
                       {"reference sample": reference}, (scale, prepare))
            if attack in ("location", "frequency") and k == 2:
                # Every instance matched and reported (no early end at risk 1);
                # force rows need the cells computed from the points.
                few = pa.array(np.arange(100, dtype=np.uint64))
                yield (f"{attack} k={k}, 100 targets, force_instances",
                       lambda attack=attack, few=few: core.privacy_assess_risk(
                           a_lat, a_lng, a_ends, few, attack, 2, time_keys=a_hours, tolerance=0.1,
                           force_instances=True, h3_resolution=12),
                       {"reference sample": reference}, (instance_count(ref, range(100), k) / len(sample), prepare))
            yield (f"{attack} k={k}, {n_targets:,} targets (reference: {len(sample)} instances, x{scale:,.0f})",
                   ours, {"reference sample": reference}, (scale, prepare))


def cases():
    for name, ours, peers, _ in scaled_cases():
        yield name, ours, peers


def main():
    print(f"{'case':<75} {'ours':>10} {'reference (scaled)':>20} {'ratio':>10} {'peak RSS':>10}")
    for name, ours, peers, scale in scaled_cases():
        best = float("inf")
        for _ in range(2):
            t0 = time.perf_counter()
            ours()
            best = min(best, time.perf_counter() - t0)
        t0 = time.perf_counter()
        peers["reference sample"]()
        ref = (time.perf_counter() - t0) * scale[0] + scale[1]
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"{name:<75} {best * 1e3:8.1f}ms {ref:18.1f}s {ref / best:10.0f} {rss:8.0f}MB", flush=True)


if __name__ == "__main__":
    main()

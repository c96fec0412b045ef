"""Benchmark runner: every bench/bench_*.py module (or those named on the
command line) provides `cases()`, yielding (name, ours, peers) where `ours` is
a callable and `peers` a dict of name -> callable. Each case is timed side by
side in this process (best of a few runs) and printed with the ratio."""

import importlib.util
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).parent


def best_time(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def load(path):
    found = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def main(argv):
    wanted = set(argv[1:])
    for path in sorted(HERE.glob("bench_*.py")):
        family = path.stem[len("bench_"):]
        if wanted and family not in wanted:
            continue
        mod = load(path)
        print(f"== {family}")
        for name, ours, peers in mod.cases():
            t_ours = best_time(ours)
            line = f"{name:<60} ours {t_ours * 1e3:9.1f} ms"
            for peer, fn in peers.items():
                t = best_time(fn)
                line += f" | {peer} {t * 1e3:9.1f} ms (x{t / t_ours:5.2f})"
            print(line, flush=True)


if __name__ == "__main__":
    main(sys.argv)

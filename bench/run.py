"""Benchmark runner: every bench/bench_*.py module (or those named on the
command line) provides `cases()`, yielding (name, ours, peers) where `ours` is
a callable and `peers` a dict of name -> callable. Each case is timed side by
side in this process (best of a few runs) and printed with the ratio (the
peer's time over ours: above 1 means we are faster) and the peak memory each
call added to the process (its high-water mark over what it held before).

    bench/run.py [FAMILY ...] [-k TEXT] [--cores CPUS ...] [--repeat N]

-k keeps the cases whose name contains TEXT. --cores runs everything once per
CPU list, each in a fresh process pinned with taskset (`--cores 0 0,1`: one
core, then two; the pool follows the process affinity)."""

import argparse
import importlib.util
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).parent


def _status_bytes(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _release_free_memory():
    """Returns the allocator's free pages to the system, so that memory a call
    reuses counts in its peak."""
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def peak_extra_bytes(fn):
    """Bytes the process's peak resident size rose above its size before the
    call (None where /proc cannot reset the peak)."""
    _release_free_memory()
    before = _status_bytes("VmRSS:")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak to the current size
    except OSError:
        return None
    fn()
    peak = _status_bytes("VmHWM:")
    if before is None or peak is None:
        return None
    return max(0, peak - before)


def best_time(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def memory_text(fn):
    b = peak_extra_bytes(fn)
    return "" if b is None else f", peak +{b / 1e6:.0f} MB"


def load(path):
    found = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def run(families, keep, repeat):
    for path in sorted(HERE.glob("bench_*.py")):
        family = path.stem[len("bench_"):]
        if families and family not in families:
            continue
        mod = load(path)
        print(f"== {family}", flush=True)
        for name, ours, peers in mod.cases():
            if keep and keep not in name:
                continue
            t_ours = best_time(ours, repeat)
            line = f"{name:<60} ours {t_ours * 1e3:9.1f} ms{memory_text(ours)}"
            for peer, fn in peers.items():
                t = best_time(fn, repeat)
                line += f" | {peer} {t * 1e3:9.1f} ms (x{t / t_ours:5.2f}){memory_text(fn)}"
            print(line, flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("families", nargs="*")
    parser.add_argument("-k", dest="keep", default="")
    parser.add_argument("--cores", nargs="+", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv[1:])
    if args.cores:
        for cpus in args.cores:
            print(f"#### pinned to CPUs {cpus}", flush=True)
            cmd = ["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), *args.families,
                   "--repeat", str(args.repeat)]
            if args.keep:
                cmd += ["-k", args.keep]
            subprocess.run(cmd, check=True)
        return
    run(set(args.families), args.keep, args.repeat)


if __name__ == "__main__":
    main(sys.argv)

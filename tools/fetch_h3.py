#!/usr/bin/env python3
"""Obtain the source archive of the H3 library (PyPI's `h3` sdist, which carries
the C library with its CMake build under src/h3lib) into a cache directory.

usage: fetch_h3.py VERSION SHA256 CACHE_DIR

Prints the path of the verified archive. A cached archive with the right hash
is used without network; anything else is downloaded with pip and checked.
"""
import hashlib
import os
import subprocess
import sys
import tempfile


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def download(version, workdir):
    base = [sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary", ":all:",
            "--disable-pip-version-check", "-q", "-d", workdir, f"h3=={version}"]
    # Without build isolation pip reads the sdist's metadata with the installed
    # build backend; where that is missing, let pip fetch it.
    for extra in (["--no-build-isolation"], []):
        proc = subprocess.run(base + extra, capture_output=True, text=True)
        if proc.returncode == 0:
            return
        err = proc.stderr.strip()
    sys.exit(f"fetch_h3: pip could not download h3=={version}:\n{err}")


def main():
    version, expected, cache = sys.argv[1:4]
    name = f"h3-{version}.tar.gz"
    target = os.path.join(cache, name)
    if os.path.isfile(target) and sha256_of(target) == expected:
        print(target)
        return
    os.makedirs(cache, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        download(version, tmp)
        got = os.path.join(tmp, name)
        if not os.path.isfile(got):
            sys.exit(f"fetch_h3: pip did not produce {name}")
        digest = sha256_of(got)
        if digest != expected:
            sys.exit(f"fetch_h3: {name} has sha256 {digest}, expected {expected}")
        os.replace(got, target)  # atomic: parallel builds never see half a file
    print(target)


if __name__ == "__main__":
    main()

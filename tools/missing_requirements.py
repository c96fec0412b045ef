"""Print the requirements of a requirements file that are not installed.

Used by the Makefile so that `make test` and `make bench` ask pip only for
what is missing (and need no network when nothing is).
"""
import re
import sys
from importlib import metadata


def missing(path):
    for line in open(path, encoding="utf-8"):
        req = line.split("#", 1)[0].strip()
        if not req:
            continue
        name = re.split(r"[<>=!~\[; ]", req, maxsplit=1)[0]
        try:
            metadata.version(name)
        except metadata.PackageNotFoundError:
            yield req


if __name__ == "__main__":
    for req in missing(sys.argv[1]):
        print(req)

#!/usr/bin/env bash
# Build the extension into BUILD_DIR without pip and stage an importable package
# at BUILD_DIR/pkg (use: PYTHONPATH=BUILD_DIR/pkg python -m pytest ...).
# Extra arguments go to CMake, e.g. -DTRAKELO_SANITIZE=ON. PYTHON names the
# interpreter to build for (default: python3 on PATH).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: tools/devbuild.sh BUILD_DIR [cmake args...]}
shift
mkdir -p "$build"
build=$(cd "$build" && pwd)
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')" "$@" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/pkg"
mkdir -p "$build/pkg"
cp -r "$root/python/trakelo" "$build/pkg/"
cp "$build"/_core*.so "$build/pkg/trakelo/"

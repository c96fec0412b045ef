# Set-up, build, demo and tests. Every target installs what is missing first
# and is harmless to run again.
PYTHON ?= python3
# Environment settings rather than flags, so that older pips simply ignore them.
PIP := PIP_ROOT_USER_ACTION=ignore PIP_BREAK_SYSTEM_PACKAGES=1 $(PYTHON) -m pip
APT_PACKAGES := g++ libtbb-dev libabsl-dev ccache
PY_PACKAGES := numpy pyarrow pytest scikit-build-core cmake ninja

.PHONY: deps build demo test test-asan bench

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PYTHON) -c "import numpy, pyarrow, pytest, scikit_build_core, cmake, ninja" 2>/dev/null || \
	  $(PIP) install -q $(PY_PACKAGES)

build: deps
	$(PIP) install -q --no-build-isolation --no-deps .

demo: build
	$(PYTHON) examples/quickstart.py

test: build
	$(PYTHON) -m pytest -q

# The same suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	tools/devbuild.sh build-asan -DTRAKELO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONPATH=build-asan/pkg TRAKELO_SANITIZED=1 $(PYTHON) -m pytest -q -p no:cacheprovider

bench: build
	@$(PYTHON) -c "import pandas" 2>/dev/null || $(PIP) install -q pandas
	@$(PYTHON) -c "import polars" 2>/dev/null || $(PIP) install -q polars
	$(PYTHON) bench/run.py

# Two entry points: `make demo` and `make test`. Each one creates or updates
# the virtual environment in .venv, installs what is missing (Debian packages
# included), rebuilds the extension modules incrementally and runs.

PYTHON312 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) $(shell command -v python3.12 2>/dev/null))
VENV      := .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip --disable-pip-version-check
# graphviz: `dot`, which the tests run on the pictures of trees (Tree.toDot).
DEB_PACKAGES := libpugixml-dev graphviz

# Build tools live in the venv because the build runs without isolation,
# which keeps build/ and makes a one-file rebuild quick. Cython is held to
# the release range pyproject.toml names, for the reason given there.
BUILD_TOOLS := "scikit-build-core>=0.10" "nanobind>=2.0" "cython>=3.3.2,<3.4" ninja cmake

.PHONY: demo test stress bench fuzz asan build system-deps clean

# The demo needs only the runtime dependencies (loguru); the tests add the
# test extra: pytest and mypy, and torch with Ultralytics, whose NumPy and
# OpenCV serve the video reader too, for the real YOLO test.
demo: EXTRAS :=
test: EXTRAS := [test]
bench: EXTRAS := [bench]

demo: build
	$(PY) examples/demo.py

test: build
	$(PY) -m pytest $(PYTEST_ARGS)

# The long forms of the tests `make test` runs short: longer storms and
# loops, more repeats, the start methods a test does not depend on.
stress: EXTRAS := [test]
stress: build
	$(PY) -m pytest -m stress $(PYTEST_ARGS)

# One table of figures; see bench/README.md.
bench: build
	$(PY) bench/run.py $(BENCH_ARGS)

# The tree-builder fuzzer for longer than `make test` runs it, with a new
# seed each time; the document of a failing case is left in FUZZ_CASE.
FUZZ_SECONDS ?= 300
FUZZ_CASE    := build/fuzz-case.xml
fuzz: EXTRAS := [test]
fuzz: build
	$(PY) tests/fuzz/fuzz_tree_builder.py --seconds $(FUZZ_SECONDS) --case-file $(FUZZ_CASE) $(FUZZ_ARGS)

# The core tests and the fuzzer against a core built with AddressSanitizer
# and UBSan. The package is installed a second time into ASAN_SITE (its own
# CMake build in build/asan, incremental too) and put first on the path.
# Python's own allocator is bypassed so the sanitizer sees every object;
# leak checks are off because the interpreter keeps memory until exit.
# libstdc++ is preloaded with the runtime: the interpreter does not link it,
# and the sanitizer must find the real __cxa_throw when it starts.
ASAN_SITE := build/asan-site
LIBASAN    = $(shell $${CXX:-c++} -print-file-name=libasan.so) $(shell $${CXX:-c++} -print-file-name=libstdc++.so)
asan: EXTRAS := [test]
asan: build
	$(PIP) install --no-build-isolation --no-deps -q --upgrade --target $(ASAN_SITE) \
	  -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo -C cmake.define.NORVANE_SANITIZE=ON .
	PYTHONPATH=$(ASAN_SITE) LD_PRELOAD="$(LIBASAN)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PY) -m pytest -p no:faulthandler -s tests/core tests/fuzz $(PYTEST_ARGS)

# Dependencies come from pyproject.toml's own lists. The CMake build is kept
# in BUILD_DIR, which only make uses: pip's own builds (`pip wheel .`) run
# in a temporary directory, with the build tools of an isolated environment,
# and would otherwise leave a cache that makes the next `make` rebuild all.
BUILD_DIR := build/{wheel_tag}
build: $(VENV)/.deps
	$(PIP) install --no-build-isolation -q -C build-dir=$(BUILD_DIR) ".$(EXTRAS)"

$(PY):
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found (set PYTHON312=/path/to/python3.12)"; exit 1; }
	$(PYTHON312) -m venv $(VENV)

$(VENV)/.deps: pyproject.toml Makefile | $(PY) system-deps
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(BUILD_TOOLS)
	touch $@

# A package counts as there only when installed: dpkg -s also answers for
# one that was removed and left its configuration files behind.
system-deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q ' installed$$' || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

clean:
	rm -rf build $(VENV)

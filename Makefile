# Two entry points: `make demo` and `make test`. Each one creates or updates
# the virtual environment in .venv, installs what is missing (Debian packages
# included), rebuilds the extension modules incrementally and runs.

PYTHON312 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) $(shell command -v python3.12 2>/dev/null))
VENV      := .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip --disable-pip-version-check
DEB_PACKAGES := libpugixml-dev

# Build tools live in the venv because the build runs without isolation,
# which keeps build/ and makes a one-file rebuild quick.
BUILD_TOOLS := "scikit-build-core>=0.10" "nanobind>=2.0" "cython>=3.0" ninja cmake

.PHONY: demo test bench build system-deps clean

# The demo needs only the runtime dependencies; the tests add the test
# extra (pytest, and torch with Ultralytics for the real YOLO test).
demo: EXTRAS :=
test: EXTRAS := [test]
bench: EXTRAS := [bench]

demo: build
	$(PY) examples/demo.py

test: build
	$(PY) -m pytest $(PYTEST_ARGS)

# One table of figures; see bench/README.md.
bench: build
	$(PY) bench/run.py $(BENCH_ARGS)

# Dependencies come from pyproject.toml's own lists.
build: $(VENV)/.deps
	$(PIP) install --no-build-isolation -q ".$(EXTRAS)"

$(PY):
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found (set PYTHON312=/path/to/python3.12)"; exit 1; }
	$(PYTHON312) -m venv $(VENV)

$(VENV)/.deps: pyproject.toml Makefile | $(PY) system-deps
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(BUILD_TOOLS)
	touch $@

system-deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

clean:
	rm -rf build $(VENV)

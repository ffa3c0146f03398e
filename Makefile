# make test: set up everything on a fresh machine (CPython 3.12 virtual
# environments, pinned packages, Debian packages, the build) and run every test:
# the Python tests once under the pinned pandas 2 (.venv) and once more under
# pandas 3 (.venv-pandas3: the same pins but pandas', which
# requirements-pandas3.lock overrides). The module links neither pandas nor
# NumPy, so one build serves both.
# make demo: run the main job. Repeated runs reuse what is already installed.
# make format: rewrite the sources as the formatters want them.
# make sanitize: build the module, its toolkit's test extension and the native
# tests and benchmarks with AddressSanitizer and UndefinedBehaviorSanitizer
# (into build-sanitize/), run the native tests and benchmarks, then the
# module's pytest suite (SANITIZE_TESTS, all of tests/ by default) on that
# build. Not part of make test; make sanitize-build only builds it (CI does).
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV   := .venv
PY     := $(VENV)/bin/python
VENV3  := .venv-pandas3
PY3    := $(VENV3)/bin/python
BUILD  := build
STAMPS := .stamps
JOBS   ?= $(shell nproc)
DEB_PACKAGES := libgtest-dev libbenchmark-dev

# The module is specified for CPython 3.12: find that interpreter, never the
# first python3 on PATH.
PYTHON312 ?= $(shell for c in "$$PYTHON312" $$HOME/.pyenv/versions/3.12*/bin/python3.12 \
	/root/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12 \
	"$$(command -v python3.12 2>/dev/null)"; do \
	[ -n "$$c" ] && [ -x "$$c" ] && "$$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null \
	&& { echo "$$c"; break; }; done)

export PYTHONPATH := $(CURDIR)/$(BUILD):$(CURDIR)/standins
export PYTHONDONTWRITEBYTECODE := 1
export PIP_DISABLE_PIP_VERSION_CHECK := 1

.PHONY: test pytest pytest3 demo build venv deps bench bench3 clean format format-check sanitize \
	sanitize-build

# Sources under the formatters: C++ by clang-format with .clang-format, the
# Python of tests, benchmarks and demo by ruff (its formatter and its default
# lint rules).
CXX_SOURCES = $(shell find src tests bench -name '*.cpp' -o -name '*.hpp' -o -name '*.h')
PY_SOURCES  := tests bench demo

$(PY) $(PY3):
	@if [ -z "$(PYTHON312)" ]; then echo "CPython 3.12 not found: install it (for example with pyenv) or set PYTHON312=/path/to/python3.12" >&2; exit 1; fi
	@"$(PYTHON312)" -c 'import sys; sys.exit(sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12))' 2>/dev/null || \
		{ echo "PYTHON312=$(PYTHON312) is not CPython 3.12 ($$("$(PYTHON312)" -c 'import platform; print(platform.python_implementation(), platform.python_version())' 2>/dev/null || echo 'not runnable')): point it at a python3.12" >&2; exit 1; }
	$(PYTHON312) -m venv $(patsubst %/bin/python,%,$@)
	$@ -m pip install -q --upgrade pip

$(STAMPS)/deps: requirements.lock | $(PY)
	$(PY) -m pip install -q -r requirements.lock
	@mkdir -p $(STAMPS) && touch $@

# Every pin of requirements.lock but pandas', then the pandas 3 pin.
$(STAMPS)/deps-pandas3: requirements.lock requirements-pandas3.lock | $(PY3)
	$(PY3) -m pip install -q -r <(grep -v '^pandas==' requirements.lock) -r requirements-pandas3.lock
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/debian:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		echo "installing Debian packages:$$missing"; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@mkdir -p $(STAMPS) && touch $@

venv deps: $(STAMPS)/deps $(STAMPS)/deps-pandas3

$(BUILD)/CMakeCache.txt: CMakeLists.txt $(STAMPS)/deps $(STAMPS)/debian
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPython3_EXECUTABLE=$(CURDIR)/$(PY) -DTAVIK_WERROR=ON -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja

build: $(BUILD)/CMakeCache.txt
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

format: $(STAMPS)/deps
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff check --fix --exit-zero -q $(PY_SOURCES)
	$(VENV)/bin/ruff format -q $(PY_SOURCES)
	$(VENV)/bin/ruff check -q $(PY_SOURCES)

format-check: $(STAMPS)/deps
	@$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES) || \
		{ echo "C++ sources are not formatted: run make format" >&2; exit 1; }
	@$(VENV)/bin/ruff format --check -q $(PY_SOURCES) || \
		{ echo "Python sources are not formatted: run make format" >&2; exit 1; }
	@$(VENV)/bin/ruff check -q $(PY_SOURCES)

test: format-check build $(STAMPS)/deps-pandas3
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure --no-tests=ignore
	$(PY) -m pytest -q
	$(PY3) -m pytest -q

# make pytest TESTS='tests/usa -k tencent': only the Python tests named, under
# the pinned pandas 2; make pytest3 runs them under pandas 3.
pytest: build
	$(PY) -m pytest -q $(TESTS)

pytest3: build $(STAMPS)/deps-pandas3
	$(PY3) -m pytest -q $(TESTS)

demo: build
	$(PY) demo/run.py

# make bench3: the same benchmarks under pandas 3, each against lean code on
# that pandas.
bench: BENCH_PY = $(PY)
bench3: BENCH_PY = $(PY3)
bench3: $(STAMPS)/deps-pandas3
bench bench3: build
	$(BENCH_PY) bench/run.py $(ARGS)
	$(BENCH_PY) bench/tdx_bench.py
	$(BENCH_PY) bench/reversion_bench.py
	$(BENCH_PY) bench/tdx_daily_bench.py
	$(BENCH_PY) bench/klines_bench.py
	$(BENCH_PY) bench/market_paths_bench.py
	$(BENCH_PY) bench/market_paths_bench.py --index
	$(BENCH_PY) bench/indicators_bench.py
	$(BENCH_PY) bench/write_bench.py

# Every finding stops the program, so a clean run is one that exits 0. The
# benchmarks run each case briefly: the point is to execute them, not to time.
SANITIZE_BUILD   := build-sanitize
SANITIZE_TESTS   ?= tests
SANITIZE_REPORTS := $(CURDIR)/$(SANITIZE_BUILD)/reports
# CPython is not built with the sanitizers: their runtimes (those the module
# is linked with) are preloaded into it, the address sanitizer's first, and
# into every process the tests start. Python objects are allocated with
# malloc, so that the address sanitizer watches them too. Its leak check is
# off: CPython keeps much of what it allocates until the process ends, on
# purpose. AddressSanitizer's reports go to files, so that one in a
# subprocess whose exit status a test does not look at still fails the run;
# UndefinedBehaviorSanitizer's runtime writes to standard error whatever its
# log_path says, and ends the process with status 1.
SANITIZE_PYTEST = \
	LD_PRELOAD="$$(ldd $(SANITIZE_BUILD)/tavik/markets*.so | awk '/libasan|libubsan/ {print $$3}' | tr '\n' ' ')" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:log_path=$(SANITIZE_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SANITIZE_REPORTS)/ubsan \
	PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SANITIZE_BUILD):$(CURDIR)/standins \
	$(PY) -m pytest -q $(SANITIZE_TESTS)

# The sanitizers' build alone: CI runs it after make test, since it compiles
# at another optimisation level and without link-time optimisation, where
# GCC warns of things that make test's build does not show.
sanitize-build: $(STAMPS)/deps $(STAMPS)/debian
	$(VENV)/bin/cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPython3_EXECUTABLE=$(CURDIR)/$(PY) -DTAVIK_WERROR=ON -DTAVIK_SANITIZE=ON \
		-DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja
	$(VENV)/bin/cmake --build $(SANITIZE_BUILD) -j $(JOBS)

sanitize: sanitize-build
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(SANITIZE_BUILD)/native_tests
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(SANITIZE_BUILD)/native_bench --benchmark_min_time=0.01
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	status=0; $(SANITIZE_PYTEST) || status=$$?; \
	if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then cat $(SANITIZE_REPORTS)/*; \
		echo "the sanitizers reported the findings above" >&2; status=1; fi; \
	exit $$status

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(STAMPS)

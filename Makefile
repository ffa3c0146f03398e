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

# Every path goes to the shell as one word, whatever it holds: $(call q,path)
# quotes it for the shell.
q = '$(subst ','\'',$(1))'

# The checkout may lie anywhere, a path with spaces included; but a few
# characters of its path no tool of the build can take. Make stops on them
# before any step, whatever the target (make clean aside, which removes only
# its own folders by their names within the checkout).
PATH_FAULT := $(shell d=$$(pwd -P; echo .); d=$${d%?.}; case "$$d" in \
	(*[[:cntrl:]]*) echo 'a control character (a tab, a line break), which no tool here takes in a path';; \
	(*:*) echo 'a ":", which separates the entries of PYTHONPATH, where the build and the stand-ins go';; \
	(*\;*) echo 'a ";", which separates the items of a CMake list';; \
	(*[\\\"]*) echo 'a "\" or a double quote, which CMake reads as escapes and quotes';; \
	(*[\$$\`]*) echo 'a "$$" or a backquote, which the shell expands where pip'"'"'s launchers in .venv/bin name their interpreter';; \
	(*\|*) echo 'a "|", which ends a path in the build files of ninja, the build tool here';; \
	(*[][]*) echo 'a "[" or "]", which make CMake'"'"'s check of the compiler lose the system'"'"'s library folders';; \
	(*[?]*) echo 'a "?", which CMake leaves unquoted in the commands it writes, where the shell takes it for a pattern';; \
	esac)
ifneq ($(PATH_FAULT),)
ifneq ($(filter-out clean,$(or $(MAKECMDGOALS),$(.DEFAULT_GOAL))),)
$(error The checkout's path $(CURDIR) holds $(PATH_FAULT): clone or move the checkout to a path without it)
endif
endif

VENV   := .venv
PY     := $(VENV)/bin/python
VENV3  := .venv-pandas3
PY3    := $(VENV3)/bin/python
BUILD  := build
SANITIZE_BUILD := build-sanitize
STAMPS := .stamps
JOBS   ?= $(shell nproc)
DEB_PACKAGES := libgtest-dev libbenchmark-dev

# The module is specified for CPython 3.12: find that interpreter, never the
# first python3 on PATH, unless PYTHON312 names one (set but empty, in the
# environment or on the command line, it counts as not set).
ifeq ($(strip $(PYTHON312)),)
override PYTHON312 = $(shell for c in "$$HOME"/.pyenv/versions/3.12*/bin/python3.12 \
	/root/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12 \
	"$$(command -v python3.12 2>/dev/null)"; do \
	[ -n "$$c" ] && [ -x "$$c" ] && "$$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null \
	&& { echo "$$c"; break; }; done)
endif

# Handed to the processes of the recipes as they stand, never through a shell.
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

# What set-up made runs only at the path it was made at: pip's launchers in a
# virtual environment's bin/ name its interpreter by that path, and CMake
# refuses a build folder whose cache names another. Those whose recorded
# folder (a virtual environment's pyvenv.cfg, a build folder's CMakeCache.txt)
# is not the folder itself, whatever the links on the way, were made before
# the checkout was moved or copied here; they are made again: a virtual
# environment with its packages, a build folder by a fresh configure.
MOVED := $(shell for v in $(VENV) $(VENV3); do \
	made=$$(sed -n 's/^command = .* -m venv \(--[a-z-]* \)*//p' "$$v/pyvenv.cfg" 2>/dev/null); \
	[ -z "$$made" ] || [ "$$made" -ef "$$v" ] || echo "$$v"; done; \
	for b in $(BUILD) $(SANITIZE_BUILD); do \
	made=$$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$$b/CMakeCache.txt" 2>/dev/null); \
	[ -z "$$made" ] || [ "$$made" -ef "$$b" ] || echo "$$b"; done)
made_elsewhere = $(filter $(1),$(MOVED))
$(if $(call made_elsewhere,$(VENV)),$(PY) $(STAMPS)/deps): FORCE
$(if $(call made_elsewhere,$(VENV3)),$(PY3) $(STAMPS)/deps-pandas3): FORCE
$(if $(call made_elsewhere,$(BUILD)),$(BUILD)/CMakeCache.txt): FORCE
FORCE:

$(PY) $(PY3):
	@if [ -z $(call q,$(PYTHON312)) ]; then echo "CPython 3.12 not found: install it (for example with pyenv) or set PYTHON312=/path/to/python3.12" >&2; exit 1; fi
	@$(call q,$(PYTHON312)) -c 'import sys; sys.exit(sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12))' 2>/dev/null || \
		{ echo "PYTHON312="$(call q,$(PYTHON312))" is not CPython 3.12 ($$($(call q,$(PYTHON312)) -c 'import platform; print(platform.python_implementation(), platform.python_version())' 2>/dev/null || echo 'not runnable')): point it at a python3.12" >&2; exit 1; }
	$(if $(call made_elsewhere,$(patsubst %/bin/python,%,$@)),@echo "$(patsubst %/bin/python,%,$@) was made at another path (before the checkout was moved or copied here): making it again here")
	$(call q,$(PYTHON312)) -m venv --clear $(call q,$(patsubst %/bin/python,%,$@))
	$(call q,$@) -m pip install -q --upgrade pip

$(STAMPS)/deps: requirements.lock | $(PY)
	$(call q,$(PY)) -m pip install -q -r requirements.lock
	@mkdir -p $(call q,$(STAMPS)) && touch $(call q,$@)

# Every pin of requirements.lock but pandas', then the pandas 3 pin.
$(STAMPS)/deps-pandas3: requirements.lock requirements-pandas3.lock | $(PY3)
	$(call q,$(PY3)) -m pip install -q -r <(grep -v '^pandas==' requirements.lock) -r requirements-pandas3.lock
	@mkdir -p $(call q,$(STAMPS)) && touch $(call q,$@)

$(STAMPS)/debian:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		echo "installing Debian packages:$$missing"; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@mkdir -p $(call q,$(STAMPS)) && touch $(call q,$@)

venv deps: $(STAMPS)/deps $(STAMPS)/deps-pandas3

# CMake takes the interpreter and ninja by their absolute paths (it runs them
# from the build folder): each goes to it as one argument.
CMAKE_CONFIGURE = $(call q,$(VENV)/bin/cmake) -S . -G Ninja -DTAVIK_WERROR=ON \
	-DPython3_EXECUTABLE=$(call q,$(CURDIR)/$(PY)) \
	-DCMAKE_MAKE_PROGRAM=$(call q,$(CURDIR)/$(VENV)/bin/ninja)

$(BUILD)/CMakeCache.txt: CMakeLists.txt $(STAMPS)/deps $(STAMPS)/debian
	$(CMAKE_CONFIGURE) -B $(call q,$(BUILD)) -DCMAKE_BUILD_TYPE=Release $(if $(call made_elsewhere,$(BUILD)),--fresh)

build: $(BUILD)/CMakeCache.txt
	$(call q,$(VENV)/bin/cmake) --build $(call q,$(BUILD)) -j $(JOBS)

format: $(STAMPS)/deps
	$(call q,$(VENV)/bin/clang-format) -i $(CXX_SOURCES)
	$(call q,$(VENV)/bin/ruff) check --fix --exit-zero -q $(PY_SOURCES)
	$(call q,$(VENV)/bin/ruff) format -q $(PY_SOURCES)
	$(call q,$(VENV)/bin/ruff) check -q $(PY_SOURCES)

# A formatter that cannot run says so, rather than that the sources are not
# formatted.
format-check: $(STAMPS)/deps
	@for tool in clang-format ruff; do \
		out=$$($(call q,$(VENV))/bin/$$tool --version 2>&1) || \
		{ printf '%s\n' "$$out" "$(VENV)/bin/$$tool cannot run: remove $(VENV) and run make test again to make it anew" >&2; exit 1; }; \
	done
	@$(call q,$(VENV)/bin/clang-format) --dry-run --Werror $(CXX_SOURCES) || \
		{ echo "C++ sources are not formatted: run make format" >&2; exit 1; }
	@$(call q,$(VENV)/bin/ruff) format --check -q $(PY_SOURCES) || \
		{ echo "Python sources are not formatted: run make format" >&2; exit 1; }
	@$(call q,$(VENV)/bin/ruff) check -q $(PY_SOURCES)

# The benchmark scripts: bench/run.py and every bench/*_bench.py (the other
# modules of bench/ are their libraries), market_paths_bench.py a second time
# over the index paths.
BENCH_RUNS = bench/run.py $(sort $(wildcard bench/*_bench.py)) 'bench/market_paths_bench.py --index'

# After the tests, every benchmark under each pandas with --smoke: its
# smallest size, with its check that both sides give the same result, untimed;
# its figures, which mean nothing there, are not shown. As the tests do, they
# run with home, data and center directories of their own (the TDX client
# library writes its settings under the home directory when imported).
test: format-check build $(STAMPS)/deps-pandas3
	$(call q,$(VENV)/bin/ctest) --test-dir $(call q,$(BUILD)) --output-on-failure --no-tests=ignore
	$(call q,$(PY)) -m pytest -q
	$(call q,$(PY3)) -m pytest -q
	@set -e; scratch=$$(mktemp -d); trap 'rm -rf -- "$$scratch"' EXIT; \
	mkdir -p -- "$$scratch/home" "$$scratch/data" "$$scratch/center"; \
	for py in $(call q,$(PY)) $(call q,$(PY3)); do for run in $(BENCH_RUNS); do \
		echo "$$py $$run --smoke"; \
		HOME="$$scratch/home" XDG_CONFIG_HOME="$$scratch/home/.config" \
		XDG_CACHE_HOME="$$scratch/home/.cache" XDG_DATA_HOME="$$scratch/home/.local/share" \
		TAVIK_DATA_DIR="$$scratch/data" TAVIK_CENTER="$$scratch/center" \
		"$$py" $$run --smoke >/dev/null; done; done

# make pytest TESTS='tests/usa -k tencent': only the Python tests named, under
# the pinned pandas 2; make pytest3 runs them under pandas 3.
pytest: build
	$(call q,$(PY)) -m pytest -q $(TESTS)

pytest3: build $(STAMPS)/deps-pandas3
	$(call q,$(PY3)) -m pytest -q $(TESTS)

demo: build
	$(call q,$(PY)) demo/run.py

# make bench3: the same benchmarks under pandas 3, each against lean code on
# that pandas.
bench: BENCH_PY = $(PY)
bench3: BENCH_PY = $(PY3)
bench3: $(STAMPS)/deps-pandas3
bench bench3: build
	$(call q,$(BENCH_PY)) bench/run.py $(ARGS)
	@set -e; for run in $(filter-out bench/run.py,$(BENCH_RUNS)); do \
		echo "$(BENCH_PY) $$run"; $(call q,$(BENCH_PY)) $$run; done

# Every finding stops the program, so a clean run is one that exits 0. The
# benchmarks run each case briefly: the point is to execute them, not to time.
SANITIZE_TESTS   ?= tests
SANITIZE_REPORTS := $(SANITIZE_BUILD)/reports
# CPython is not built with the sanitizers: their runtimes (those the module
# is linked with) are preloaded into it, the address sanitizer's first, and
# into every process the tests start. Python objects are allocated with
# malloc, so that the address sanitizer watches them too. Its leak check is
# off: CPython keeps much of what it allocates until the process ends, on
# purpose. AddressSanitizer's reports go to files, so that one in a
# subprocess whose exit status a test does not look at still fails the run;
# their path is absolute (the tests' processes run in folders of their own),
# in double quotes for the sanitizers' option parser, which splits options at
# spaces and colons. UndefinedBehaviorSanitizer's runtime writes to standard
# error whatever its log_path says, and ends the process with status 1.
SANITIZE_PYTEST = \
	LD_PRELOAD="$$(ldd $(call q,$(SANITIZE_BUILD))/tavik/markets*.so | awk '/libasan|libubsan/ {print $$3}' | tr '\n' ' ')" \
	ASAN_OPTIONS=$(call q,detect_leaks=0:halt_on_error=1:log_path="$(CURDIR)/$(SANITIZE_REPORTS)/asan") \
	UBSAN_OPTIONS=$(call q,print_stacktrace=1:halt_on_error=1:log_path="$(CURDIR)/$(SANITIZE_REPORTS)/ubsan") \
	PYTHONMALLOC=malloc PYTHONPATH=$(call q,$(CURDIR)/$(SANITIZE_BUILD):$(CURDIR)/standins) \
	$(call q,$(PY)) -m pytest -q $(SANITIZE_TESTS)

# The sanitizers' build alone: CI runs it after make test, since it compiles
# at another optimisation level and without link-time optimisation, where
# GCC warns of things that make test's build does not show.
sanitize-build: $(STAMPS)/deps $(STAMPS)/debian
	$(CMAKE_CONFIGURE) -B $(call q,$(SANITIZE_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTAVIK_SANITIZE=ON $(if $(call made_elsewhere,$(SANITIZE_BUILD)),--fresh)
	$(call q,$(VENV)/bin/cmake) --build $(call q,$(SANITIZE_BUILD)) -j $(JOBS)

sanitize: sanitize-build
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(call q,$(SANITIZE_BUILD)/native_tests)
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		$(call q,$(SANITIZE_BUILD)/native_bench) --benchmark_min_time=0.01
	rm -rf -- $(call q,$(SANITIZE_REPORTS)) && mkdir -p -- $(call q,$(SANITIZE_REPORTS))
	status=0; $(SANITIZE_PYTEST) || status=$$?; \
	if [ -n "$$(ls -A -- $(call q,$(SANITIZE_REPORTS)))" ]; then cat -- $(call q,$(SANITIZE_REPORTS))/*; \
		echo "the sanitizers reported the findings above" >&2; status=1; fi; \
	exit $$status

# Only the build's own folders, by their names within the checkout.
clean:
	rm -rf -- $(call q,$(BUILD)) $(call q,$(SANITIZE_BUILD)) $(call q,$(STAMPS))

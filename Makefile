# make demo   installs what is missing, builds, runs the example on the memory location
# make test   installs, builds, starts throwaway servers, runs the C++ and Python suites
# make test-embedding   text embedding with a real model on the three locations (opt-in)
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/velquin-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export VELQUIN_SERVICES_DIR ?= /tmp/velquin-services
SERVICES_DIR := $(VELQUIN_SERVICES_DIR)
# A loopback telemetry endpoint of another port lets two suites run side by side.
TELEMETRY_ENDPOINT ?=
ifneq ($(TELEMETRY_ENDPOINT),)
export VELQUIN_TELEMETRY_ENDPOINT := $(TELEMETRY_ENDPOINT)
endif
PYTEST ?= -q
# Seconds each fuzz target runs in `make fuzz`; `make test` gives each 30.
FUZZ_SECONDS ?= 60

.PHONY: setup build demo test test-embedding test-cpp test-python test-sanitizers test-fuzz fuzz services-start services-stop bench bench-compare clean

setup:
	@bash scripts/setup.sh

# One build tree serves the module (installed into the venv by pip) and the
# C++ tests.
build: setup
	@$(PY) -m pip install -q --no-build-isolation \
	  -C build-dir=$(BUILD) \
	  -C cmake.define.VELQUIN_BUILD_TESTS=ON \
	  $(if $(TELEMETRY_ENDPOINT),-C cmake.define.VELQUIN_TELEMETRY_ENDPOINT=$(TELEMETRY_ENDPOINT)) \
	  -C build.targets=all \
	  -C build.verbose=false \
	  -C cmake.args=-DCMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) .

demo: build
	@if [ -f examples/demo.py ]; then $(PY) examples/demo.py; \
	  else $(PY) -c 'import velquindb_tolvet; print("velquindb_tolvet imported:", velquindb_tolvet.__doc__)'; fi

services-start:
	@bash scripts/services.sh start

services-stop:
	@bash scripts/services.sh stop

test-cpp:
	@. $(SERVICES_DIR)/env && ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	@. $(SERVICES_DIR)/env && cd tests/python && ../../$(PY) -m pytest $(PYTEST)

# The many-holder consistency test over consecutive seeds (it also runs once in
# test-python): make test-consistency SEEDS=20 [SEED=<first>]
SEEDS ?= 1
.PHONY: test-consistency
test-consistency:
	@. $(SERVICES_DIR)/env && cd tests/python && VELQUIN_CONSISTENCY_SEEDS=$(SEEDS) \
	  $(if $(SEED),VELQUIN_CONSISTENCY_SEED=$(SEED)) ../../$(PY) -m pytest $(PYTEST) test_consistency.py

# Sanitizer builds of the suites that need them, without Python.
test-sanitizers: setup
	@. $(SERVICES_DIR)/env && bash scripts/sanitizers.sh

# The fuzz targets (clang, libFuzzer with ASan and UBSan) in build-fuzz: each
# runs FUZZ_SECONDS from its seeds, four at a time.
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz.sh

# The short fuzz step of the whole suite.
test-fuzz: setup
	@FUZZ_SECONDS=30 JOBS=$(JOBS) bash scripts/fuzz.sh

test: build
	@bash scripts/services.sh start
	@status=0; \
	  $(MAKE) --no-print-directory test-cpp || status=1; \
	  $(MAKE) --no-print-directory test-python || status=1; \
	  $(MAKE) --no-print-directory test-sanitizers || status=1; \
	  $(MAKE) --no-print-directory test-fuzz || status=1; \
	  bash scripts/services.sh stop; \
	  exit $$status

# Text embedding with sentence-transformers/all-MiniLM-L6-v2, loaded by name
# from the Hugging Face hub (the HF_HUB_* variables of the caller pass
# through), on the memory, PostgreSQL and Redis locations. Not part of `make
# test`: the module's `embeddings` extra brings torch, several GB, so it goes
# into a virtual environment of its own, with the module built as usual.
EMBEDDING_VENV := .venv-embedding
EMBEDDING_PY := $(EMBEDDING_VENV)/bin/python
test-embedding: setup
	@[ -x $(EMBEDDING_PY) ] || $(PY) -m venv $(EMBEDDING_VENV)
	@$(EMBEDDING_PY) -c 'import numpy, pybind11, scikit_build_core, pytest' 2>/dev/null || \
	  $(EMBEDDING_PY) -m pip install -q -r requirements-dev.txt
	@$(EMBEDDING_PY) -m pip install -q --no-build-isolation \
	  -C build-dir=$(BUILD)-embedding \
	  $(if $(TELEMETRY_ENDPOINT),-C cmake.define.VELQUIN_TELEMETRY_ENDPOINT=$(TELEMETRY_ENDPOINT)) \
	  -C build.verbose=false \
	  -C cmake.args=-DCMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) '.[embeddings]'
	@bash scripts/services.sh start
	@status=0; start=$$(date +%s); \
	  ( . $(SERVICES_DIR)/env && cd tests/python && \
	    ../../$(EMBEDDING_PY) -m pytest $(PYTEST) embedding_model_check.py ) || status=1; \
	  echo "test-embedding: $$(( $$(date +%s) - start )) s"; \
	  bash scripts/services.sh stop; \
	  exit $$status

bench: setup
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_BENCH=ON \
	  -DVELQUIN_BUILD_TESTS=OFF -DVELQUIN_BUILD_PYTHON=OFF >/dev/null && ninja -C build-bench

# The module beside faiss and pgvector on the same data and pinned cores;
# starts and stops its own servers. BENCH_ARGS, e.g. --smoke or --cores 8-11.
bench-compare: build bench
	@$(PY) -m pip install -q -r bench/requirements.txt
	@$(PY) bench/index/bench_compare.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) build-* dist *.egg-info

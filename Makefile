# Thin front for the CMake build. `make run` and `make test` set up everything.
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX   ?= /usr/local
BUILD    := build
TESTDIR  := build-test
BENCHDIR := build-bench
FUZZDIR  := build-fuzz

.PHONY: all build bootstrap test run bench install stress fuzz clean

all: build

bootstrap:
	@sh tools/bootstrap.sh

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: bootstrap
	@cmake -S . -B $(TESTDIR) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_TESTS=ON >/dev/null
	@cmake --build $(TESTDIR) -j $(JOBS)
	@cd $(TESTDIR) && ctest -j $(JOBS) --output-on-failure -LE stress

stress: bootstrap
	@cmake -S . -B $(TESTDIR) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_TESTS=ON >/dev/null
	@cmake --build $(TESTDIR) -j $(JOBS)
	@cd $(TESTDIR) && ORVANE_STRESS=1 ctest -j $(JOBS) --output-on-failure

run: bootstrap build
	@if [ ! -f cards/ORVANE.DDL ]; then $(BUILD)/cardset init cards --demo || exit 1; fi; \
	cd cards && ../$(BUILD)/orvane

bench: bootstrap
	@cmake -S . -B $(BENCHDIR) -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
	@cmake --build $(BENCHDIR) -j $(JOBS)
	@sh bench/run_bench.sh $(BENCHDIR)

fuzz: bootstrap
	@ORVANE_BOOTSTRAP_EXTRA=clang sh tools/bootstrap.sh
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZDIR) -DCMAKE_BUILD_TYPE=Debug -DORVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZDIR) -j $(JOBS)
	@sh tests/fuzz/run_fuzz.sh $(FUZZDIR)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(TESTDIR) $(BENCHDIR) $(FUZZDIR)

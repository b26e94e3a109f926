# Thin front for the CMake build. `make run` and `make test` set up everything.
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX   ?= /usr/local
BUILD    := build
TESTDIR  := build-test
BENCHDIR := build-bench
FUZZDIR  := build-fuzz

# What install puts under $(DESTDIR)$(PREFIX), for uninstall; the install
# test checks that the two agree.
INSTALLED := bin/orvane bin/peltro bin/cardset \
             share/man/man1/orvane.1 share/man/man1/peltro.1 share/man/man1/cardset.1 \
             share/bash-completion/completions/cardset

.PHONY: all build bootstrap test format-check run bench install uninstall stress fuzz clean

all: build

bootstrap:
	@sh tools/bootstrap.sh

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: bootstrap format-check
	@cmake -S . -B $(TESTDIR) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_TESTS=ON -DORVANE_WERROR=ON >/dev/null
	@cmake --build $(TESTDIR) -j $(JOBS)
	@cd $(TESTDIR) && ctest -j $(JOBS) --output-on-failure -LE stress

# Every C++ source as .clang-format lays it out; lists the files that differ.
SOURCES = $(shell find isam screen forms cardfile extract cardset tests bench -name '*.cpp' -o -name '*.h')
format-check: bootstrap
	@clang-format --dry-run -Werror $(SOURCES)

# The soaks' copies labelled stress set ORVANE_STRESS=1 themselves; beside
# them every other test runs as in `make test`, so no soak runs twice. The
# network-share test needs a GlusterFS server and client of its own.
stress: bootstrap
	@ORVANE_BOOTSTRAP_EXTRA="glusterfs-server glusterfs-client sshfs openssh-server bindfs" sh tools/bootstrap.sh
	@cmake -S . -B $(TESTDIR) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_TESTS=ON >/dev/null
	@cmake --build $(TESTDIR) -j $(JOBS)
	@cd $(TESTDIR) && ctest -j $(JOBS) --output-on-failure

run: bootstrap build
	@if [ ! -f cards/ORVANE.DDL ]; then $(BUILD)/cardset init cards --demo || exit 1; fi; \
	cd cards && ../$(BUILD)/orvane

# The whole-set rows run on a GlusterFS share of their own too, where the
# bench runs as root.
bench: bootstrap
	@ORVANE_BOOTSTRAP_EXTRA="glusterfs-server glusterfs-client" sh tools/bootstrap.sh
	@cmake -S . -B $(BENCHDIR) -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
	@cmake --build $(BENCHDIR) -j $(JOBS)
	@sh bench/run_bench.sh $(BENCHDIR)

fuzz: bootstrap
	@ORVANE_BOOTSTRAP_EXTRA=clang sh tools/bootstrap.sh
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZDIR) -DCMAKE_BUILD_TYPE=Debug -DORVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZDIR) -j $(JOBS)
	@sh tests/fuzz/run_fuzz.sh $(FUZZDIR)

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@for f in $(INSTALLED); do rm -fv "$(DESTDIR)$(PREFIX)/$$f"; done

clean:
	rm -rf $(BUILD) $(TESTDIR) $(BENCHDIR) $(FUZZDIR)

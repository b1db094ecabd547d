# Kova for Linux. `make demo` runs a real connection through the lab gateway; `make test` runs every test.
JOBS      ?= $(shell nproc)
BUILD     ?= build
SANBUILD  ?= build-san
FUZZBUILD ?= build-fuzz
GEN        = -G Ninja
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test test-normal test-san fuzz fuzz-smoke run demo bench clean

all: build

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Lab runs (namespaces, charon, real timers) run fewer at a time so their timing holds.
LABJOBS   ?= 4

test-normal: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600 -LE lab
	ctest --test-dir $(BUILD) -j $(LABJOBS) --output-on-failure --timeout 600 -L lab --repeat until-pass:2

test-san: deps
	cmake -S . -B $(SANBUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=ON -DKOVA_BUILD_BENCH=OFF
	cmake --build $(SANBUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANBUILD) -j $(JOBS) --output-on-failure --timeout 900 -LE 'nosan|lab'
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANBUILD) -j $(LABJOBS) --output-on-failure --timeout 900 -L lab -LE nosan --repeat until-pass:2

# Short fuzz runs, as a smoke test; `make fuzz FUZZ_SECONDS=600` for a real campaign.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF
	cmake --build $(FUZZBUILD) -j $(JOBS) --target kova_fuzzers
	scripts/run-fuzzers $(FUZZBUILD) $(FUZZ_SECONDS)

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=15

test: test-normal fuzz-smoke test-san

run: build
	scripts/run

demo: build
	tests/lab/demo

bench: build
	scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD)

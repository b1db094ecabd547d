# Kova for Linux. `make demo` walks the installed application through sign-in, connect and disconnect
# in the lab; `make run` opens it from the build tree; `make test` runs every test.
JOBS      ?= $(shell nproc)
BUILD     ?= build
SANBUILD  ?= build-san
FUZZBUILD ?= build-fuzz
GEN        = -G Ninja
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build install test test-normal test-san fuzz fuzz-smoke run demo demo-tunnel bench clean

all: build

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Installs into PREFIX (default: the configured prefix, /usr/local); the provider gets its file
# capabilities there, so run it as root. KOVA_DESKTOP_USER=<name> hands the key settings to the
# desktop user whose provider must read them.
install: build
	KOVA_DESKTOP_USER=$(KOVA_DESKTOP_USER) cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Lab runs (namespaces, charon, real timers) run fewer at a time so their timing holds.
LABJOBS   ?= 4

# Each pass names the tests it skipped; under CI=true a skipped lab test fails the pass.
test-normal: build
	scripts/ctest-pass $(BUILD) -j $(JOBS) --output-on-failure --timeout 600 -LE lab
	scripts/ctest-pass --no-skips $(BUILD) -j $(LABJOBS) --output-on-failure --timeout 600 -L lab

SANENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The lab runs the product processes whole (Qt, D-Bus, the Secret Service client): leaks inside
# those third-party libraries only are suppressed, each named with its reason in the file.
SANLABENV = $(SANENV) LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lab/lsan.supp:print_suppressions=0

test-san: deps
	cmake -S . -B $(SANBUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=ON -DKOVA_BUILD_BENCH=OFF
	cmake --build $(SANBUILD) -j $(JOBS)
	$(SANENV) scripts/ctest-pass $(SANBUILD) -j $(JOBS) --output-on-failure --timeout 900 -LE 'nosan|lab'
	$(SANLABENV) scripts/ctest-pass --no-skips $(SANBUILD) -j $(LABJOBS) --output-on-failure --timeout 900 -L lab -LE nosan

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

demo-tunnel: build
	tests/lab/demo-tunnel

bench: build
	scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD)

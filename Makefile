# kavelin's task runner.
#   make demo    set up, build, install the package into R's library, run a short R tour
#   make check   set up when needed, then the native suite (plain and sanitized), the R suite,
#                the fuzz smoke run and R CMD check of the source tarball
#   make deps    system packages and the backend (tools/bootstrap)
#   make dist    the source tarball, with the backend's source and a configure that builds it
#   make bench   benchmarks (not part of check)
#   make ct-check  constant-time check of the backend's big-number core under valgrind
SHELL := /bin/bash
JOBS ?= 2

.PHONY: all deps demo check native native-plain native-sanitized r-check install bench \
        bench-native bench-r clean dist dist-check

all: check

deps:
	tools/bootstrap

install: deps
	tools/install-package

demo: install
	Rscript tools/demo.R

native-plain: deps
	cmake -S tests/native -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/native -j$(JOBS)
	ctest --test-dir build/native -j$(JOBS) --output-on-failure

native-sanitized: deps
	cmake -S tests/native -B build/native-sanitized -DCMAKE_BUILD_TYPE=Debug -DKAV_SANITIZE=ON
	cmake --build build/native-sanitized -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/native-sanitized -j$(JOBS) --output-on-failure

native: native-plain native-sanitized

r-check: deps
	tools/r-check

check: native r-check fuzz-smoke dist-check

# The source tarball (tools/dist), and R CMD check of it (tools/dist-check: no error, no warning).
dist: deps
	JOBS=$(JOBS) tools/dist

dist-check: dist
	JOBS=$(JOBS) tools/dist-check

# The libFuzzer target over key parsing (tests/fuzz, built under build/fuzz by tools/fuzz):
# `make fuzz` runs it for FUZZ_SECONDS, `make fuzz-smoke` (part of check) for 30 seconds. A
# failing input lands in build/fuzz/artifacts and fails the target.
FUZZ_SECONDS ?= 300
.PHONY: fuzz fuzz-smoke

fuzz: deps
	JOBS=$(JOBS) tools/fuzz $(FUZZ_SECONDS)

fuzz-smoke: deps
	JOBS=$(JOBS) tools/fuzz 30

# Constant-time check of the backend's big-number core under valgrind (tools/ct-check); not part
# of check.
.PHONY: ct-check
ct-check: deps
	tools/ct-check

bench: bench-native bench-r

bench-native: deps
	cmake -S tests/native -B build/bench -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKAV_BENCH=ON
	cmake --build build/bench --target kav_bench -j$(JOBS)
	build/bench/bench/kav_bench --benchmark_repetitions=10 --benchmark_min_time=0.1 \
	  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true

bench-r: deps
	@missing=""; for p in r-cran-bench r-cran-digest r-cran-openssl; do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing >&2; \
	fi
	@lib=$$(mktemp -d); trap 'rm -rf "$$lib"' EXIT; \
	tools/install-package "$$lib" >"$$lib/install.log" 2>&1 || { cat "$$lib/install.log"; exit 1; }; \
	Rscript tools/bench.R "$$lib"

clean:
	rm -rf build kavelin_*.tar.gz

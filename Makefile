# kavelin's task runner.
#   make demo    set up, build, install the package into R's library, run a short R tour
#   make check   set up when needed, then the native suite (plain and sanitized) and the R suite
#   make deps    system packages and the backend (tools/bootstrap)
#   make bench   benchmarks (not part of check)
SHELL := /bin/bash
JOBS ?= 2

.PHONY: all deps demo check native native-plain native-sanitized r-check install bench \
        bench-native bench-r clean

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

check: native r-check

bench: bench-native bench-r

bench-native: deps
	cmake -S tests/native -B build/bench -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKAV_BENCH=ON
	cmake --build build/bench --target kav_bench -j$(JOBS)
	build/bench/bench/kav_bench --benchmark_repetitions=10 --benchmark_min_time=0.1 \
	  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true

bench-r: deps

clean:
	rm -rf build

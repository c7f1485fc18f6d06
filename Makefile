# kavelin's task runner.
#   make demo    set up, build, install the package into R's library, run a short R tour
#   make check   set up when needed, then the native suite (plain and sanitized), the backend's
#                own test suites on the patched backend, the R suite,
#                the fuzz smoke run, R CMD check of the source tarball, and the native suite
#                cross-built for Arm64 and s390x and run under qemu
#   make deps    system packages and the backend (tools/bootstrap)
#   make dist    the source tarball, with the backend's source and a configure that builds it
#   make bench   benchmarks (not part of check): the native pairs kavelin/backend, kavelin beside
#                `openssl speed` (tools/bench-vs-openssl), and the R comparisons
#   make ct-check  constant-time checks under valgrind: the big-number core, X25519, P-256, the
#                CRT exponent of OpenSSH RSA keys
SHELL := /bin/bash
JOBS ?= 2

.PHONY: all deps demo check native native-plain native-sanitized r-check install bench \
        bench-build bench-native bench-openssl bench-r clean dist dist-check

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

# Mbed TLS's own test suites for every module kavelin's patches touch (big numbers, curves,
# ECDSA, RSA, SHA, AES, GCM, the PSA core, PK parsing and writing), built from the patched source
# with kavelin's configuration under build/backend-tests, each run on the accelerated and on the
# portable path (tools/backend-tests). `make backend-tests-aarch64`: the suites of the code with an
# Armv8-A path (AES, GCM, SHA-256), cross-built and run under qemu on both paths. Both are part of
# check.
.PHONY: backend-tests backend-tests-aarch64
backend-tests: deps
	JOBS=$(JOBS) tools/backend-tests

backend-tests-aarch64: deps
	JOBS=$(JOBS) tools/backend-tests --target aarch64-linux-gnu

check: backend-tests backend-tests-aarch64

r-check: deps
	tools/r-check

check: native r-check fuzz-smoke dist-check

# The source tarball (tools/dist), and R CMD check of it (tools/dist-check: no error, no warning).
dist: deps
	JOBS=$(JOBS) tools/dist

dist-check: dist
	JOBS=$(JOBS) tools/dist-check

# The libFuzzer targets over key parsing, the certificate walk, the formats layer (Base64,
# PEM blocks, OpenSSH public and private keys, password-protected keys), whole key files and HPKE
# opening (tests/fuzz, built under build/fuzz by tools/fuzz), one after the other: `make fuzz`
# runs each for FUZZ_SECONDS, `make fuzz-smoke` (part of check) each for 30 seconds. A failing
# input lands in build/fuzz/artifacts and fails the target.
FUZZ_SECONDS ?= 300
.PHONY: fuzz fuzz-smoke

fuzz: deps
	JOBS=$(JOBS) tools/fuzz $(FUZZ_SECONDS)

fuzz-smoke: deps
	JOBS=$(JOBS) tools/fuzz 30

# ---- Other Linux architectures: Arm64, and s390x as the big-endian one --------------------------
# The backend, kavelin's native library and the GoogleTest suite cross-built with Debian's
# g++-aarch64-linux-gnu and g++-s390x-linux-gnu, the suite run under qemu-user (tools/cross-linux,
# everything under build/cross/): on Arm64 once with the Armv8-A AES, PMULL and SHA-2 instructions
# and once on the portable code, on s390x once. Part of check.
.PHONY: cross-linux cross-aarch64 cross-s390x

cross-linux: cross-aarch64 cross-s390x

cross-aarch64: deps
	JOBS=$(JOBS) tools/cross-linux aarch64-linux-gnu

cross-s390x: deps
	JOBS=$(JOBS) tools/cross-linux s390x-linux-gnu

check: cross-linux

bench: bench-native bench-openssl bench-r

bench-build: deps
	cmake -S tests/native -B build/bench -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKAV_BENCH=ON
	cmake --build build/bench --target kav_bench -j$(JOBS)

bench-native: bench-build
	build/bench/bench/kav_bench --benchmark_repetitions=10 --benchmark_min_time=0.1 \
	  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true

# A native row per operation beside `openssl speed`'s figure, the two measured one right after the
# other for each row, over several passes.
bench-openssl: bench-build
	tools/bench-vs-openssl build/bench/bench/kav_bench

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

# The constant-time check of X25519, of the P-256 private-key operations (signing, agreement,
# key generation, public keys: kavelin's P-256 driver) and of the CRT exponent computed for
# OpenSSH RSA keys (tests/native/ct): valgrind's memcheck with the private key and every random
# byte marked undefined; a secret-dependent branch or address fails it (the reviewed tests on the
# shared secret are in declassified.supp). `make ct-check CT_OPS=...` runs other operations
# (deterministic ECDSA, P-384 and P-521 run on the backend's generic big-number code, which
# memcheck reports throughout). Instruction counts per operation: valgrind --tool=callgrind on
# build/ct/ct/kav_ct_check count (see ct_check.cpp).
CT_OPS ?= x25519_agree x25519_generate p256_sign p256_agree p256_generate p256_public openssh_crt
.PHONY: ct-check
ct-check: deps
	tools/ct-check
	cmake -S tests/native -B build/ct -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_CT=ON
	cmake --build build/ct --target kav_ct_check -j$(JOBS)
	valgrind -q --error-exitcode=1 --num-callers=30 \
	  --suppressions=tests/native/ct/declassified.supp build/ct/ct/kav_ct_check ct $(CT_OPS)

clean:
	rm -rf build kavelin_*.tar.gz

# ---- Other platforms: Windows, and the getentropy random source -------------------------------
# `make native-getentropy`: the core and random-source tests once more with getentropy (the
# source of macOS) as the random source in place of getrandom. `make cross-windows`: the backend,
# the package's DLL and the native suite cross-built with mingw-w64, the suite run under Wine
# (tools/cross-windows). Both are part of check.
.PHONY: native-getentropy cross-windows

native-getentropy: deps
	cmake -S tests/native -B build/native-getentropy -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKAV_RANDOM_SOURCE=getentropy "-DKAV_TEST_GLOB=core_test.cpp;random_*_test.cpp"
	cmake --build build/native-getentropy -j$(JOBS)
	ctest --test-dir build/native-getentropy -j$(JOBS) --output-on-failure

cross-windows: deps
	JOBS=$(JOBS) tools/cross-windows

check: native-getentropy cross-windows

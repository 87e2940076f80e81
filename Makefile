# The front door: `make demo`, `make test`, `make check`, `make fuzz` and
# `make install`.
# CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The host program and its tests under ASan and UBSan, and the libFuzzer
# targets: build trees of their own.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs: in `make fuzz`, and in `make test`.
FUZZ_SECONDS ?= 300
FUZZ_TEST_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: all deps deps-demo demo test check test-asan test-fuzz fuzz fuzz-build install deb bench bench-check bench-map bench-baseline clean

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD)

# Installs what a fresh Debian machine lacks; does nothing when all is there.
# deps-demo: only what `make demo` needs.
deps:
	scripts/install-deps.sh

deps-demo:
	scripts/install-deps.sh demo

# Only the two programs: none of the test suites, probes and loader.
demo: deps-demo
	$(MAKE) $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target programs
	scripts/demo.sh $(BUILD)

# Every stage runs, even after one failed, and the run ends with one line
# over all of them (scripts/test-summary.sh), failing when any stage failed.
# The configure runs again: a build folder that `make demo` made before
# GoogleTest was installed has no suites.
TEST_RESULTS ?= $(BUILD)/test-results
test: deps
	@rm -rf $(TEST_RESULTS) && mkdir -p $(TEST_RESULTS)
	@{ cmake -S . -B $(BUILD) && $(MAKE) all && \
	  ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --no-tests=error \
	    --output-junit $(abspath $(TEST_RESULTS))/ctest.xml; }; \
	  echo $$? > $(TEST_RESULTS)/ctest.rc
	@$(MAKE) test-asan JUNIT=$(abspath $(TEST_RESULTS))/asan.xml; echo $$? > $(TEST_RESULTS)/asan.rc
	@rm -f $(FUZZ_BUILD)/fuzz/counts; $(MAKE) test-fuzz; echo $$? > $(TEST_RESULTS)/fuzz.rc; \
	  cp $(FUZZ_BUILD)/fuzz/counts $(TEST_RESULTS)/fuzz.counts 2>/dev/null || true
	@scripts/test-summary.sh $(TEST_RESULTS) ctest asan fuzz

# The inner loop: the build, then the suites that run on the host alone
# (unit, host, peer: modules against the emulated PC built in code, the
# built program, and its results checked with dd, sfdisk, mkfs.fat and
# mtools), in seconds. Not here: the package install (run `make test` or
# `make deps` once), the sanitizer and fuzz stages, and the dos, qemu and
# bochs suites, which boot an emulator for every test and need only run
# when the core or the DOS platform changed:
# `ctest --test-dir build -L 'dos|qemu|bochs'`, nor the `build` test, which
# builds the program twice more with a builder's flags (-L build).
CHECK_LABELS ?= ^(unit|host|peer)$$
check: all
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --no-tests=error -L '$(CHECK_LABELS)'

# A sanitizer report ends the program or test that made it (exit code 86),
# so that any report fails the run. JUNIT=FILE: ctest's report there.
test-asan: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) --no-tests=error \
	  -L 'unit|host|peer' $(if $(JUNIT),--output-junit $(JUNIT))

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DBRIMLET_DOS=OFF -DBRIMLET_SANITIZE=ON

# The short run: the kept crash inputs, then FUZZ_TEST_SECONDS from the seeds.
test-fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS) check

fuzz: deps
	$(MAKE) fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-build: $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j$(JOBS)

$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ \
	  -DBRIMLET_DOS=OFF -DBRIMLET_TESTS=OFF -DBRIMLET_FUZZ=ON

# make install PREFIX=/usr DESTDIR=/tmp/stage; the program stripped.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The Debian package, $(BUILD)/brimlet_VERSION_ARCH.deb: install it with
# `apt install ./build/brimlet_*.deb`, remove it with `apt remove brimlet`.
deb: all
	cd $(BUILD) && cpack -G DEB

# Speed of the sector dump against cat, dd, ddrescue and a plain copy loop on
# a 1 GiB image, on a tmpfs and on the disk. `make bench BENCH_ROUNDS=3` for
# a quick look; BENCH_PAUSE seconds before each timed run (bench/README.md).
BENCH_ROUNDS ?= 5
BENCH_PAUSE ?= 8
bench: deps
	$(MAKE) $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target brimlet
	BENCH_ROUNDS=$(BENCH_ROUNDS) BENCH_PAUSE=$(BENCH_PAUSE) bench/dump_bench.sh $(BUILD)

# The standing guard on speed, outside `make test`: the user-space
# instructions per sector of the four dump modes (valgrind), which a loaded
# machine does not change, against the figures kept in bench/instructions.txt;
# it fails when a mode rose more than BENCH_TOLERANCE percent. `make
# bench-baseline` writes the kept figures from this build (see bench/README.md).
BENCH_TOLERANCE ?= 5
bench-check: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target brimlet
	BENCH_TOLERANCE=$(BENCH_TOLERANCE) bench/dump_bench.sh --check bench/instructions.txt $(BUILD)

# What a map costs: a full dump with BRIMLET_MAPFILE against one without, and
# a resume over ten missing ranges of a 1 TiB image (bench/map_bench.sh).
bench-map: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target brimlet
	BENCH_ROUNDS=$(BENCH_ROUNDS) BENCH_PAUSE=$(BENCH_PAUSE) bench/map_bench.sh $(BUILD)

bench-baseline: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target brimlet
	BENCH_TOLERANCE=$(BENCH_TOLERANCE) bench/dump_bench.sh --record bench/instructions.txt $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

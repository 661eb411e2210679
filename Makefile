# The two commands of the README. Both install what is missing first.
.PHONY: run test deps deps-test build build-asan build-fuzz fuzz fuzz-seeds install clean bench-start bench-restore

JOBS ?= $(shell nproc)
# Seconds per fuzz target: a short run in `make test`, a long one in `make fuzz`.
FUZZ_SECONDS ?= 25
FUZZ_LONG_SECONDS ?= 600
FUZZ_PARALLEL ?= 2

# `make run` needs only what building and running need; the test builds add
# the test tools on top.
deps:
	@bash scripts/install-deps.sh

deps-test:
	@bash scripts/install-deps.sh --test

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSGROVE_BUILD_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/mossgrove

build-asan: deps-test
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSGROVE_SANITIZE=ON -DMOSSGROVE_TEST_HOOKS=ON
	cmake --build build-asan -j $(JOBS)

# The libFuzzer targets of tests/fuzz/, built with clang in their own folder.
build-fuzz: deps-test
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSGROVE_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets fuzz_make_seeds

# The release build of `make run` is built too, so a warning or a missing file
# that only it sees fails the run. Each fuzz target runs for a short, bounded
# time first; ctest's summary closes the output.
test: build build-asan build-fuzz
	bash scripts/install-e2e.sh
	bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)
	bash scripts/run-tests.sh build-asan

# A longer fuzzing run of every target; what it finds stays in build-fuzz/fuzz-out/.
fuzz: build-fuzz
	bash tests/fuzz/run.sh build-fuzz $(FUZZ_LONG_SECONDS) $(FUZZ_PARALLEL)

# Rewrites the seed corpus with the program's own writers.
fuzz-seeds: build-fuzz
	./build-fuzz/tests/fuzz/fuzz_make_seeds tests/fuzz/corpus

# Times the release window's start to its job list with 1000 jobs and 1000
# history records (START_ROUNDS rounds); not part of `make test`.
START_ROUNDS ?= 5
bench-start: build deps-test
	bash bench/start_bench.sh build/mossgrove $(START_ROUNDS)

# Restore and verification beside cp -a, restic, borg and b3sum on one
# generated tree (several minutes; adds restic and borg first).
bench-restore:
	bash scripts/install-deps.sh --bench
	bash bench/restore_bench.sh

# Installs the release build under PREFIX: the program and its command-line
# tool in bin/, the menu entry and the icons under share/.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan build-fuzz

# The two commands of the README. Both install what is missing first.
.PHONY: run test deps build build-asan clean

JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSGROVE_BUILD_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/mossgrove

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSGROVE_SANITIZE=ON -DMOSSGROVE_TEST_HOOKS=ON
	cmake --build build-asan -j $(JOBS)

test: build-asan
	bash scripts/install-e2e.sh
	bash scripts/run-tests.sh build-asan

clean:
	rm -rf build build-asan

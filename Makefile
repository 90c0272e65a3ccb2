# Front door: `make run` starts the service, `make test` builds and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# cmake --build runs make again below us, which would announce every
# directory it enters; the flag reaches those makes through MAKEFLAGS.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build run test bench fuzz soak clean

all: build

deps:
	@bash scripts/deps.sh

build:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	@bash scripts/run.sh

test: deps
	@bash scripts/test.sh

bench: deps build
	@WITH_BENCH=1 bash scripts/deps.sh
	@bash bench/run.sh

fuzz: deps
	@WITH_FUZZ=1 bash scripts/deps.sh
	@bash fuzz/run.sh

soak: deps build
	@bash soak/run.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz

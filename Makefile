# Front door: `make run` starts the service, `make test` builds and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-asan test-tsan bench fuzz soak clean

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
	@bash bench/run.sh

fuzz: deps
	@bash fuzz/run.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz

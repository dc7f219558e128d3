# Entry points. `make test` and `make run` do all set-up on a fresh Debian 12 machine as root.
JOBS ?= $(shell nproc)
TERMINAL_ADDR ?= 127.0.0.1:7681

.PHONY: deps test build run release bench fuzz format clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

test: build
	@ctest --preset dev -j $(JOBS)

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Serves the runner's local API on $(TERMINAL_ADDR) until interrupted.
run: release
	TERMINAL_ADDR=$(TERMINAL_ADDR) ./build/release/runner/cmd/fh-runner/fh-runner

bench: release
	@bash bench/run

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

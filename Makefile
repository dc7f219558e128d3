# Entry points. `make test` and `make run` do all set-up on a fresh Debian 12 machine as root.
JOBS ?= $(shell nproc)
TERMINAL_ADDR ?= 127.0.0.1:7681
# Compile results are shared between checkouts in different folders (CI clones afresh each time).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps test tsan build run release bench fuzz format clean

# What `make run` needs: the two programs and what they embed, no tests or benchmarks.
PROGRAMS := fh-runner vemora

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

test: build
	@ctest --preset dev -j $(JOBS) --output-on-failure

# The suites where threads meet, under ThreadSanitizer: any report in our code fails them.
TSAN_SUITES := base_http_test base_proc_test runner_terminal_test runner_broker_test \
	runner_fleet_test runner_httpapi_runs_test runner_agenthub_test runner_roundtable_test \
	runner_httpapi_hub_test runner_relay_test desktop_runner_bridge_test desktop_shell_test
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_SUITES)
	@ctest --preset tsan -j $(JOBS) -R '^($(subst $(eval) ,|,$(strip $(TSAN_SUITES))))$$'

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Serves the runner's local API on $(TERMINAL_ADDR) with a fresh token until interrupted, and
# prints the address of its terminal page. The token is this user's only: it is printed once to
# the terminal that asked for it and handed to the runner in its environment.
run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target $(PROGRAMS)
	@token=$$(openssl rand -hex 32); \
	echo "terminal page: http://$(TERMINAL_ADDR)/?token=$$token"; \
	TERMINAL_ADDR=$(TERMINAL_ADDR) TERMINAL_TOKEN=$$token exec ./build/release/runner/cmd/fh-runner/fh-runner

bench: release
	@bash bench/run

# The multiplexer fuzzer (libFuzzer, clang 16), run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	@command -v clang++-16 >/dev/null || (apt-get update -qq && apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null)
	@bash base/http/fuzz.sh $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

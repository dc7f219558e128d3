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

# Every suite whose code or test starts threads (its own, a loopback server's or stand-in's, a
# child process's pipe readers, the headless shell's main thread), under ThreadSanitizer: any
# report in our code fails them. Left out: the whole-program tests, whose threads are the
# harness's and whose programs are the dev build's; runner_github_test,
# runner_httpapi_accounts_test and runner_httpapi_pulls_test, whose stand-in keyring runs GLib's
# D-Bus thread, and runner_wake_test, whose stand-in logind is written on GDBus: the sanitizer
# cannot see the hand-offs inside the uninstrumented GLib (every report is inside GLib or GIO;
# none is in our code); desktop_shell_gtk_test, whose threads are GTK's and WebKit's on a real X
# server, uninstrumented as well. The suites not named here start no thread.
TSAN_SUITES := base_test base_http_test base_proc_test base_pty_test base_dbus_test fernhold_test \
	core_lane_test test_control_test \
	runner_platform_test runner_projectid_test runner_stats_test runner_voice_test \
	runner_media_test runner_llm_test runner_memory_test runner_recall_sources_test \
	runner_rag_test runner_importer_probes_test runner_features_test runner_room_test \
	runner_executor_test runner_harness_test runner_vemcode_test \
	runner_agenthub_test runner_brains_test runner_broker_test runner_browserpool_test \
	runner_cdpgate_test runner_decisions_test runner_digest_test runner_docker_test \
	runner_fleet_test runner_flowrun_test runner_gitops_test runner_gitops_remote_test \
	runner_importer_test runner_journal_test runner_lanes_test runner_localserver_test \
	runner_loop_test runner_lsp_test runner_orch_test runner_recall_test runner_recall_embed_test \
	runner_relay_test runner_review_test runner_roundtable_test runner_terminal_test \
	runner_workspace_test runner_worlds_test fh_runner_test \
	runner_httpapi_test runner_httpapi_sync_test runner_httpapi_merge_test runner_httpapi_runs_test \
	runner_httpapi_rails_test runner_httpapi_hub_test runner_httpapi_browser_test \
	runner_httpapi_companion_test runner_httpapi_agents_test runner_httpapi_review_test \
	runner_httpapi_worlds_test runner_httpapi_features_test \
	desktop_app_test desktop_browser_test desktop_commands_test desktop_companion_test \
	desktop_context_test desktop_diagnostics_test desktop_ide_test desktop_log_test \
	desktop_mox_pet_test desktop_palette_test desktop_palette_commands_test \
	desktop_runner_bridge_test desktop_runner_link_test desktop_shell_test \
	desktop_shell_watch_test desktop_updater_test desktop_windows_test
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_SUITES)
	@ctest --preset tsan -j $(JOBS) -R '^($(subst $(eval) ,|,$(strip $(TSAN_SUITES))))$$'

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Serves the runner's local API on $(TERMINAL_ADDR) with a fresh token until interrupted. Once it
# listens, the runner prints the address of its terminal page with the port it bound (nothing when
# it could not bind). The token is this user's only: it is handed to the runner in its environment
# and printed once, to the terminal that asked for it.
run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target $(PROGRAMS)
	@token=$$(openssl rand -hex 32); \
	TERMINAL_ADDR=$(TERMINAL_ADDR) TERMINAL_TOKEN=$$token RUNNER_PRINT_PAGE=1 \
	exec ./build/release/runner/cmd/fh-runner/fh-runner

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

#!/usr/bin/env bash
# Builds the multiplexer fuzzer with clang and libFuzzer in build/fuzz and runs it for a bounded
# time: fuzz.sh [seconds] (default 60). Needs clang-16 and libclang-rt-16-dev.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
secs="${1:-60}"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
cxx="$(command -v clang++-16 || command -v clang++)"
cc="$(command -v clang-16 || command -v clang)"
# libstdc++ 12 offers std::expected only to compilers that report C++20 concepts in full; clang
# 16 implements what it needs but still reports the older value.
flags="-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=address,undefined"
flags+=" -fno-sanitize-recover=undefined"
cmake -S "${FUZZ_SOURCE_DIR:-$root}" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVEMORA_DESKTOP=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target base_http_fuzz_mux -j"$(nproc)"
fuzzer="$(find "$build" -name base_http_fuzz_mux -type f -perm -u+x | head -n1)"
corpus="$build/corpus/mux"
mkdir -p "$corpus"
printf '/a//b/../c' >"$corpus/seed1"
printf '/workspaces/w%%2F1/files/x/./y' >"$corpus/seed2"
printf '/static?q=1' >"$corpus/seed3"
"$fuzzer" -max_total_time="$secs" -max_len=512 "$corpus"

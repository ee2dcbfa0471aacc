#!/usr/bin/env bash
# Builds and runs the whole suite twice (a normal build and an ASan+UBSan
# build), builds the benchmarks, and runs every fuzz target briefly: the run
# CI makes. Every build treats warnings as errors.
#
#   scripts/test.sh          the full run
#   scripts/test.sh --quick  the normal build and its tests only (no
#                            dependency install, benchmarks, sanitizers or
#                            fuzzing): the inner loop
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
fuzz_runs=${VORLA_FUZZ_RUNS:-20000}

if [ "$quick" = 1 ]; then
  echo "== normal build (quick)"
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_WERROR=ON > /dev/null
  cmake --build build/test
  (cd build/test && ctest --output-on-failure -j "$jobs")
  echo "quick run passed"
  exit 0
fi

scripts/install-deps.sh --test

echo "== normal build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_BENCH=ON \
  -DVORLA_WERROR=ON > /dev/null
cmake --build build/test
(cd build/test && ctest --output-on-failure -j "$jobs")

echo "== ASan+UBSan build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORLA_SANITIZE=ON \
  -DVORLA_WERROR=ON > /dev/null
cmake --build build/asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/../../tests/lsan.supp" \
  ctest --output-on-failure -j "$jobs")

echo "== ThreadSanitizer: the platform layer's threaded mode"
# No -Werror here: GCC's flow warnings (maybe-uninitialized) misfire on
# ThreadSanitizer-instrumented code; the other stages hold the build clean.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_TSAN=ON \
  -DVORLA_WERROR=OFF > /dev/null
cmake --build build/tsan --target vorla_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build/tsan/tests/vorla_tests --gtest_filter='*Threaded*:*WorkerThread*:DeviceHotplug*'

echo "== fuzz targets ($fuzz_runs runs each)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLA_FUZZ=ON -DVORLA_TESTS=OFF -DVORLA_WERROR=ON > /dev/null
cmake --build build/fuzz
for f in build/fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  echo "-- $(basename "$f")"
  "$f" -runs="$fuzz_runs" -max_len=65536 -seed=1 2>&1 | tail -n 2
done
echo "all test stages passed"

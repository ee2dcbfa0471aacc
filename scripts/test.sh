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
fuzz_seconds=${VORLA_FUZZ_SECONDS:-60}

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

echo "== fuzz targets (${fuzz_seconds} s each, $jobs at a time)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLA_FUZZ=ON -DVORLA_TESTS=OFF -DVORLA_WERROR=ON > /dev/null
cmake --build build/fuzz
# Each target starts from its committed seeds (fuzz/corpus/<target>/, read
# only: new inputs go to a scratch corpus) with its format's dictionary. An
# input slower than the timeout, a single allocation over the malloc limit
# or a process over the RSS limit fails the run, as does a demuxer target's
# own bound on live allocations (16 x the bytes pushed + 1 MiB).
fuzz_out=build/fuzz/run
rm -rf "$fuzz_out"
mkdir -p "$fuzz_out"
fuzz_dict() {
  case "$1" in
    demuxer) cat fuzz/mp4.dict fuzz/webm.dict ;;
    adts_demuxer) cat fuzz/adts.dict ;;
    mp3_demuxer) cat fuzz/mp3.dict ;;
    flv_demuxer) cat fuzz/flv.dict ;;
    ogg_demuxer) cat fuzz/ogg.dict ;;
    ts_demuxer) cat fuzz/ts.dict ;;
    wav_parse) cat fuzz/wav.dict ;;
    cenc) cat fuzz/cenc.dict ;;
  esac
}
fuzz_one() {
  local name=$1 bin=build/fuzz/fuzz/$1_fuzz args=()
  mkdir -p "$fuzz_out/$name"
  fuzz_dict "$name" > "$fuzz_out/$name.dict"
  [ -s "$fuzz_out/$name.dict" ] && args+=("-dict=$fuzz_out/$name.dict")
  [ -d "fuzz/corpus/$name" ] && args+=("fuzz/corpus/$name")
  "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 \
    -max_len=65536 -seed=1 -print_final_stats=1 -artifact_prefix="$fuzz_out/$name-" \
    "$fuzz_out/$name" "${args[@]}" > "$fuzz_out/$name.log" 2>&1
}
fuzz_names=()
for f in build/fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f" _fuzz)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  { if fuzz_one "$name"; then echo 0; else echo 1; fi; } > "$fuzz_out/$name.rc" &
  fuzz_names+=("$name")
done
wait
fuzz_failed=()
for name in "${fuzz_names[@]}"; do
  if [ "$(cat "$fuzz_out/$name.rc")" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_out/$name.log")
    echo "-- $name: ${runs:-?} runs"
  else
    echo "-- $name FAILED:"
    tail -n 40 "$fuzz_out/$name.log"
    fuzz_failed+=("$name")
  fi
done
if [ "${#fuzz_failed[@]}" -gt 0 ]; then
  echo "fuzz targets failed: ${fuzz_failed[*]} (inputs in $fuzz_out)" >&2
  exit 1
fi
echo "all test stages passed"

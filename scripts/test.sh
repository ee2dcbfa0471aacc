#!/usr/bin/env bash
# Builds and runs the whole suite twice (a normal build and an ASan+UBSan
# build), builds the benchmarks, runs the threaded tests under
# ThreadSanitizer and every fuzz target briefly: the run CI makes. The
# normal suite also runs the container and Opus example hosts under
# valgrind's memcheck (installed with the test dependencies). Every
# build but ThreadSanitizer's treats warnings as errors. Each stage's time
# (wall, and CPU of all its processes) is printed as it ends and in a table
# at the end.
#
#   scripts/test.sh          the full run
#   scripts/test.sh --quick  the normal build and its tests only (no
#                            dependency install, benchmarks, sanitizers or
#                            fuzzing): the inner loop
#
# Media the tests make with tools is made once into build/fixtures (see
# tests/support/fixture_cache.h) and shared by the normal and the
# sanitizer suites; entries unused for 30 days are removed.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)

# --- stage times ---------------------------------------------------------
# CPU is the user and system time of the finished child processes of this
# shell (fields 16 and 17 of /proc/<pid>/stat, in clock ticks).
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $16 + $17 }' "/proc/$$/stat"; }
stage_name="" stage_wall=0 stage_cpu=0 run_start=$(date +%s.%N)
stage_table=()
stage_end() {
  [ -n "$stage_name" ] || return 0
  local wall cpu line
  wall=$(awk -v a="$stage_wall" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  cpu=$(awk -v a="$stage_cpu" -v b="$(cpu_ticks)" -v t="$ticks" 'BEGIN { printf "%.0f", (b - a) / t }')
  line=$(printf '%-34s %6s s %7s s' "$stage_name" "$wall" "$cpu")
  stage_table+=("$line")
  echo "-- $stage_name: ${wall} s (CPU ${cpu} s)"
  stage_name=""
}
stage() {
  stage_end
  stage_name=$1 stage_wall=$(date +%s.%N) stage_cpu=$(cpu_ticks)
  echo "== $1"
}
print_times() {
  local status=$?
  stage_end
  echo "== stage times on $jobs cores ($(nproc --all) online)"
  printf '%-34s %8s %9s\n' "stage" "wall" "CPU"
  printf '%s\n' "${stage_table[@]}"
  printf '%-34s %6.0f s\n' "total" "$(awk -v a="$run_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')"
  return $status
}
trap print_times EXIT

# Runs every test of the GoogleTest binary $1 in shards, $jobs at a time,
# with its output in $2/<shard>.log; prints the output of failed shards.
# Tests of a shard share a process: one process start per shard, where
# ctest starts one per test (under ASan each start costs a third of a
# second).
run_shards() {
  local bin=$1 out=$2 shards=$(( jobs * 4 )) i failed=()
  rm -rf "$out"
  mkdir -p "$out"
  for (( i = 0; i < shards; i++ )); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
    { if GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i timeout 1800 "$bin" \
           --gtest_death_test_style=threadsafe > "$out/$i.log" 2>&1; then echo 0; else echo 1; fi
    } > "$out/$i.rc" &
  done
  wait
  for (( i = 0; i < shards; i++ )); do
    if [ "$(cat "$out/$i.rc")" != 0 ]; then
      echo "-- shard $i of $shards FAILED:"
      cat "$out/$i.log"
      failed+=("$i")
    fi
  done
  local ran
  ran=$(cat "$out"/*.log | sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' | awk '{ n += $1 } END { print n + 0 }')
  echo "-- $ran tests in $shards shards"
  [ "${#failed[@]}" = 0 ]
}

prune_fixtures() {
  [ -d build/fixtures ] && find build/fixtures -type f -mtime +30 -delete
  return 0
}

# build/test is optimised with line tables only: all a failure's backtrace
# needs, and full debug information costs a quarter of the library's build.
test_build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

if [ "$quick" = 1 ]; then
  prune_fixtures
  stage "normal build (quick)"
  cmake -S . -B build/test -G Ninja "${test_build_flags[@]}" -DVORLA_WERROR=ON > /dev/null
  cmake --build build/test
  stage "normal suite"
  (cd build/test && ctest --output-on-failure -j "$jobs")
  stage_end
  echo "quick run passed"
  exit 0
fi

stage "dependencies"
scripts/install-deps.sh --test
prune_fixtures

# The library at -O2; the test code is built at -Og with one precompiled
# header (tests/CMakeLists.txt).
stage "normal build (with benchmarks)"
cmake -S . -B build/test -G Ninja "${test_build_flags[@]}" -DVORLA_BENCH=ON \
  -DVORLA_WERROR=ON > /dev/null
cmake --build build/test
stage "normal suite"
(cd build/test && ctest --output-on-failure -j "$jobs")

# Optimised (-O1, frame pointers kept), assertions on.
stage "ASan+UBSan build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORLA_SANITIZE=ON \
  -DVORLA_WERROR=ON > /dev/null
cmake --build build/asan
# The GoogleTest suite runs in shards (the normal suite runs each test in a
# process of its own, so both ways are covered); ctest runs the rest.
stage "ASan+UBSan suite"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp"
(cd build/asan && ctest --output-on-failure -j "$jobs" -LE gtest)
run_shards build/asan/tests/vorla_tests build/asan/shards
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# The platform layer's threaded mode. The test binary holds only the test
# files whose tests the filter selects; it must list exactly the tests the
# whole suite lists under that filter.
# No -Werror here: GCC's flow warnings (maybe-uninitialized) misfire on
# ThreadSanitizer-instrumented code; the other stages hold the build clean.
stage "ThreadSanitizer build"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLA_TSAN=ON \
  -DVORLA_WERROR=OFF > /dev/null
cmake --build build/tsan --target vorla_tsan_tests
stage "ThreadSanitizer tests"
tsan_filter=$(sed -n 's/^VORLA_TSAN_FILTER:STRING=//p' build/tsan/CMakeCache.txt)
if ! diff <(build/test/tests/vorla_tests --gtest_list_tests --gtest_filter="$tsan_filter") \
          <(build/tsan/tests/vorla_tsan_tests --gtest_list_tests --gtest_filter="$tsan_filter"); then
  echo "the ThreadSanitizer binary does not hold every test of '$tsan_filter'" >&2
  exit 1
fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build/tsan/tests/vorla_tsan_tests --gtest_filter="$tsan_filter"

stage "fuzz build"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLA_FUZZ=ON -DVORLA_TESTS=OFF -DVORLA_WERROR=ON > /dev/null
cmake --build build/fuzz
fuzz_names=()
for f in build/fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] && fuzz_names+=("$(basename "$f" _fuzz)")
done
# Every target runs, from all its seeds; together they take about two
# minutes of the machine's cores, each at least 30 s and at most 60 s
# (VORLA_FUZZ_SECONDS sets each target's time instead).
fuzz_seconds=${VORLA_FUZZ_SECONDS:-$(( 120 * jobs / ${#fuzz_names[@]} ))}
[ -n "${VORLA_FUZZ_SECONDS:-}" ] || fuzz_seconds=$(( fuzz_seconds < 30 ? 30 : fuzz_seconds > 60 ? 60 : fuzz_seconds ))
stage "fuzz targets (${#fuzz_names[@]} x ${fuzz_seconds} s, $jobs at a time)"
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
for name in "${fuzz_names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  { if fuzz_one "$name"; then echo 0; else echo 1; fi; } > "$fuzz_out/$name.rc" &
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
stage_end
echo "all test stages passed"

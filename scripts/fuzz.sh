#!/bin/bash
# Builds every libFuzzer harness of fuzz/ with clang-16 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 600), as many at once as there are
# cores (at most JOBS, default 4). Prints executions and crashes per harness; exits non-zero when
# any harness crashed or could not be run.
#
#   scripts/fuzz.sh [SECONDS]
#
# Environment: BUILD_DIR (default build-fuzz beside this script's tree), JOBS, CC/CXX (default
# clang-16/clang++-16; clang-14 cannot build every harness), FUZZ_ONLY (a space-separated list of
# harness names to run instead of all), ASAN_SYMBOLIZER_PATH (default llvm-16's llvm-symbolizer, so
# that reports name functions and lines). Crash inputs and logs go to BUILD_DIR/fuzz-out/NAME/.
# Needs Debian's clang-16, libclang-rt-16-dev and llvm-16.
set -euo pipefail

seconds=${1:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
cxx=${CXX:-clang++-16}
cc=${CC:-clang-16}
cores=$(nproc)
jobs=${JOBS:-4}
((jobs > cores)) && jobs=$cores

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: $cxx not found (apt-get install clang-16 libclang-rt-16-dev llvm-16)" >&2
  exit 2
fi
symbolizer=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}
if [[ -z $symbolizer ]]; then
  echo "fuzz.sh: no llvm-symbolizer (apt-get install llvm-16): reports show bare addresses" >&2
fi
export ASAN_SYMBOLIZER_PATH=$symbolizer

# Every library gets coverage instrumentation; the harnesses link libFuzzer itself.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DQUILLMAR_FUZZ=ON -DQUILLMAR_SANITIZE=ON -DQUILLMAR_BENCH=OFF >/dev/null

mapfile -t names < <(sed -n 's/^quillmar_fuzz(\([a-z0-9_]*\).*/\1/p' "$root"/fuzz/*.cmake | sort)
if [[ -n ${FUZZ_ONLY:-} ]]; then
  read -r -a names <<<"$FUZZ_ONLY"
fi
ninja -C "$build" -j"$jobs" "${names[@]/#/fuzz_}"

# The seed corpus directory of each harness, from its registration.
corpus_of() {
  sed -n "/^quillmar_fuzz($1\$/,/)/s/.*CORPUS \${CMAKE_CURRENT_LIST_DIR}\/\([^) ]*\).*/\1/p" \
    "$root"/fuzz/*.cmake
}

out=$build/fuzz-out
run_one() {
  local name=$1 dir=$out/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # libFuzzer adds what it finds to the first corpus directory: a scratch copy, so that the seed
  # corpus in the tree stays small.
  cp -r "$root/fuzz/$(corpus_of "$name")/." "$dir/corpus/"
  # A crash ends the harness with a non-zero status: record it rather than let errexit end this
  # background job before the status is written.
  local rc=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 ||
    rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-22s %14s %8s %6s\n' harness executions crashes exit
for name in "${names[@]}"; do
  dir=$out/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  crashes=$(find "$dir/artifacts" -type f | wc -l)
  rc=$(cat "$dir/rc" 2>/dev/null || echo '?')
  printf '%-22s %14s %8s %6s\n' "$name" "${execs:-?}" "$crashes" "$rc"
  if [[ $rc != 0 || $crashes != 0 ]]; then
    status=1
    find "$dir/artifacts" -type f -printf '  reproducer: %p\n'
    echo "  log: $dir/log"
  fi
done
exit $status

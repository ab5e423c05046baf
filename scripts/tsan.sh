#!/usr/bin/env bash
# Builds the concurrent core with ThreadSanitizer and runs its tests (or the CTest names given as
# arguments, a regular expression each). Run as root on Debian 12, after scripts/install-deps.sh.
# QUILLMAR_BUILD names the build directory (build-tsan), QUILLMAR_JOBS the parallel jobs (nproc).
# No suppressions: a report is a fault to mend.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLMAR_BUILD:-build-tsan}
jobs=${QUILLMAR_JOBS:-$(nproc)}
tests=("$@")
if [ ${#tests[@]} -eq 0 ]; then
  tests=(base execx jobs agent httpserver localapi state controller ctl files)
fi
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_TSAN=ON \
  -DQUILLMAR_BENCH=OFF >"$build.cmake.log" 2>&1 || {
  cat "$build.cmake.log" >&2
  echo "tsan: configuring failed" >&2
  exit 1
}
targets=()
for t in "${tests[@]}"; do targets+=("${t}_test"); done
# The agent's tests run the built programs too.
targets+=(quillmar-agent quillmarctl)
ninja -C "$build" -j "$jobs" "${targets[@]}"
# Races end the test binary with a report; the timeout leaves room for the slower instrumented runs.
# Test children forked from a threaded test binary start threads of their own (the store's fold).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0" \
  ctest --test-dir "$build" -R "$regex" --output-on-failure -j "$jobs" --timeout 1800

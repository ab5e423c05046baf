#!/usr/bin/env bash
# Installs what is missing, builds the programs and their tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest. Run as root on Debian 12.
# The benchmarks and the fuzz harnesses' seed replays are not built here (QUILLMAR_BENCH=ON and
# QUILLMAR_FUZZ_REPLAYS=ON build them; .ci/run builds both after the tests and runs the replays).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QUILLMAR_BUILD:-build-ci}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON \
  -DQUILLMAR_BENCH="${QUILLMAR_BENCH:-OFF}" -DQUILLMAR_FUZZ_REPLAYS="${QUILLMAR_FUZZ_REPLAYS:-OFF}" >/dev/null
ninja -C "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900

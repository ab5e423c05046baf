#!/usr/bin/env bash
# Compiler launcher that records what each compile and link costs in CPU (user+sys, so the figure
# does not depend on how loaded the machine is). Use it as the CMake compiler launcher:
#   cmake -S . -B build-measure -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON \
#     -DCCACHE_PROGRAM="$PWD/scripts/compile-cost.sh" \
#     -DCMAKE_CXX_LINKER_LAUNCHER="$PWD/scripts/compile-cost.sh"
#   COMPILE_COST_LOG=/tmp/cost.log CCACHE_DISABLE=1 ninja -C build-measure -j3
# (CCACHE_PROGRAM takes the place of ccache as the compile launcher, so nothing is cached.)
#   scripts/compile-cost.sh --report /tmp/cost.log
# Each line of the log reads "cpu_seconds wall_seconds kind output-file".
set -u
if [ "${1:-}" = "--report" ]; then
  log=${2:?log file}
  awk '{ cpu[$3] += $1; n[$3]++ } END {
         for (k in cpu) printf "%-8s %6d steps %10.1f cpu s\n", k, n[k], cpu[k] }' "$log"
  echo "heaviest:"
  sort -rn "$log" | head -n "${3:-15}"
  exit 0
fi
log=${COMPILE_COST_LOG:-/tmp/compile-cost.log}
kind=link
out=?
prev=
for a in "$@"; do
  [ "$a" = "-c" ] && kind=compile
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
tf=$(mktemp)
/usr/bin/time -f "%U %S %e" -o "$tf" "$@"
rc=$?
read -r u s e <"$tf" || true
rm -f "$tf"
awk -v u="${u:-0}" -v s="${s:-0}" -v e="${e:-0}" -v k="$kind" -v o="$out" \
  'BEGIN { printf "%.2f %.2f %s %s\n", u + s, e, k, o }' >>"$log"
exit $rc

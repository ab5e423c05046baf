#!/usr/bin/env bash
# Fails, naming file:line, on raw ::mkdir, ::rename or std::ofstream in src/ and cmd/: directories,
# renames and file writes go through src/sys (files.h, beneath.h), which keeps modes exact and
# writes atomic. Tests and test helpers beside the code (*_test.cpp, *_test.h, test_*,
# testing_*) may use them freely. Usage: check-raw-fileops.sh [source dir]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The few files that must keep a raw call, each with a one-line reason beside it.
allowed=(
)

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  base=$(basename "$file")
  case "$file" in src/sys/*) continue ;; esac
  case "$base" in *_test.cpp | *_test.h | test_* | testing_*) continue ;; esac
  # Comments may name the calls.
  code=${text%%//*}
  if ! grep -qE '::(mkdir|rename)[[:space:]]*\(|std::ofstream' <<<"$code"; then continue; fi
  for a in "${allowed[@]}"; do [[ "$a" == "$file" ]] && continue 2; done
  echo "$file:$line: raw file operation; use sys/files.h or sys/beneath.h:${text}"
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.h' '::(mkdir|rename)[[:space:]]*\(|std::ofstream' src cmd || true)
exit $status

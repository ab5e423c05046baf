#!/usr/bin/env bash
# Checks the names of the tree's own code against .clang-tidy (readability-identifier-naming) with
# Debian's clang-tidy-16 and the compile commands of a configured build (of a unity build: those of
# the same configuration without batches, configured in BUILD/names-db).
#
#   scripts/check-names.sh [-p BUILD] [-j JOBS] [PACKAGE...]
#       Checks the sources of src/ and cmd/ (not tests, not test support) and the headers of src/
#       they include. With packages named, reports only names declared in src/PACKAGE/.
#   scripts/check-names.sh --fix [-p BUILD] [-j JOBS] PACKAGE...
#       Renames what the check finds in the named packages (snake_case functions become the
#       helpers' camelCase) at every use in every translation unit of the build, tests, benchmarks
#       and fuzz harnesses included. Tests and test support of those packages keep their names.
#       clang-tidy 16 misplaces some renames at implicit `this` and implicit lambda captures:
#       read the diff (a changed token that is not a renamed name) and build afterwards. Give a
#       package's public functions PascalCase by hand.
# Exits 0 when no name is reported, 1 when some are, 2 on a usage or tool error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${QUILLMAR_BUILD:-build-ci}
jobs=$(nproc)
fix=0
packages=()
while [ $# -gt 0 ]; do
  case "$1" in
    -p) build=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --fix) fix=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "check-names: unknown option $1" >&2; exit 2 ;;
    *) packages+=("$1"); shift ;;
  esac
done

tidy=$(command -v clang-tidy-16 || true)
apply=$(command -v clang-apply-replacements-16 || true)
if [ -z "$tidy" ]; then
  echo "check-names: clang-tidy-16 is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "check-names: $db is missing: configure the build first" >&2
  exit 2
fi
if grep -q '/Unity/unity_[0-9]*_cxx\.cxx"' "$db"; then
  # A unity build's compile database names the batch files, not the sources. The names are checked
  # with the compile commands of the same configuration without batches: configured beside the
  # build (in BUILD/names-db), never built.
  cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  names_build=$build/names-db
  if ! cmake -S "$root" -B "$names_build" -G Ninja -DQUILLMAR_UNITY_BUILD=OFF \
      "-DCMAKE_BUILD_TYPE=$(cached CMAKE_BUILD_TYPE)" "-DQUILLMAR_SANITIZE=$(cached QUILLMAR_SANITIZE)" \
      "-DQUILLMAR_TSAN=$(cached QUILLMAR_TSAN)" "-DQUILLMAR_TESTS=$(cached QUILLMAR_TESTS)" \
      "-DQUILLMAR_BENCH=$(cached QUILLMAR_BENCH)" > "$build/names-db.log" 2>&1; then
    cat "$build/names-db.log" >&2
    echo "check-names: configuring $names_build failed" >&2
    exit 2
  fi
  build=$names_build
  db=$build/compile_commands.json
fi
if [ $fix -eq 1 ] && { [ ${#packages[@]} -eq 0 ] || [ -z "$apply" ]; }; then
  echo "check-names: --fix needs clang-apply-replacements-16 and at least one package" >&2
  exit 2
fi
for p in "${packages[@]}"; do
  if [ ! -d "src/$p" ]; then
    echo "check-names: no package src/$p" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Test sources and the test support beside a package are not checked.
test_file='(_test\.(cpp|h)|/test_[^/]*\.(cpp|h)|/testing_[^/]*\.h)'
pkg_re='.*'
if [ ${#packages[@]} -gt 0 ]; then
  pkg_re="($(IFS='|'; echo "${packages[*]}"))"
fi

python3 - "$db" "$root" > "$work/files" <<'PY'
import json, sys
seen = set()
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if f not in seen:
        seen.add(f)
        print(f)
PY
if [ $fix -eq 1 ]; then
  grep -E "^$root/(src|cmd|testing|bench|fuzz)/" "$work/files" > "$work/units" || true
else
  grep -E "^$root/(src|cmd)/" "$work/files" | grep -Ev "$test_file\$" > "$work/units" || true
  if [ ${#packages[@]} -gt 0 ]; then
    # A package's names are declared in its own sources and headers, and its sources include
    # its headers.
    grep -E "^$root/src/$pkg_re/" "$work/units" > "$work/units.pkg" || true
    mv "$work/units.pkg" "$work/units"
  fi
fi

header_filter="^$root/src/$pkg_re/"
mkdir -p "$work/out" "$work/fixes"
export tidy build header_filter work fix
run_one() {
  local f=$1 id
  id=$(printf '%s' "$f" | md5sum | cut -c1-16)
  local args=(-p "$build" --quiet "--header-filter=$header_filter" --extra-arg=-w)
  if [ "$fix" -eq 1 ]; then
    args+=("--export-fixes=$work/fixes/$id.yaml")
  fi
  # The exit status tells only whether names were reported; the output says which.
  "$tidy" "${args[@]}" "$f" > "$work/out/$id" 2>&1 || true
}
export -f run_one
xargs -a "$work/units" -d '\n' -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

# A compiler error means a name could not be checked: say so rather than pass.
if grep -h -E '^[^ ]+:[0-9]+:[0-9]+: error: .*\[clang-diagnostic-error\]$' "$work"/out/* \
    | sort -u > "$work/broken" && [ -s "$work/broken" ]; then
  cat "$work/broken" >&2
  echo "check-names: clang-tidy could not compile some files" >&2
  exit 2
fi

grep -h -E "^$root/src/$pkg_re/[^:]+:[0-9]+:[0-9]+: (warning|error): .*\[readability-identifier-naming" \
  "$work"/out/* | sed -E 's/ \[readability-identifier-naming.*//; s/: (warning|error): /: /' \
  | grep -Ev "^[^:]*$test_file:" | sed "s|^$root/||" | sort -u > "$work/names" || true

if [ $fix -eq 1 ]; then
  python3 - "$root" "$pkg_re" "$test_file" "$work/fixes" "$work/apply" <<'PY'
import os, re, sys, yaml
root, pkg_re, test_file, src, dst = sys.argv[1:]
keep = re.compile(re.escape(root) + "/src/" + pkg_re + "/")
tests = re.compile(test_file + "$")
os.makedirs(dst)
for i, name in enumerate(sorted(os.listdir(src))):
    # Every scalar stays text: a new name such as Yes must not come back as a boolean.
    doc = yaml.load(open(os.path.join(src, name)), Loader=yaml.BaseLoader)
    if not doc:
        continue
    diags = [d for d in doc.get("Diagnostics", [])
             if d.get("DiagnosticName") == "readability-identifier-naming"
             and keep.match(d["DiagnosticMessage"]["FilePath"])
             and not tests.search(d["DiagnosticMessage"]["FilePath"])]
    if diags:
        doc["Diagnostics"] = diags
        yaml.safe_dump(doc, open(os.path.join(dst, "%05d.yaml" % i), "w"))
PY
  "$apply" "$work/apply"
  echo "check-names: renamed $(wc -l < "$work/names") names; build and test, then check again" >&2
  exit 0
fi

if [ -s "$work/names" ]; then
  cat "$work/names"
  echo "check-names: $(wc -l < "$work/names") names break the naming rules (.clang-tidy)" >&2
  exit 1
fi

#!/usr/bin/env bash
# The code checks: clang-format (every C++ file), clang-tidy (the C++ files changed since the
# branch left main, plus a few fixed ones), ESLint (page, stand-in, walk-through, fixtures) and the
# type check of the plain JavaScript. Exits non-zero when any of them finds something.
#
#   ORVEL_LINT_BASE=REV   what "changed" is measured against (default: the merge base with main)
#   ORVEL_LINT_ALL=1      clang-tidy over every C++ source (slow: about 20 s of CPU a file)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

failed=0
check() {  # check NAME COMMAND...: runs one check and remembers a failure
  local name=$1; shift
  echo "--- $name"
  if ! "$@"; then echo "--- $name FAILED"; failed=1; fi
}

cpp_files() { git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h'; }

format_check() {
  cpp_files | xargs -r clang-format --dry-run -Werror
}

# clang-tidy reads how each file is compiled from the build folder; a configure makes it.
tidy_sources() {
  if [ -n "${ORVEL_LINT_ALL:-}" ]; then
    git ls-files -- 'src/*.cpp' 'tests/*.cpp'
    return
  fi
  local base=${ORVEL_LINT_BASE:-}
  if [ -z "$base" ]; then
    base=$(git merge-base HEAD main 2>/dev/null || git merge-base HEAD origin/main 2>/dev/null || true)
  fi
  {
    # Always: the core's sources, so that a run on main itself still checks something.
    git ls-files -- 'src/core/*.cpp'
    [ -n "$base" ] && git diff --name-only --diff-filter=AM "$base" -- 'src/*.cpp' 'tests/*.cpp'
    # A changed header: the sources beside it (its own .cpp, which includes it).
    [ -n "$base" ] && git diff --name-only --diff-filter=AM "$base" -- 'src/*.h' 'tests/*.h' |
      sed 's/\.h$/.cpp/' | while read -r f; do [ -f "$f" ] && echo "$f"; done
    git ls-files --others --exclude-standard -- 'src/*.cpp' 'tests/*.cpp'
  } | sort -u
}

tidy_check() {
  local db=build
  if [ ! -f "$db/compile_commands.json" ]; then
    cmake -S . -B "$db" -G Ninja >/dev/null || return 1
  fi
  local files
  files=$(tidy_sources | grep -F -f <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$db/compile_commands.json" |
    sed "s|^$top/||" | sort -u) -x || true)
  [ -n "$files" ] || { echo "no C++ sources to check"; return 0; }
  echo "$files" | sed 's/^/  /'
  # GCC's warning flags in the build are not clang's; the checks, not the warnings, matter here.
  local report
  report=$(echo "$files" | xargs -r -n 4 -P "$(nproc)" clang-tidy -p "$db" --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>&1 |
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter')
  [ -z "$report" ] || echo "$report"
  ! grep -q -E ': (error|warning): ' <<<"$report"
}

node_tools() {
  [ -x node_modules/.bin/eslint ] || { echo "node_modules missing: run scripts/install-deps.sh"; return 1; }
}

eslint_check() {
  node_tools && node_modules/.bin/eslint --max-warnings 0 ui devservice scripts/walkthrough tests/fixtures eslint.config.mjs
}

js_types_check() {
  node_tools && node_modules/.bin/tsc -p tsconfig.checkjs.json
}

check "clang-format" format_check
check "clang-tidy" tidy_check
check "eslint" eslint_check
check "JavaScript types" js_types_check
exit $failed

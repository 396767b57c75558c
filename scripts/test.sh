#!/usr/bin/env bash
# Runs every test and check: the module rule (scripts/check-includes.sh), the code checks
# (scripts/lint.sh), the full suite, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short bounded run of each fuzz target.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh || exit 1

passed=0
failed=0
step() {  # step NAME COMMAND...: runs one phase and counts it
  local name=$1; shift
  echo "=== $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "=== $name FAILED"; fi
}

suite_failed=0
full_suite() {
  scripts/build.sh build -DORVEL_WERROR=ON || return 1
  (cd build && ctest --output-on-failure -j2 --timeout 600) || { suite_failed=1; return 1; }
}

sanitized_units() {
  CC=gcc CXX=g++ ORVEL_BUILD_TARGET=unit-tests scripts/build.sh build-asan \
    -DORVEL_SANITIZE=ON -DORVEL_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Debug -DORVEL_WERROR=ON &&
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       ctest -L unit --output-on-failure -j2)
}

fuzz_briefly() {
  CC=clang CXX=clang++ ORVEL_BUILD_TARGET=fuzzers scripts/build.sh build-fuzz \
    -DORVEL_FUZZ=ON -DORVEL_BUILD_APP=OFF -DORVEL_WERROR=OFF || return 1
  local ok=0
  for f in build-fuzz/fuzz/*; do
    [ -x "$f" ] || continue
    local name corpus
    name=$(basename "$f")
    corpus=$(mktemp -d)
    [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$corpus/"
    echo "fuzzing $name for ${ORVEL_FUZZ_SECONDS:-10}s"
    if ! "$f" -max_total_time="${ORVEL_FUZZ_SECONDS:-10}" -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1; then
      tail -n 60 "$corpus.log"; ok=1
    fi
    rm -rf "$corpus" "$corpus.log"
  done
  return $ok
}

# First: it takes a second and needs no build.
step "module rule (ARCHITECTURE.md)" scripts/check-includes.sh
step "full suite" full_suite
# After the build: clang-tidy reads how each file is compiled from it.
step "code checks" scripts/lint.sh
step "unit tests under ASan+UBSan" sanitized_units
step "fuzz targets" fuzz_briefly

# The suite's output is long; what failed, and why, is repeated here where a reader of the
# log's end finds it.
failure_digest() {
  local tmp=build/Testing/Temporary
  [ "$suite_failed" -eq 1 ] && [ -s "$tmp/LastTestsFailed.log" ] || return 0
  echo
  echo "=== what failed in the full suite"
  cat "$tmp/LastTestsFailed.log"
  grep -a -E -A10 ': Failure$' "$tmp/LastTest.log" | head -n 150
  grep -a -E '^\[  FAILED  \]' "$tmp/LastTest.log" | sort -u
}

failure_digest
echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

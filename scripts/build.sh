#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configure (once) and build into DIR.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}; shift || true
target=${ORVEL_BUILD_TARGET:-all}
cd "$top"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
else
  [ $# -eq 0 ] || cmake "$dir" "$@" >/dev/null
fi
cmake --build "$dir" --target "$target" -- -j"$(nproc)"

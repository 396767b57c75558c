#!/usr/bin/env bash
# The program's main job against local stand-ins; completed once publishing lands.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh build
./build/orvelstream --help
echo "run: publishing to a local receiver is not built yet"

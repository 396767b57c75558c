#!/usr/bin/env bash
# scripts/check-includes.sh: checks that no source under src/ includes a module that the module
# rule of ARCHITECTURE.md forbids it. Prints each offending include and fails; silent otherwise.
# A module missing from the table below fails too, so that a new one gets its place in the rule.
# It also checks that no header under tests/ shares its path with one under src/: tests compile
# with both folders as include roots, src/ first, so such a header would be silently shadowed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/src"

# What each module may include besides itself (keep in step with ARCHITECTURE.md). The WebRTC
# layer, webrtc_pub/rtc, counts as a module of its own below the rest of webrtc_pub.
declare -A may_use=(
  [core]=""
  [storage]="core"
  [net]="core"
  [encoder]="core"
  [capture]="core encoder"
  [commands]="core storage net encoder capture"
  [webrtc_pub/rtc]="core"
  [webrtc_pub]="core net encoder capture webrtc_pub/rtc"
  [updater]="core net commands"
  [shell]="core storage commands updater"
  [cli]="core storage encoder capture commands webrtc_pub webrtc_pub/rtc"
)
# Single headers allowed across the rule: the publisher implements the stream commands' port.
declare -A also_allowed=(
  [webrtc_pub]="commands/publisher_port.h"
)

module_of() {  # module_of PATH: the module a source file or an included header belongs to
  case $1 in
    webrtc_pub/rtc/*) echo webrtc_pub/rtc ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

failed=0
for dir in */; do
  [[ -v may_use[${dir%/}] ]] && continue
  echo "src/${dir%/}: a module the rule does not name (add it to ARCHITECTURE.md and $0)"
  failed=1
done

while IFS=: read -r file line text; do
  module=$(module_of "$file")
  header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
  used=$(module_of "$header")
  [ -n "$used" ] || continue                 # a header beside the file
  [ -d "${header%%/*}" ] || continue         # not one of ours
  [ "$used" = "$module" ] && continue
  [[ " ${may_use[$module]:-} " == *" $used "* ]] && continue
  [[ " ${also_allowed[$module]:-} " == *" $header "* ]] && continue
  echo "src/$file:$line: $module may not include $header"
  failed=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' --include='*.in' \
  -- */ || true)

while IFS= read -r header; do
  [ -e "$top/src/$header" ] || continue
  echo "tests/$header: src/$header has the same include path (rename the test's header)"
  failed=1
done < <(cd "$top/tests" && find . -path ./fixtures -prune -o -name '*.h' -printf '%P\n')
exit $failed

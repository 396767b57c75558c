#!/usr/bin/env bash
# `make run`: the program against the local service stand-in.
#
# With a display: starts the stand-in (unless one already answers at the address the program was
# built for) and the program's window, and says what to do; the stand-in's console, with the
# one-time codes and the viewer addresses, shows here. Ctrl-C ends everything this started.
#
# Without a display (or RUN_VIRTUAL=1): the whole product on a virtual desktop, walked through
# automatically as a new user would, with a viewer watching; prints what the viewer received.
#
# Environment: ORVEL_RUN_BUILD_DIR (default build), RUN_SECONDS (default 20: how long the
# walk-through's viewer watches), RUN_VIRTUAL=1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ORVEL_RUN_BUILD_DIR:-build}

scripts/install-deps.sh
ORVEL_BUILD_TARGET=orvelstream scripts/build.sh "$build"

have_display() { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }

if [ "${RUN_VIRTUAL:-0}" = 1 ] || ! have_display; then
  echo "run: no display here: the whole program on a virtual desktop, walked through automatically"
  ORVEL_BUILD_TARGET=orvel_demo_desktop scripts/build.sh "$build"
  exec node --experimental-websocket --no-warnings scripts/walkthrough/walk.mjs --build "$build" --seconds "${RUN_SECONDS:-20}"
fi

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
service_url=$(setting ORVEL_SERVICE_URL)
anon_key=$(setting ORVEL_SERVICE_ANON_KEY)

pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if curl -s -o /dev/null --max-time 1 "$service_url"; then
  echo "run: a service already answers at $service_url: the program uses it (its console shows the codes)"
else
  port=${service_url##*:}
  port=${port%%/*}
  node devservice/server.js --port "$port" --anon-key "$anon_key" > >(sed -u 's/^/  service | /') 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "$service_url" && break; sleep 0.1; done
fi

cat <<TEXT

run: the program's window is opening. In it:
  1. accept the terms of service;
  2. sign in with any e-mail address: the one-time code shows below, in the service's
     line "one-time code for <your address>";
  3. press "Start streaming"; once it says Live, open the address of the service's line
     "watch it at http://…/watch/…" in a browser to watch yourself.
Ctrl-C here ends the program and the service.

TEXT
"$build/orvelstream" &
pids+=($!)
wait "${pids[-1]}" || true

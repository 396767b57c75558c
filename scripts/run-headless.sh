#!/usr/bin/env bash
# `make run-headless`: streams without the window (`orvelstream publish`) to a local WHIP receiver
# (werift, an independent WebRTC stack) and prints what arrived. With a display and a sound server it streams the real screen and sound; without them it
# starts a virtual display with a moving test scene and a sound server playing a 440 Hz tone.
#
# Environment: RUN_SECONDS (default 20), RUN_QUALITY (default p1080), ORVEL_RUN_BUILD_DIR (default
# build), RUN_VIRTUAL=1 forces the virtual desktop even when a real one is there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${RUN_SECONDS:-20}
quality=${RUN_QUALITY:-p1080}
build=${ORVEL_RUN_BUILD_DIR:-build}

scripts/install-deps.sh
# Only what this needs: the program and the virtual desktop's scene and tone.
ORVEL_BUILD_TARGET=orvelstream scripts/build.sh "$build"
ORVEL_BUILD_TARGET=orvel_demo_desktop scripts/build.sh "$build"

work=$(mktemp -d /tmp/orvel-run-XXXXXX)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

have_display() { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }
have_sound() { pactl info >/dev/null 2>&1; }

virtual=${RUN_VIRTUAL:-0}
if [ "$virtual" != 1 ] && have_display && have_sound; then
  echo "run: streaming the real screen ($DISPLAY) and the system sound"
else
  echo "run: no display and sound server in use here: starting a virtual desktop"
  # Virtual display: the X server picks a free display number and writes it to fd 3.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension RANDR -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 3>"$work/display" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "run: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"

  # Sound server: a private PulseAudio with a null sink as the default output.
  mkdir -p "$work/pulse"
  HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" XDG_CONFIG_HOME="$work/pulse/config" \
  PULSE_RUNTIME_PATH="$work/pulse/runtime" PULSE_STATE_PATH="$work/pulse/state" \
  DBUS_SESSION_BUS_ADDRESS=disabled: \
    pulseaudio --daemonize=no -n --system=false --exit-idle-time=-1 --disallow-exit --use-pid-file=false \
      --log-target=stderr --log-level=error \
      -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
      -L "module-null-sink sink_name=orvel_null rate=48000 channels=2" >"$work/pulse.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$work/pulse/native"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "run: PulseAudio did not start"; cat "$work/pulse.log"; exit 1; }

  # The scene (colour bars with a moving block) and the tone.
  "$build/tests/webrtc_pub/publisher/orvel_demo_desktop" --tone-hz 440 --fps 60 &
  pids+=($!)
  sleep 0.5
  echo "run: virtual desktop $DISPLAY 1920x1080, sound server $PULSE_SERVER with a 440 Hz tone"
fi

# The local WHIP receiver.
receiver_dir=tests/fixtures/whip-receiver
mkfifo "$work/receiver.out"
node "$receiver_dir/whip-receiver.js" --port 0 --out-dir "$work/received" --summary "$work/summary.json" \
  >"$work/receiver.out" 2>"$work/receiver.err" &
receiver_pid=$!
pids+=($receiver_pid)
exec 4<"$work/receiver.out"
whip_url=""
while IFS= read -r -t 30 line <&4; do
  case "$line" in
    *'"event":"listening"'*)
      whip_url=$(printf '%s' "$line" | sed -n 's/.*"whip_url":"\([^"]*\)".*/\1/p')
      break ;;
  esac
done
[ -n "$whip_url" ] || { echo "run: the WHIP receiver did not start"; cat "$work/receiver.err"; exit 1; }
cat <&4 >/dev/null &  # keep draining its event lines
pids+=($!)
echo "run: WHIP receiver listening at $whip_url"

echo "run: streaming $quality for $seconds s"
status=0
ORVELSTREAM_WHIP_URL="$whip_url" "$build/orvelstream" publish --quality "$quality" --duration "$seconds" || status=$?

# Let the receiver write its summary and files, then read them.
kill -TERM "$receiver_pid" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$receiver_pid" 2>/dev/null || break; sleep 0.1; done

echo
echo "=== what the receiver got"
if [ -f "$work/summary.json" ]; then
  node -e '
    const s = require(process.argv[1]);
    const v = (s.tracks || {}).video || {}, a = (s.tracks || {}).audio || {};
    console.log(`connection: ${s.connection_state}, offers answered: ${s.answered_count}, DELETE received: ${s.delete_received}`);
    console.log(`video: ${v.packets || 0} RTP packets, ${((v.bytes || 0) / 1e6).toFixed(1)} MB, ${v.frames || 0} frames, ${v.keyframes || 0} keyframes, SSRC/PT as signalled: ${v.ssrc_ok}/${v.pt_ok}`);
    console.log(`audio: ${a.packets || 0} RTP packets, ${((a.bytes || 0) / 1e3).toFixed(0)} kB, SSRC/PT as signalled: ${a.ssrc_ok}/${a.pt_ok}`);
  ' "$work/summary.json"
fi
video="$work/received/video.h264"
audio="$work/received/audio.ogg"
if [ -s "$video" ]; then
  probe=$(ffprobe -v error -count_frames -select_streams v:0 \
            -show_entries stream=width,height,nb_read_frames -of csv=p=0 "$video" 2>/dev/null || true)
  IFS=, read -r w h frames <<<"$probe"
  fps=$(awk -v f="${frames:-0}" -v s="$seconds" 'BEGIN { printf "%.1f", f / s }')
  echo "video decoded: ${w}x${h}, ${frames} frames, ${fps} frames per second over ${seconds} s"
else
  echo "video decoded: nothing received"
fi
if [ -s "$audio" ]; then
  levels=$(ffmpeg -hide_banner -nostats -i "$audio" -af volumedetect -f null - 2>&1 | grep -E "mean_volume|max_volume" | sed 's/.*\] //' | tr '\n' ' ')
  dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$audio" 2>/dev/null || echo "?")
  echo "audio decoded: ${dur} s of Opus, level: ${levels}"
else
  echo "audio decoded: nothing received"
fi
exit "$status"

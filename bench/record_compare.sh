#!/usr/bin/env bash
# The recording benchmark: records the same moving screen (every pixel
# changing at 60 Hz, each frame numbered) with the same tone in the system
# sound, with ffmpeg (x11grab + pulse) and with Vostrel's engine, at the
# same encoder settings, and prints one table. Not a test: it prints figures.
#
#   bench/record_compare.sh [--build DIR] [--seconds 20] [--configs "1080p60 1080p30 720p60"]
#                           [--recorders "ffmpeg vostrel"] [--cores N] [--keep DIR]
#                           [--engine-preset NAME] [--busy] [--cost-scale S]
#
# --cores N pins both recorders to the same N cores (taskset, cores 0 to N-1):
# the comparison on a small machine, where Vostrel picks its encoder preset by
# the cores it may use and ffmpeg keeps veryfast.
# --engine-preset "" lets the engine choose its x264 setting from the costs
# this machine measured (as the program does); the default is veryfast.
# --busy and --cost-scale emulate a slower CPU: a busy loop beside the
# recorders on every core (each core then runs them at about half speed),
# and the engine's measured costs multiplied by S, as that CPU would measure
# them. The costs are measured before the recordings, into a cache folder of
# the run's own.
#
# The engine half runs when DIR/bench/record_engine was built (it is, once the
# engine is in the tree). Runs its own Xvfb and PulseAudio servers.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
source "$VOSTREL_ROOT/scripts/test-env.sh"
source "$VOSTREL_ROOT/bench/moving_screen.sh"

BUILD="$VOSTREL_ROOT/build"
SECONDS_TO_RECORD=20
CONFIGS="1080p60 1080p30 720p60"
RECORDERS="ffmpeg vostrel"
KEEP=""
CORES=""
BITRATE=15000000
ENGINE_PRESET=veryfast
BUSY=""
COST_SCALE=1
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --seconds) SECONDS_TO_RECORD="$2"; shift 2 ;;
    --configs) CONFIGS="$2"; shift 2 ;;
    --recorders) RECORDERS="$2"; shift 2 ;;
    --keep) KEEP="$2"; shift 2 ;;
    --cores) CORES="$2"; shift 2 ;;
    --engine-preset) ENGINE_PRESET="$2"; shift 2 ;;
    --busy) BUSY=1; shift ;;
    --cost-scale) COST_SCALE="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
TOOLS="$BUILD/bench"
for tool in moving_screen mp4_probe run_measured; do
  [[ -x "$TOOLS/$tool" ]] || { log "missing $TOOLS/$tool: build the tree first (cmake --build $BUILD)"; exit 1; }
done
if [[ " $RECORDERS " == *" vostrel "* && ! -x "$TOOLS/record_engine" ]]; then
  log "no $TOOLS/record_engine (the engine is not in this tree): recording with ffmpeg only"
  RECORDERS="${RECORDERS//vostrel/}"
fi
PIN=()
PINNED="not pinned"
if [[ -n "$CORES" ]]; then
  ((CORES >= 1 && CORES <= $(nproc))) || { log "--cores needs 1 to $(nproc)"; exit 2; }
  PIN=(taskset -c "0-$((CORES - 1))")
  PINNED="both pinned to $CORES cores (taskset -c 0-$((CORES - 1))); the engine picks its x264 preset by the cores it may use"
fi
OUT="${KEEP:-$VOSTREL_TEST_TMP/out}"
mkdir -p "$OUT"
export XDG_CACHE_HOME="$OUT/cache"
rm -rf "$XDG_CACHE_HOME"
if [[ " $RECORDERS " == *" vostrel "* ]]; then
  "$TOOLS/encoder_bench" --costs "$COST_SCALE" >"$OUT/costs.txt" || { log "cannot measure the encoder costs"; exit 1; }
fi

start_test_display
start_test_pulse
XSERVER_PID="$(tr -d ' \n' <"/tmp/.X${DISPLAY#:}-lock")"

# CPU seconds a process has used so far (user + system, from /proc).
process_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz }' "/proc/$1/stat"
}

start_tone_and_moving_screen "$TOOLS" "$OUT" || exit 1

# The X server's cost of the moving screen alone, to set against the recorders'.
sleep 1
x0="$(process_cpu "$XSERVER_PID")"; s0="$(process_cpu "$SCREEN_PID")"
sleep 5
x1="$(process_cpu "$XSERVER_PID")"; s1="$(process_cpu "$SCREEN_PID")"
XSERVER_IDLE="$(awk -v a="$x0" -v b="$x1" 'BEGIN { printf "%.3f", (b - a) / 5 }')"
SCREEN_CPU="$(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.3f", (b - a) / 5 }')"
BUSY_NOTE="no other load"
if [[ -n "$BUSY" ]]; then
  for ((core = 0; core < $(nproc); core++)); do
    taskset -c "$core" bash -c 'while :; do :; done' &
    VOSTREL_CLEANUP+=("kill $!")
  done
  BUSY_NOTE="a busy loop on each of the $(nproc) cores beside the recorders"
  sleep 1
fi
LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"

value() { sed -n "s/^$2=//p" "$1" | head -1; }

# record_ffmpeg FPS HEIGHT FILE MEASURE
record_ffmpeg() {
  local scale=()
  ((${2} < 1080)) && scale=(-vf "scale=-2:$2")
  "$TOOLS/run_measured" --out "$4" --stop-after "$SECONDS_TO_RECORD" --signal INT -- \
    "${PIN[@]}" ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f x11grab -framerate "$1" -video_size 1920x1080 -i "$DISPLAY+0,0" \
      -f pulse -i test_speakers.monitor \
      "${scale[@]}" -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p -b:v "$BITRATE" \
      -c:a aac -b:a 128k "$3" 2>"$3.log"
  echo "stop_seconds=$(value "$4" stop_to_exit_seconds)" >>"$4"
}

# record_vostrel FPS HEIGHT FILE MEASURE
record_vostrel() {
  local dir="$OUT/vostrel-$1-$2"
  rm -rf "$dir" && mkdir -p "$dir"
  local target="$2"
  ((target >= 1080)) && target=0
  "$TOOLS/run_measured" --out "$4" -- \
    "${PIN[@]}" "$TOOLS/record_engine" --fps "$1" --bitrate "$BITRATE" --height "$target" \
      --seconds "$SECONDS_TO_RECORD" --out "$dir" --result "$4.engine" --preset "$ENGINE_PRESET" 2>"$3.log"
  cat "$4.engine" >>"$4" 2>/dev/null || true
  local made
  made="$(value "$4" path)"
  [[ -n "$made" && -f "$made" ]] && mv "$made" "$3"
}

declare -A R
for config in $CONFIGS; do
  height="${config%p*}"
  fps="${config#*p}"
  for recorder in $RECORDERS; do
    file="$OUT/$recorder-$config.mp4"
    measure="$OUT/$recorder-$config.measure"
    probe="$OUT/$recorder-$config.probe"
    rm -f "$file" "$measure" "$probe"
    log "recording $config with $recorder for $SECONDS_TO_RECORD s"
    xa="$(process_cpu "$XSERVER_PID")"
    "record_$recorder" "$fps" "$height" "$file" "$measure" || true
    xb="$(process_cpu "$XSERVER_PID")"
    if [[ ! -s "$file" ]]; then
      log "$recorder made no file for $config (see $file.log)"
      continue
    fi
    "$TOOLS/mp4_probe" "$file" --screen-fps 60 --fps "$fps" >"$probe" || { log "cannot read $file"; continue; }
    key="$recorder/$config"
    dur="$(value "$probe" video_duration)"
    R[$key.frames]="$(value "$probe" frames_written)"
    R[$key.expected]="$((fps * SECONDS_TO_RECORD))"
    R[$key.distinct]="$(value "$probe" distinct_frames)"
    R[$key.missed]="$(value "$probe" screen_frames_missed_after_1s)"
    R[$key.duration]="$dur"
    R[$key.size]="$(value "$probe" width)x$(value "$probe" height)"
    R[$key.cpu]="$(awk -v c="$(value "$measure" cpu_seconds)" -v d="$SECONDS_TO_RECORD" 'BEGIN { printf "%.3f", c / d }')"
    R[$key.xcpu]="$(awk -v a="$xa" -v b="$xb" -v d="$SECONDS_TO_RECORD" 'BEGIN { printf "%.3f", (b - a) / d }')"
    R[$key.rss]="$(awk -v k="$(value "$measure" peak_rss_kb)" 'BEGIN { printf "%.0f", k / 1024 }')"
    R[$key.stop]="$(printf '%.3f' "$(value "$measure" stop_seconds)")"
    R[$key.short]="$(printf '%.3f' "$(value "$probe" audio_shortfall)")"
  done
done
LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
row() { printf '%-8s %-15s %9s %7s %8s %6s %7s %6s %7s %6s %6s %8s\n' "$@"; }

echo
echo "Recording benchmark: $SECONDS_TO_RECORD s of a 1920x1080 screen changing every pixel at 60 Hz, libx264 veryfast Main yuv420p 15 Mbit/s, AAC 128k"
echo "Recorders: $PINNED; $BUSY_NOTE."
echo "Engine's x264 setting: ${ENGINE_PRESET:-its own choice from the costs measured here${COST_SCALE:+ (x $COST_SCALE)}}."
[[ -s "$OUT/costs.txt" ]] && sed 's/^/  /' "$OUT/costs.txt"
echo "Moving screen: $SCREEN_CPU cores itself; X server with the moving screen alone: $XSERVER_IDLE cores."
echo "Machine: $(nproc) cores, load average $LOAD_START at the start, $LOAD_END at the end (shared machine: figures are noisy)."
echo
row config recorder frames/exp "frames%" distinct missed "video s" "cpu/s" "X cpu/s" "RSS MB" "stop s" "audio -s"
for config in $CONFIGS; do
  for recorder in $RECORDERS; do
    k="$recorder/$config"
    [[ -n "${R[$k.frames]:-}" ]] || { row "$config" "$recorder" "no file" - - - - - - - - -; continue; }
    row "$config" "$recorder" "${R[$k.frames]}/${R[$k.expected]}" \
      "$(awk -v a="${R[$k.frames]}" -v b="${R[$k.expected]}" 'BEGIN { printf "%.1f", 100 * a / b }')" \
      "${R[$k.distinct]}" "${R[$k.missed]}" "$(printf '%.2f' "${R[$k.duration]}")" "${R[$k.cpu]}" "${R[$k.xcpu]}" "${R[$k.rss]}" "${R[$k.stop]}" "${R[$k.short]}"
  done
  f="ffmpeg/$config"
  v="vostrel/$config"
  if [[ -n "${R[$f.frames]:-}" && -n "${R[$v.frames]:-}" ]]; then
    row "$config" "vostrel/ffmpeg" "$(ratio "${R[$v.frames]}" "${R[$f.frames]}")" - \
      "$(ratio "${R[$v.distinct]}" "${R[$f.distinct]}")" - - \
      "$(ratio "${R[$v.cpu]}" "${R[$f.cpu]}")" "$(ratio "${R[$v.xcpu]}" "${R[$f.xcpu]}")" \
      "$(ratio "${R[$v.rss]}" "${R[$f.rss]}")" "$(ratio "${R[$v.stop]}" "${R[$f.stop]}")" \
      "$(ratio "${R[$v.short]}" "${R[$f.short]}")"
  fi
done
echo
echo "frames: video frames in the file / fps x $SECONDS_TO_RECORD s; distinct: different frame numbers read from the pictures;"
echo "missed: screen frames missing after the first second at the requested rate; video s: video track length; cpu/s: recorder CPU seconds per"
echo "recorded second ($SECONDS_TO_RECORD s from start to stop; X cpu/s: the X server's, moving screen included);"
echo "RSS: recorder's peak resident memory; stop: stop signal or stop_recording to complete file;"
echo "audio -s: how much shorter the audio track is than the video track (negative: longer)."
echo "Targets for Vostrel: frames >= 99 %, cpu <= 0.8 x ffmpeg, RSS <= 0.5 x ffmpeg, stop <= ffmpeg, audio within 0.020 s of the video."
[[ -n "$KEEP" ]] && echo "Files and logs: $OUT"
exit 0

#!/usr/bin/env bash
# What a SIGKILL costs a recording: records a numbered moving screen (60 Hz,
# every pixel changing) with a tone in the system sound through the engine
# (record_engine), kills it at a random instant 3 to 7 s after its file
# appears, and prints per kill how many seconds had been recorded and how
# many the file kept (video and audio). Not a test: it prints figures.
#
#   bench/kill_loss.sh [--build DIR] [--engine PATH] [--kills 10] [--fps "30 60"] [--keep DIR]
#
# --engine runs another record_engine binary (an older build, for a before
# and after). Runs its own Xvfb and PulseAudio servers.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
source "$VOSTREL_ROOT/scripts/test-env.sh"
source "$VOSTREL_ROOT/bench/moving_screen.sh"

BUILD="$VOSTREL_ROOT/build"
ENGINE=""
KILLS=10
FPS_LIST="30 60"
KEEP=""
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --engine) ENGINE="$2"; shift 2 ;;
    --kills) KILLS="$2"; shift 2 ;;
    --fps) FPS_LIST="$2"; shift 2 ;;
    --keep) KEEP="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
TOOLS="$BUILD/bench"
ENGINE="${ENGINE:-$TOOLS/record_engine}"
for tool in "$TOOLS/moving_screen" "$TOOLS/mp4_probe" "$ENGINE"; do
  [[ -x "$tool" ]] || { log "missing $tool: build the tree first (cmake --build $BUILD)"; exit 1; }
done
OUT="${KEEP:-$VOSTREL_TEST_TMP/out}"
mkdir -p "$OUT"

start_test_display
start_test_pulse

# Frames numbered on the grid: a late screen does not shift the kill instants.
start_tone_and_moving_screen "$TOOLS" "$OUT" --on-grid 1 || exit 1

echo "Kill benchmark: 1920x1080 moving screen at 60 Hz, engine $ENGINE (libx264, the engine's own preset choice), 15 Mbit/s"
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start."
python3 "$VOSTREL_ROOT/bench/kill_loss.py" --engine "$ENGINE" --probe "$TOOLS/mp4_probe" \
  --screen "$OUT/moving_screen.txt" --out "$OUT" --kills "$KILLS" --fps $FPS_LIST
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
[[ -n "$KEEP" ]] && echo "Files: $OUT"
exit 0

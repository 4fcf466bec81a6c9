#!/usr/bin/env bash
# The recording benchmark through the control bar: the real program on the
# end-to-end tests' desktop (openbox, xcompmgr, trayer) records a moving
# screen by its record button, and ffmpeg x11grab + libx264 veryfast records
# the same screen in the same run. Prints frames, distinct frames and CPU.
#
#   bench/bar_compare.sh [--build DIR] [--seconds 20] [--configs "60 30-strokes"] [--cores N]
#                        [--busy] [--cost-scale S]
#
# 60: 1080p60 with the whole screen moving; 30-strokes: 1080p30 with a band
# moving at the top and strokes drawn on the drawing layer for 12 s.
# --cores N pins the program (every thread of it and of its web processes)
# and ffmpeg to cores 0 to N-1. --busy and --cost-scale emulate a slower CPU
# as in record_compare.sh: a busy loop beside the recorders on every core,
# and the program's measured encoder costs multiplied by S.
#
# Not a test: it prints figures.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
source "$VOSTREL_ROOT/scripts/test-env.sh"

BUILD="$VOSTREL_ROOT/build"
ARGS=()
BUSY=""
COST_SCALE=1
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --seconds | --configs | --cores) ARGS+=("$1" "$2"); shift 2 ;;
    --busy) BUSY=1; ARGS+=("$1"); shift ;;
    --cost-scale) COST_SCALE="$2"; ARGS+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in vostrel bench/moving_screen bench/mp4_probe bench/run_measured bench/encoder_bench; do
  [[ -x "$BUILD/$tool" ]] || { log "missing $BUILD/$tool: build the tree first (cmake --build $BUILD)"; exit 1; }
done

start_test_display
start_test_pulse
WORK="$VOSTREL_TEST_TMP/bench"
mkdir -p "$WORK"
# The program's encoder costs, measured before the run into a cache of its own.
export XDG_CACHE_HOME="$WORK/cache"
"$BUILD/bench/encoder_bench" --costs "$COST_SCALE" >"$WORK/costs.txt" || { log "cannot measure the encoder costs"; exit 1; }
if [[ -n "$BUSY" ]]; then
  for ((core = 0; core < $(nproc); core++)); do
    taskset -c "$core" bash -c 'while :; do :; done' &
    VOSTREL_CLEANUP+=("kill $!")
  done
fi
dbus-run-session -- /usr/bin/python3 "$VOSTREL_ROOT/bench/bar_compare.py" --build "$BUILD" --work "$WORK" \
  "${ARGS[@]}"

#!/usr/bin/env bash
# The idle-cost benchmark: the real program on its own Xvfb desktop (window
# manager, compositing manager, tray host, as the end-to-end tests run it),
# measured from the outside in its everyday states. Prints the cores of the
# program's whole process tree (web processes included) and of the X server,
# and the tree's peak resident memory, per state; then a recording with the
# drawing layer on (distinct frames of a moving screen) and a 1080p60
# recording's tree peak against ffmpeg's in the same run.
#
#   bench/idle_cost.sh [--build DIR] [--seconds 10] [--record-seconds 20] [--repeat 1] [--states-only]
#
# Not a test: it prints figures.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
source "$VOSTREL_ROOT/scripts/test-env.sh"

BUILD="$VOSTREL_ROOT/build"
ARGS=()
while (($#)); do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --seconds | --record-seconds | --repeat) ARGS+=("$1" "$2"); shift 2 ;;
    --states-only) ARGS+=("$1"); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
for tool in vostrel bench/moving_screen bench/mp4_probe bench/run_measured; do
  [[ -x "$BUILD/$tool" ]] || { log "missing $BUILD/$tool: build the tree first (cmake --build $BUILD)"; exit 1; }
done

start_test_display
start_test_pulse
dbus-run-session -- /usr/bin/python3 "$VOSTREL_ROOT/bench/idle_cost.py" --build "$BUILD" \
  --work "$VOSTREL_TEST_TMP/bench" "${ARGS[@]}"

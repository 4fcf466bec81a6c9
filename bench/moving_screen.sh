# The recorded scene of the recording benchmarks: a 1 kHz tone into the test
# speakers and the numbered moving screen at 60 Hz. Source after
# scripts/test-env.sh, once its display and sound server run.

# start_tone_and_moving_screen TOOLS OUT [OPTION VALUE...]: the screen's
# output goes to OUT/moving_screen.txt, its process id to SCREEN_PID; both
# end with the test servers. The options go to moving_screen.
start_tone_and_moving_screen() {
  local tools="$1" out="$2"
  shift 2
  sox -q -n -t raw -r 44100 -e signed -b 16 -c 2 - synth 3600 sine 1000 gain -6 2>/dev/null |
    pacat --device=test_speakers --rate=44100 --channels=2 --format=s16le --latency-msec=20 &
  VOSTREL_CLEANUP+=("kill $!")
  "$tools/moving_screen" --fps 60 "$@" >"$out/moving_screen.txt" 2>&1 &
  SCREEN_PID=$!
  VOSTREL_CLEANUP+=("kill $SCREEN_PID")
  for _ in $(seq 100); do
    grep -q '^ready' "$out/moving_screen.txt" && return 0
    sleep 0.1
  done
  log "the moving screen did not start"
  cat "$out/moving_screen.txt" >&2
  return 1
}

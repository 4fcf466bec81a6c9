# The private servers the integration tests run against. Source after lib.sh.
# Each start_* exports what clients need and registers its own cleanup.

VOSTREL_TEST_TMP="$(mktemp -d /tmp/vostrel-test.XXXXXX)"
VOSTREL_CLEANUP=()
cleanup_test_env() {
  local i
  for ((i = ${#VOSTREL_CLEANUP[@]} - 1; i >= 0; i--)); do eval "${VOSTREL_CLEANUP[$i]}" || true; done
  # A server that was just signalled may still write its files: try again
  # after a moment, and never let the clean-up change the exit status.
  rm -rf "$VOSTREL_TEST_TMP" 2>/dev/null || { sleep 1; rm -rf "$VOSTREL_TEST_TMP" 2>/dev/null; } || true
}
trap cleanup_test_env EXIT

# An Xvfb screen of 1920×1080×24 on a free display number, with MIT-SHM.
start_test_display() {
  local n=90
  while [[ -e "/tmp/.X11-unix/X$n" || -e "/tmp/.X$n-lock" ]]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR >"$VOSTREL_TEST_TMP/xvfb.log" 2>&1 &
  local pid=$!
  VOSTREL_CLEANUP+=("kill $pid")
  export DISPLAY=":$n"
  local i
  for i in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  log "Xvfb did not start"; cat "$VOSTREL_TEST_TMP/xvfb.log" >&2; return 1
}

# A private PulseAudio server: a null sink "Test Speakers" at a fixed 44100 Hz
# (its monitor is the loopback) and a mono 44100 Hz source "Test Microphone"
# carrying a 440 Hz tone. The microphone is a remapped source over the monitor
# of a second null sink "Mic Feed" that a background player feeds: unlike a
# sine source it hands over short fragments as a real microphone does.
start_test_pulse() {
  local dir="$VOSTREL_TEST_TMP/pulse"
  mkdir -p "$dir/runtime" "$dir/home"
  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=test_speakers rate=44100 norewinds=1 sink_properties=device.description="Test\ Speakers"
load-module module-null-sink sink_name=mic_feed rate=44100 channels=1 norewinds=1 sink_properties=device.description="Mic\ Feed"
load-module module-remap-source source_name=test_mic master=mic_feed.monitor rate=44100 channels=1 master_channel_map=mono channel_map=mono source_properties=device.description="Test\ Microphone"
set-default-sink test_speakers
set-default-source test_mic
PA
  XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" \
    pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
      --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
  local pid=$!
  VOSTREL_CLEANUP+=("kill $pid")
  export PULSE_SERVER="unix:$dir/native"
  export VOSTREL_TEST_PULSE_DIR="$dir"
  local i
  for i in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    log "PulseAudio did not start"; cat "$dir/pulse.log" >&2 || true; return 1
  fi
  start_test_mic_tone
}

# Plays the microphone's 440 Hz tone into mic_feed for an hour, in small pieces.
start_test_mic_tone() {
  setsid bash -c 'sox -q -n -t raw -r 44100 -e float -b 32 -c 1 - synth 3600 sine 440 vol 0.5 |
    pacat --device=mic_feed --rate=44100 --channels=1 --format=float32le --latency-msec=200 \
      --stream-name="Test microphone tone"' >/dev/null 2>&1 &
  local pid=$!
  VOSTREL_CLEANUP+=("kill -- -$pid")
  local i
  for i in $(seq 100); do
    pactl list short sink-inputs | grep -q . && return 0
    sleep 0.1
  done
  log "The microphone tone did not start"; cat "$dir/pulse.log" >&2 || true; return 1
}

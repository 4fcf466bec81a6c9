#pragma once

// Stand-ins for a recording's audio threads: device threads that only wait
// for the stop flag, and a mixer that sends a 1 kHz tone every 10 ms with as
// many samples as real time has delivered, as a device would.

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/synthetic_media.h"
#include "platform/clock.h"
#include "recorder/thread_args.h"
#include "state/shared_values.h"

namespace vostrel::fakes {

inline void wait_for_stop(const SharedFlag& stop) {
  while (!load_flag(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

inline void tone_mixer_main(MixerArgs args, Clock& clock) {
  ToneSource tone;
  int64_t produced = 0;
  while (!load_flag(args.stop)) {
    clock.sleep_for(std::chrono::milliseconds(10));
    const int64_t ts = (clock.now() - args.start).count() / 100;
    const int64_t due = ts * AUDIO_SAMPLE_RATE / 10'000'000;
    std::vector<float> samples = tone.next(static_cast<size_t>(due - produced));
    produced = due;
    const int64_t duration = packet_duration(samples.size());
    if (args.packet_tx.try_send(AudioPacket{std::move(samples), ts, duration}) == SendResult::disconnected) {
      return;
    }
  }
}

}  // namespace vostrel::fakes

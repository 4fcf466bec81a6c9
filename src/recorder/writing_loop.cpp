#include <algorithm>
#include <optional>
#include <string>

#include "common/diagnostics.h"
#include "common/tick_schedule.h"
#include "recorder/pipeline.h"
#include "recorder/video_grid.h"

namespace vostrel {
namespace {

// The line of a write error that ends the writing (see ends_writing).
using EndingError = std::optional<std::string>;

// Writes the line of a failed write; answers it when the failure ends the writing.
EndingError report_write(const SinkStatus& written, const char* prefix, int64_t timestamp) {
  if (written) return std::nullopt;
  std::string line = prefix + std::to_string(timestamp) + "): " + written.error().debug_form();
  diag_line(line);
  if (ends_writing(written.error())) return line;
  return std::nullopt;
}

EndingError write_audio_packet(MediaSink& sink, const AudioPacket& packet, const char* prefix) {
  return report_write(sink.write_audio(packet.samples, packet.timestamp, packet.duration), prefix, packet.timestamp);
}

}  // namespace

std::chrono::nanoseconds frame_interval(uint32_t fps) {
  if (fps <= 1) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

std::optional<std::string> run_writing_loop(const WritingSession& session) {
  // The capture grabs on a fixed schedule (the start is the instant of one
  // of its grabs), and the ticks after the first fall half a slot after the
  // grabs' phase: a picture is offered well before the tick that takes it.
  // A tick close to the grab instants took some pictures at once and others
  // at the next tick, and each time the order turned a picture met a full
  // queue and was never offered. The phase is the one the grabs show
  // (GrabPhase), as the grab the start was set by may have come late.
  std::chrono::nanoseconds deadline = session.start - session.interval / 2;
  std::optional<size_t> current_slot;  // none until the first index arrives
  VideoGrid grid(session.fps);
  GrabPhase grab_phase(session.interval);
  std::chrono::nanoseconds ticking_phase{0};  // the offset the deadlines are on

  auto write_picture = [&](const FrameBuffer& frame, int64_t slot) -> EndingError {
    const int64_t video_time = grid.time_of(slot);
    // The slot counts as written also when the write failed.
    grid.record_written(slot);
    return report_write(session.sink.write_video(frame, video_time, grid.duration_of(slot)),
                        "Video WriteSample error (ts=", video_time);
  };

  while (!load_flag(session.stop)) {
    // Every waiting audio packet goes out before the tick's video frame.
    while (std::optional<AudioPacket> packet = session.audio_packets.try_receive()) {
      if (EndingError ended = write_audio_packet(session.sink, *packet, "Audio WriteSample error (ts=")) {
        return ended;
      }
    }
    std::optional<size_t> arrived;
    while (std::optional<size_t> index = session.frame_slots.try_receive()) {
      if (*index < TEXTURE_RING_SIZE) arrived = *index;
    }

    const std::chrono::nanoseconds now = session.clock.now() - session.start;
    auto held = [&]() -> const FrameBuffer& {
      return current_slot ? session.ring.slot(*current_slot) : session.ring.blank();
    };
    if (arrived) {
      // Both the held slot and the new one are the loop's until it takes
      // the next index.
      // A picture that carries no grab instant arrived since the last tick:
      // taken for one grabbed a frame before this one.
      const std::optional<std::chrono::nanoseconds> grabbed = session.ring.grabbed_at(*arrived);
      if (grabbed) grab_phase.add(*grabbed - session.start);
      const int64_t slot = grid.picture_slot(grabbed ? *grabbed - session.start : now - session.interval);
      // A picture grabbed late in a slot goes into the next one, and one
      // grabbed after a stall of the capture further on: the slots between
      // keep the held picture up.
      const auto [first_held, end_held] = grid.held_slots_before(slot, now);
      for (int64_t between = first_held; between < end_held; ++between) {
        if (EndingError ended = write_picture(held(), between)) return ended;
      }
      current_slot = arrived;
      if (EndingError ended = write_picture(session.ring.slot(*arrived), slot)) return ended;
    } else if (std::optional<int64_t> slot = grid.repeat_slot(now)) {
      if (EndingError ended = write_picture(held(), *slot)) return ended;
    }

    // A late tick is not made up: the next one runs at once, on the
    // schedule's phase, which follows the grabs' phase.
    const std::chrono::nanoseconds after = session.clock.now();
    const std::chrono::nanoseconds moved = grab_phase.offset() - ticking_phase;
    ticking_phase = grab_phase.offset();
    deadline = next_deadline_on_phase(deadline + session.interval + moved, session.interval, after);
    if (after < deadline) session.clock.sleep_for(deadline - after);
  }
  return std::nullopt;
}

void drain_audio_at_shutdown(MediaSink& sink, AudioPacketReceiver& audio_packets) {
  while (std::optional<AudioPacket> packet = audio_packets.try_receive()) {
    if (write_audio_packet(sink, *packet, "Audio WriteSample error (shutdown, ts=")) return;
  }
}

}  // namespace vostrel

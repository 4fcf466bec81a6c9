#include <algorithm>
#include <optional>
#include <string>

#include "common/diagnostics.h"
#include "recorder/pipeline.h"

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
  std::chrono::nanoseconds deadline = session.start;
  std::optional<size_t> current_slot;  // none until the first index arrives
  int64_t previous_video_time = 0;

  while (!load_flag(session.stop)) {
    // Every waiting audio packet goes out before the tick's video frame.
    while (std::optional<AudioPacket> packet = session.audio_packets.try_receive()) {
      if (EndingError ended = write_audio_packet(session.sink, *packet, "Audio WriteSample error (ts=")) {
        return ended;
      }
    }
    while (std::optional<size_t> index = session.frame_slots.try_receive()) {
      if (*index < TEXTURE_RING_SIZE) current_slot = *index;
    }

    int64_t video_time = (session.clock.now() - session.start).count() / 100;
    int64_t duration = std::max<int64_t>(video_time - previous_video_time, 1);
    const FrameBuffer& frame = current_slot ? session.ring.slot(*current_slot) : session.ring.blank();
    if (EndingError ended = report_write(session.sink.write_video(frame, video_time, duration),
                                         "Video WriteSample error (ts=", video_time)) {
      return ended;
    }
    previous_video_time = video_time;

    // A late tick is not made up: the schedule starts again from now.
    deadline += session.interval;
    std::chrono::nanoseconds now = session.clock.now();
    if (now < deadline) {
      session.clock.sleep_for(deadline - now);
    } else {
      deadline = now;
    }
  }
  return std::nullopt;
}

void drain_audio_at_shutdown(MediaSink& sink, AudioPacketReceiver& audio_packets) {
  while (std::optional<AudioPacket> packet = audio_packets.try_receive()) {
    if (write_audio_packet(sink, *packet, "Audio WriteSample error (shutdown, ts=")) return;
  }
}

}  // namespace vostrel

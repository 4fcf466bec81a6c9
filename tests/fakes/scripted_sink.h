/*
 * A media sink fake whose behaviour is scripted, and whose calls are recorded, in a
 * ScriptedSinkState that the test shares by pointer. factory gives a sink factory that logs
 * "open", stores the path, and either fails or builds a ScriptedSink on that same state. Each sink
 * call then appends to calls or to the write lists and fails at the scripted step or write index.
 * The destructor adds "released", so a test can see when the sink was let go relative to finalize.
 */
#pragma once

// A media sink that records every call and fails where the test says.
// The state outlives the sink, so a test can read it after run_recording
// has released the sink.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/media_sink.h"

namespace vostrel::fakes {

enum class SinkStep {
  open,
  add_video_stream,
  set_video_input,
  add_audio_stream,
  set_audio_input,
  begin_writing
};

struct VideoWrite {
  // Only the frame's address is kept, so it can be read only while the writer still keeps that
  // frame alive.
  const FrameBuffer* frame;
  int64_t timestamp;
  int64_t duration;
};

struct AudioWrite {
  // The samples are copied, so they stay readable after the call returns.
  std::vector<float> samples;
  int64_t timestamp;
  int64_t duration;
};

struct ScriptedSinkState {
  // Script.
  std::optional<SinkStep> fail_at;
  // Every scripted failure, whether at a step, a write or finalize, returns this one error.
  PlatformError error{0xFFFFFFE4u, "No space left on device"};
  std::set<size_t> failing_video_writes;  // indices of write_video calls that fail
  std::set<size_t> failing_audio_writes;
  bool fail_finalize = false;
  // Indices of the calls that throw std::runtime_error("scripted throw").
  std::set<size_t> throwing_video_writes;
  std::set<size_t> throwing_audio_writes;
  std::function<void(size_t index)> after_video_write;  // runs on the writing thread

  // Record.
  std::vector<std::string> calls;  // set-up steps, "finalize", "released"
  VideoOutputType video_output;
  VideoInputType video_input;
  std::vector<VideoWrite> videos;
  std::vector<AudioWrite> audios;
  std::string path;

  // Only one set-up step can fail at a time, the one named in fail_at.
  bool failing(SinkStep step) const { return fail_at == step; }
};

class ScriptedSink final : public MediaSink {
 public:
  explicit ScriptedSink(std::shared_ptr<ScriptedSinkState> state) : state_(std::move(state)) {}
  ~ScriptedSink() override { state_->calls.push_back("released"); }

  SinkStatus add_video_stream(const VideoOutputType& type) override {
    state_->video_output = type;
    return step("add_video_stream", SinkStep::add_video_stream);
  }
  SinkStatus set_video_input(const VideoInputType& type) override {
    state_->video_input = type;
    return step("set_video_input", SinkStep::set_video_input);
  }
  SinkStatus add_audio_stream(const AudioOutputType&) override {
    return step("add_audio_stream", SinkStep::add_audio_stream);
  }
  SinkStatus set_audio_input(const AudioInputType&) override {
    return step("set_audio_input", SinkStep::set_audio_input);
  }
  SinkStatus begin_writing() override { return step("begin_writing", SinkStep::begin_writing); }

  SinkStatus write_video(const FrameBuffer& frame, int64_t timestamp, int64_t duration) override {
    // The index counts earlier writes from 0, so index 2 is the third write_video call.
    size_t index = state_->videos.size();
    state_->videos.push_back({&frame, timestamp, duration});
    // The hook runs before any throw or failure, so it sees every write, including ones scripted
    // to fail.
    if (state_->after_video_write) state_->after_video_write(index);
    // A throw takes priority over a failure at the same index; the write is already recorded
    // either way.
    if (state_->throwing_video_writes.count(index)) throw std::runtime_error("scripted throw");
    if (state_->failing_video_writes.count(index)) return fail(state_->error);
    return {};
  }
  SinkStatus write_audio(std::span<const float> samples, int64_t timestamp, int64_t duration) override {
    size_t index = state_->audios.size();
    state_->audios.push_back({{samples.begin(), samples.end()}, timestamp, duration});
    if (state_->throwing_audio_writes.count(index)) throw std::runtime_error("scripted throw");
    if (state_->failing_audio_writes.count(index)) return fail(state_->error);
    return {};
  }
  SinkStatus finalize() override {
    state_->calls.push_back("finalize");
    if (state_->fail_finalize) return fail(state_->error);
    return {};
  }

  static MediaSinkFactory factory(std::shared_ptr<ScriptedSinkState> state) {
    // The lambda shares the state pointer, so every sink it opens records into the same state.
    return [state](const std::filesystem::path& path) -> Result<std::unique_ptr<MediaSink>, PlatformError> {
      state->calls.push_back("open");
      state->path = path.string();
      // A failed open creates no sink, so no "released" follows it.
      if (state->failing(SinkStep::open)) return fail(state->error);
      return std::unique_ptr<MediaSink>(std::make_unique<ScriptedSink>(state));
    };
  }

 private:
  SinkStatus step(const char* name, SinkStep which) {
    // Each set-up step is recorded by name before its failure check, so a failing step still
    // appears in calls.
    state_->calls.push_back(name);
    if (state_->failing(which)) return fail(state_->error);
    return {};
  }

  std::shared_ptr<ScriptedSinkState> state_;
};

}  // namespace vostrel::fakes

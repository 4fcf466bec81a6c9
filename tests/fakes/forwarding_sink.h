#pragma once

// A media sink that hands every call to a real one; tests and benchmarks
// derive from it to watch or steer one call (counting or stopping at the
// video frames) without restating the rest.

#include <memory>
#include <span>
#include <utility>

#include "platform/media_sink.h"

namespace vostrel::fakes {

class ForwardingSink : public MediaSink {
 public:
  explicit ForwardingSink(std::unique_ptr<MediaSink> inner) : inner_(std::move(inner)) {}
  SinkStatus add_video_stream(const VideoOutputType& t) override { return inner_->add_video_stream(t); }
  SinkStatus set_video_input(const VideoInputType& t) override { return inner_->set_video_input(t); }
  SinkStatus add_audio_stream(const AudioOutputType& t) override { return inner_->add_audio_stream(t); }
  SinkStatus set_audio_input(const AudioInputType& t) override { return inner_->set_audio_input(t); }
  SinkStatus begin_writing() override { return inner_->begin_writing(); }
  SinkStatus write_video(const FrameBuffer& f, int64_t ts, int64_t d) override {
    return inner_->write_video(f, ts, d);
  }
  SinkStatus write_audio(std::span<const float> s, int64_t ts, int64_t d) override {
    return inner_->write_audio(s, ts, d);
  }
  SinkStatus finalize() override { return inner_->finalize(); }

 private:
  std::unique_ptr<MediaSink> inner_;
};

}  // namespace vostrel::fakes

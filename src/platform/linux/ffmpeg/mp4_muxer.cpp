#include "platform/linux/ffmpeg/mp4_muxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/diagnostics.h"
#include "platform/linux/ffmpeg/sink_time.h"

namespace vostrel {
namespace {

using ffmpeg::av_error;

constexpr int kIoBufferBytes = 64 * 1024;
// How often write() looks at the file (its name on the disk, its writeback).
constexpr std::chrono::seconds kLookInterval{1};
// The media time a fragment holds.
constexpr std::chrono::microseconds kFragmentDuration{250'000};

}  // namespace

// The file as the muxer writes it: its descriptor, the I/O context over it
// and what went wrong with it.
struct Mp4Muxer::File {
  ~File() {
    io.reset();  // writes what the buffer holds
    if (fd >= 0) ::close(fd);
  }

  // The I/O context's writes. After the first failure nothing more is
  // written, so the file stays what went in before it.
  static int write(void* opaque, uint8_t* data, int size) {
    File& file = *static_cast<File*>(opaque);
    if (file.write_errno) return AVERROR(file.write_errno);
    if (file.removed) return AVERROR(ENOENT);
    for (int done = 0; done < size;) {
      ssize_t n = ::write(file.fd, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file.write_errno = errno;
        return AVERROR(file.write_errno);
      }
      done += static_cast<int>(n);
    }
    return size;
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    File& file = *static_cast<File*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(file.fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    off_t at = ::lseek(file.fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  // Once a second (or `now`): a file whose name was removed (its folder
  // deleted) takes writes that nobody will ever read, so it counts as
  // failed once its link count is 0. A file still there has its fragments
  // so far sent on to the disk, without waiting: they are safe from a power
  // loss sooner, and at the stop only the last second is left to sync.
  void look_at_file(bool now) {
    if (removed) return;
    const auto time = std::chrono::steady_clock::now();
    if (!now && time < next_look) return;
    next_look = time + kLookInterval;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      removed = true;
      return;
    }
    if (!now) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  int fd = -1;
  ffmpeg::IoContextPtr io;
  int write_errno = 0;  // of the first failed write
  bool removed = false;
  std::chrono::steady_clock::time_point next_look;
  FinishHook after_finish_step;
};

Mp4Muxer::Mp4Muxer(std::unique_ptr<File> file, ffmpeg::OutputContext output)
    : file_(std::move(file)), output_(std::move(output)) {}
Mp4Muxer::Mp4Muxer(Mp4Muxer&&) noexcept = default;
Mp4Muxer::~Mp4Muxer() = default;

Result<Mp4Muxer, PlatformError> Mp4Muxer::open(const std::filesystem::path& path,
                                               FinishHook after_finish_step) {
  auto file = std::make_unique<File>();
  file->after_finish_step = std::move(after_finish_step);
  // Read and write: the finish reads the fragment headers back.
  file->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file->fd < 0) return fail(av_error(AVERROR(errno)));
  file->next_look = std::chrono::steady_clock::now() + kLookInterval;

  AVFormatContext* raw = nullptr;
  int err = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
  if (err < 0 || !raw) return fail(av_error(err < 0 ? err : AVERROR(ENOMEM)));
  ffmpeg::OutputContext output(raw);
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return fail(av_error(AVERROR(ENOMEM)));
  file->io.reset(
      avio_alloc_context(buffer, kIoBufferBytes, 1, file.get(), nullptr, &File::write, &File::seek));
  if (!file->io) {
    av_free(buffer);
    return fail(av_error(AVERROR(ENOMEM)));
  }
  output->pb = file->io.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  return Mp4Muxer(std::move(file), std::move(output));
}

bool Mp4Muxer::wants_global_header() const {
  return output_->oformat->flags & AVFMT_GLOBALHEADER;
}

Result<AVStream*, PlatformError> Mp4Muxer::add_video_stream(const AVCodecContext& codec) {
  AVStream* stream = avformat_new_stream(output_.get(), nullptr);
  if (!stream) return fail(av_error(AVERROR(ENOMEM)));
  stream->time_base = kTimeBase100ns;
  stream->avg_frame_rate = codec.framerate;
  stream->sample_aspect_ratio = codec.sample_aspect_ratio;
  if (int err = avcodec_parameters_from_context(stream->codecpar, &codec); err < 0)
    return fail(av_error(err));
  return stream;
}

Result<AVStream*, PlatformError> Mp4Muxer::add_audio_stream(const AVCodecContext& codec) {
  AVStream* stream = avformat_new_stream(output_.get(), nullptr);
  if (!stream) return fail(av_error(AVERROR(ENOMEM)));
  stream->time_base = codec.time_base;
  if (int err = avcodec_parameters_from_context(stream->codecpar, &codec); err < 0)
    return fail(av_error(err));
  return stream;
}

std::optional<PlatformError> Mp4Muxer::file_error() const {
  if (file_->removed) return av_error(AVERROR(ENOENT), "the recording's file was removed from the disk");
  if (file_->write_errno) return av_error(AVERROR(file_->write_errno));
  return std::nullopt;
}

SinkStatus Mp4Muxer::begin(int video_timescale) {
  AVDictionary* raw = nullptr;
  av_dict_set_int(&raw, "video_track_timescale", video_timescale, 0);
  // Fragmented: the index of the first fragment, then a fragment every
  // kFragmentDuration of media (cut by time, not at keyframes: a fragment
  // need not begin with one), each complete on disk once written. A
  // recording cut off (killed, power lost) plays up to its last fragment:
  // a kill loses that much, plus what the encoders still hold. A disk that
  // fills up cuts the file back to its last whole fragment. At the stop
  // the trailer adds the random-access index (what a file keeps whose
  // finish fails), then finish makes the file a regular one.
  av_dict_set(&raw, "movflags", "delay_moov+default_base_moof", 0);
  av_dict_set_int(&raw, "frag_duration", kFragmentDuration.count(), 0);
  // Each fragment goes to the file when it is cut, not when the I/O buffer
  // fills (a still screen fills it only every few seconds).
  output_->flush_packets = 1;
  std::unique_ptr<AVDictionary, ffmpeg::DictionaryDeleter> muxer_options(raw);
  AVDictionary* opts = muxer_options.release();
  int err = avformat_write_header(output_.get(), &opts);
  muxer_options.reset(opts);
  if (err >= 0 && avio_tell(output_->pb) == 0) {
    // The header waits for the first fragment: one byte (overwritten by the
    // header later) shows now whether the file takes anything at all.
    avio_w8(output_->pb, 0);
    avio_flush(output_->pb);
    if (output_->pb->error >= 0) avio_seek(output_->pb, 0, SEEK_SET);
  }
  if (err >= 0) {
    avio_flush(output_->pb);
    if (output_->pb->error < 0) err = output_->pb->error;
  }
  if (std::optional<PlatformError> error = file_error()) return fail(std::move(*error));
  if (err < 0) return fail(av_error(err));
  return {};
}

SinkStatus Mp4Muxer::write(AVPacket& packet, const AVCodecContext& codec, const AVStream& stream) {
  file_->look_at_file(false);
  if (std::optional<PlatformError> error = file_error()) {
    av_packet_unref(&packet);
    return fail(std::move(*error));
  }
  packet.stream_index = stream.index;
  av_packet_rescale_ts(&packet, codec.time_base, stream.time_base);
  int err = av_interleaved_write_frame(output_.get(), &packet);
  av_packet_unref(&packet);
  if (std::optional<PlatformError> error = file_error()) return fail(std::move(*error));
  if (err < 0) return fail(av_error(err));
  return {};
}

SinkStatus Mp4Muxer::finish() {
  file_->look_at_file(true);
  SinkStatus first = {};
  auto keep = [&first](SinkStatus s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  if (!file_error()) {
    // The last fragment and the random-access index.
    const int err = av_write_trailer(output_.get());
    avio_flush(output_->pb);
    if (std::optional<PlatformError> error = file_error()) {
      keep(fail(std::move(*error)));
    } else if (err < 0) {
      keep(fail(av_error(err)));
    } else if (output_->pb->error < 0) {
      keep(fail(av_error(output_->pb->error)));
    }
  } else {
    keep(fail(std::move(*file_error())));
  }
  if (first.ok()) {
    if (file_->after_finish_step) file_->after_finish_step(FinishStep::fragments_written);
    keep(finish_in_place(file_->fd, file_->after_finish_step));
  } else if (!file_->removed && lacks_room(file_->write_errno)) {
    // During the recording or with the last fragment. Nothing more goes
    // through the I/O context: what is left in its buffer, and the fragment
    // it belongs to, are lost with the cut.
    if (SinkStatus s = finish_cut_off(file_->fd, file_->after_finish_step); !s)
      diag_line("MP4 finish after the disk filled failed: " + s.error().debug_form() +
                "; the file is left fragmented");
  }
  keep(close());
  return first;
}

// Frees the muxer and closes the file; the descriptor's close reports what
// the file system could not write.
SinkStatus Mp4Muxer::close() {
  output_.close();
  file_->io.reset();
  const int fd = std::exchange(file_->fd, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(av_error(AVERROR(errno)));
  return {};
}

}  // namespace vostrel

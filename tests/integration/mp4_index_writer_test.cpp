#include "platform/linux/ffmpeg/mp4_index_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/mp4_readback.h"
#include "integration/sink_writing.h"
#include "integration/temp_dir.h"
#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"

namespace vostrel {
namespace {

using fakes::TempDir;

// Three seconds of video and audio, written by the sink (a regular MP4).
std::filesystem::path make_source(const TempDir& dir) {
  const SinkSetup s{320, 240, 320, 240, 30, 1'000'000};
  const std::filesystem::path path = dir.file("source.mp4");
  auto sink = open_writing(path, s);
  EXPECT_TRUE(sink);
  if (!sink) return path;
  write_recording(*sink, s, 3.0);
  EXPECT_TRUE(sink->finalize().ok());
  return path;
}

// Copies every packet of `source` into a fragmented MP4 at `target`, as
// the MP4 muxer writes it with `movflags` (and `extra` options).
void fragment(const std::filesystem::path& source, const std::filesystem::path& target, const char* movflags,
              const char* extra_key = nullptr, const char* extra_value = nullptr) {
  AVFormatContext* in = nullptr;
  ASSERT_GE(avformat_open_input(&in, source.c_str(), nullptr, nullptr), 0);
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
      in, [](AVFormatContext* f) { avformat_close_input(&f); });
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  AVFormatContext* out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mp4", target.c_str()), 0);
  ffmpeg::OutputContext output(out);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    ASSERT_TRUE(stream);
    ASSERT_GE(avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar), 0);
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[i]->time_base;
  }
  ASSERT_GE(avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE), 0);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", movflags, 0);
  if (extra_key) av_dict_set(&options, extra_key, extra_value, 0);
  const int header = avformat_write_header(out, &options);
  av_dict_free(&options);
  ASSERT_GE(header, 0);
  ffmpeg::PacketPtr packet(av_packet_alloc());
  while (av_read_frame(in, packet.get()) >= 0) {
    av_packet_rescale_ts(packet.get(), in->streams[packet->stream_index]->time_base,
                         out->streams[packet->stream_index]->time_base);
    ASSERT_GE(av_interleaved_write_frame(out, packet.get()), 0);
  }
  ASSERT_GE(av_write_trailer(out), 0);
}

SinkStatus finish(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(ffmpeg::av_error(AVERROR(errno)));
  SinkStatus finished = finish_in_place(fd);
  ::close(fd);
  return finished;
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct FragmentCase {
  const char* name;
  const char* movflags;
  const char* extra_key = nullptr;
  const char* extra_value = nullptr;
};
void PrintTo(const FragmentCase& c, std::ostream* os) {
  *os << c.name;
}

class IndexOfFragments : public ::testing::TestWithParam<FragmentCase> {};

// Whatever form the fragments take, the finished file reads back through
// libavformat packet for packet as the fragments did: the same data at
// the same times with the same keyframes, from one index at the end.
TEST_P(IndexOfFragments, ReadsBackPacketForPacketAsTheFragments) {
  const FragmentCase& c = GetParam();
  TempDir dir;
  const std::filesystem::path source = make_source(dir);
  const std::filesystem::path path = dir.file("fragmented.mp4");
  fragment(source, path, c.movflags, c.extra_key, c.extra_value);
  const std::vector<readback::Packet> fragmented = readback::read_packets(path.string());
  ASSERT_GT(fragmented.size(), 90u);
  const std::vector<std::string> before = readback::top_level_boxes(path.string());
  ASSERT_GT(std::count(before.begin(), before.end(), "moof"), 0);
  const readback::Mp4File before_file = readback::read_mp4(path.string());
  ASSERT_EQ(before_file.error, "");

  SinkStatus finished = finish(path);
  ASSERT_TRUE(finished.ok()) << finished.error().debug_form();

  const std::vector<std::string> boxes = readback::top_level_boxes(path.string());
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(boxes.back(), "moov");
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "free"),
            std::count(before.begin(), before.end(), "moof") +
                std::count(before.begin(), before.end(), "mfra") +
                std::count(before.begin(), before.end(), "free") + 1);
  const std::vector<readback::Packet> regular = readback::read_packets(path.string());
  ASSERT_EQ(regular.size(), fragmented.size());
  // Each track on its own, times from its first packet: libavformat places
  // a track with negative composition offsets at another start in
  // fragments than in a regular index (and so interleaves the tracks
  // otherwise); the steps between packets stay the same.
  auto by_track = [](const std::vector<readback::Packet>& packets) {
    std::map<int, std::vector<readback::Packet>> tracks;
    for (readback::Packet p : packets) {
      std::vector<readback::Packet>& track = tracks[p.stream];
      if (!track.empty()) {
        p.pts -= track.front().pts;
        p.dts -= track.front().dts;
      }
      track.push_back(p);
    }
    for (auto& [stream, track] : tracks) track.front().pts = track.front().dts = 0;
    return tracks;
  };
  auto a = by_track(fragmented), b = by_track(regular);
  ASSERT_EQ(a.size(), b.size());
  for (auto& [stream, packets] : a) {
    ASSERT_EQ(packets.size(), b[stream].size()) << "stream " << stream;
    for (size_t i = 0; i < packets.size(); ++i) {
      const readback::Packet &x = packets[i], &y = b[stream][i];
      EXPECT_TRUE(x == y) << "stream " << stream << " packet " << i << ": pts " << x.pts << "/" << y.pts
                          << " dts " << x.dts << "/" << y.dts << " size " << x.size << "/" << y.size
                          << " key " << x.key << "/" << y.key;
    }
  }
  readback::Mp4File file = readback::read_mp4(path.string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.decoded_frames, 90);
  EXPECT_NEAR(file.video.duration, before_file.video.duration, 1.0 / 30);
  EXPECT_NEAR(file.audio.duration, before_file.audio.duration, 1.0 / 30);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, IndexOfFragments,
    ::testing::Values(FragmentCase{"AFragmentPerKeyframeCountedFromItsHeader",
                                   "frag_keyframe+delay_moov+default_base_moof"},
                      FragmentCase{"ExplicitDataOffsets", "frag_keyframe+delay_moov"},
                      FragmentCase{"AnEmptyFirstIndex", "frag_keyframe+empty_moov+default_base_moof"},
                      FragmentCase{"FragmentsThatStartBetweenKeyframes",
                                   "frag_keyframe+delay_moov+default_base_moof", "frag_duration", "200000"},
                      FragmentCase{"NegativeCompositionOffsets",
                                   "frag_keyframe+delay_moov+default_base_moof+negative_cts_offsets"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that is not the muxer's fragments is left as it is, with an error:
// a regular MP4, one cut off inside a fragment, an empty file.
TEST(IndexOfFragments, LeavesAFileThatIsNotWholeFragmentsAsItIs) {
  TempDir dir;
  const std::filesystem::path source = make_source(dir);
  const std::filesystem::path cut = dir.file("cut.mp4");
  fragment(source, cut, "frag_keyframe+delay_moov+default_base_moof");
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 1000);
  const std::filesystem::path empty = dir.file("empty.mp4");
  std::ofstream{empty};
  for (const std::filesystem::path& path : {source, cut, empty}) {
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = bytes_of(path);
    SinkStatus finished = finish(path);
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().code, static_cast<uint32_t>(AVERROR_INVALIDDATA));
    EXPECT_EQ(finished.error().message.rfind("cannot read the fragments back: ", 0), 0u);
    EXPECT_TRUE(bytes_of(path) == bytes);
  }
}

}  // namespace
}  // namespace vostrel

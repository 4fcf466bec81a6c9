#include "platform/linux/ffmpeg/mp4_index_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/captured_lines.h"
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

// The sink's recording, fragmented as the muxer writes it, at `name`.
std::filesystem::path fragmented_source(const TempDir& dir, const char* name) {
  const std::filesystem::path path = dir.file(name);
  fragment(make_source(dir), path, "frag_keyframe+delay_moov+default_base_moof");
  return path;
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

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t get(const std::string& bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

void put(std::string& bytes, size_t at, uint64_t value, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (count - 1 - i)));
}

// The offset of a box in `bytes`: the `nth` top-level box of the first
// type, then inside it the first box of each next type (32-bit sizes, as
// the muxer writes headers); npos when there is none.
size_t box_at(const std::string& bytes, std::initializer_list<const char*> types, int nth = 1) {
  size_t begin = 0, end = bytes.size();
  size_t found = std::string::npos;
  bool top = true;
  for (const char* type : types) {
    found = std::string::npos;
    int seen = 0;
    for (size_t pos = begin; pos + 8 <= end;) {
      const uint64_t size = get(bytes, pos, 4) == 1 ? get(bytes, pos + 8, 8) : get(bytes, pos, 4);
      if (size < 8) break;
      if (bytes.compare(pos + 4, 4, type) == 0 && (!top || ++seen == nth)) {
        found = pos;
        break;
      }
      pos += size;
    }
    if (found == std::string::npos) return found;
    begin = found + 8;
    end = found + static_cast<size_t>(get(bytes, found, 4));
    top = false;
  }
  return found;
}

// Moves every fragment 4 GiB further into the file: a sparse free box
// before the first one. The fragments count their data from their own
// headers, so they stay whole; the random-access index is not read.
void move_fragments_past_4_gib(const std::filesystem::path& path) {
  const std::string bytes = bytes_of(path);
  const size_t first = box_at(bytes, {"moof"});
  ASSERT_NE(first, std::string::npos);
  const uint64_t hole = (uint64_t{4} << 30) + 65536;
  std::string free_box(16, '\0');
  put(free_box, 0, 1, 4);
  free_box.replace(4, 4, "free");
  put(free_box, 8, 16 + hole, 8);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string head = bytes.substr(0, first) + free_box;
  const std::string rest = bytes.substr(first);
  EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(head.size() + hole)),
            static_cast<ssize_t>(rest.size()));
  ::close(fd);
}

// The last top-level box of the file (the index a finish wrote).
std::string last_box(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const uint64_t size = std::filesystem::file_size(path);
  uint64_t pos = 0, last = 0;
  while (pos + 8 <= size) {
    std::string header(16, '\0');
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(header.data(), 16);
    uint64_t box = get(header, 0, 4) == 1 ? get(header, 8, 8) : get(header, 0, 4);
    if (box < 8) break;
    last = pos;
    pos += box;
  }
  std::string out(static_cast<size_t>(size - last), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(last));
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

struct FragmentCase {
  const char* name;
  const char* movflags;
  const char* extra_key = nullptr;
  const char* extra_value = nullptr;
  bool past_4_gib = false;  // the fragments moved 4 GiB into a sparse file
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
  if (c.past_4_gib) move_fragments_past_4_gib(path);
  const std::vector<std::string> moved = readback::top_level_boxes(path.string());

  SinkStatus finished = finish(path);
  ASSERT_TRUE(finished.ok()) << finished.error().debug_form();
  if (c.past_4_gib) {
    const std::string index = last_box(path);
    EXPECT_EQ(index.find("stco"), std::string::npos);
    EXPECT_NE(index.find("co64"), std::string::npos);
  }

  const std::vector<std::string> boxes = readback::top_level_boxes(path.string());
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(boxes.back(), "moov");
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "free"),
            std::count(moved.begin(), moved.end(), "moof") + std::count(moved.begin(), moved.end(), "mfra") +
                std::count(moved.begin(), moved.end(), "free") + 1);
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
                                   "frag_keyframe+delay_moov+default_base_moof+negative_cts_offsets"},
                      FragmentCase{"FragmentsPast4GiBInASparseFile",
                                   "frag_keyframe+delay_moov+default_base_moof", nullptr, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
  const char* name;
  // The file to finish, made from the fragmented and the regular one.
  std::function<std::string(std::string fragmented, const std::string& regular)> make;
};
void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedFragments : public ::testing::TestWithParam<DamageCase> {};

// A file that is not whole fragments of the muxer's is left as it is, with
// an error, before anything is written.
TEST_P(DamagedFragments, AreLeftAsTheyAre) {
  TempDir dir;
  const std::filesystem::path fragmented = fragmented_source(dir, "fragmented.mp4");
  const std::filesystem::path path = dir.file("damaged.mp4");
  const std::string bytes = GetParam().make(bytes_of(fragmented), bytes_of(dir.file("source.mp4")));
  write_bytes(path, bytes);
  SinkStatus finished = finish(path);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().code, static_cast<uint32_t>(AVERROR_INVALIDDATA));
  EXPECT_EQ(finished.error().message.rfind("cannot read the fragments back: ", 0), 0u)
      << finished.error().message;
  EXPECT_TRUE(bytes_of(path) == bytes);
}

// The first sample run of the first fragment (its trun).
size_t first_run(const std::string& bytes) {
  const size_t trun = box_at(bytes, {"moof", "traf", "trun"});
  EXPECT_NE(trun, std::string::npos);
  EXPECT_TRUE(get(bytes, trun + 8, 4) & 0x01) << "the run has no data offset";
  return trun;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedFragments,
    ::testing::Values(
        DamageCase{"ARegularMp4", [](std::string, const std::string& regular) { return regular; }},
        DamageCase{"CutInsideAFragment",
                   [](std::string f, const std::string&) { return f.substr(0, f.size() - 1000); }},
        DamageCase{"AnEmptyFile", [](std::string, const std::string&) { return std::string(); }},
        DamageCase{"ARunWhoseCountOverrunsItsTable",
                   [](std::string f, const std::string&) {
                     put(f, first_run(f) + 12, 0x00FFFFFF, 4);
                     return f;
                   }},
        DamageCase{"A64BitSizeSmallerThan16",
                   [](std::string f, const std::string&) {
                     const size_t moof = box_at(f, {"moof"});
                     put(f, moof, 1, 4);
                     put(f, moof + 8, 8, 8);
                     return f;
                   }},
        DamageCase{"ATrackFragmentOfSize0",
                   [](std::string f, const std::string&) {
                     put(f, box_at(f, {"moof", "traf"}), 0, 4);
                     return f;
                   }},
        DamageCase{"ARunPastTheEndOfTheFile",
                   [](std::string f, const std::string&) {
                     put(f, first_run(f) + 16, 0x7FFFFF00, 4);
                     return f;
                   }},
        DamageCase{"ARunInsideAFragmentHeader",
                   [](std::string f, const std::string&) {
                     put(f, first_run(f) + 16, 8, 4);  // from the moof's own start
                     return f;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The second fragment starts half the first one's length before the first
// one ends: the samples before the overlap are shortened, and every sample
// from the second fragment on keeps its time.
TEST(IndexOfFragments, AnOverlapLongerThanTheLastSampleKeepsTheLaterSamplesAtTheirTimes) {
  TempDir dir;
  const std::filesystem::path path = fragmented_source(dir, "overlap.mp4");
  std::string bytes = bytes_of(path);
  const size_t first = box_at(bytes, {"moof", "traf", "tfdt"}, 1);
  const size_t second = box_at(bytes, {"moof", "traf", "tfdt"}, 2);
  ASSERT_NE(second, std::string::npos);
  auto time_of = [&](size_t tfdt) { return get(bytes, tfdt + 12, bytes[tfdt + 8] == 1 ? 8 : 4); };
  const uint64_t overlap = (time_of(second) - time_of(first)) / 2;
  ASSERT_GT(overlap, 0u);
  put(bytes, second + 12, time_of(second) - overlap, bytes[second + 8] == 1 ? 8 : 4);
  write_bytes(path, bytes);
  const std::vector<readback::Packet> fragmented = readback::read_packets(path.string());

  SinkStatus finished = finish(path);
  ASSERT_TRUE(finished.ok()) << finished.error().debug_form();
  const std::vector<readback::Packet> regular = readback::read_packets(path.string());
  ASSERT_EQ(regular.size(), fragmented.size());
  auto video = [](const std::vector<readback::Packet>& packets) {
    std::vector<int64_t> dts;
    for (const readback::Packet& p : packets)
      if (p.stream == packets.front().stream) dts.push_back(p.dts);
    return dts;
  };
  const std::vector<int64_t> a = video(fragmented), b = video(regular);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(b.back() - b.front(), a.back() - a.front());
}

struct LateFailure {
  const char* name;
  FinishStep step;
  int occurrence;  // of the step; 0: the last one
  const char* line;
  bool regular;  // what the file is after it
};
void PrintTo(const LateFailure& c, std::ostream* os) {
  *os << c.name;
}

class FailureAfterTheIndex : public ::testing::TestWithParam<LateFailure> {};

// Once the complete index is on the disk, a failed write leaves a file that
// plays: the finish says what happened in one diagnostics line and answers
// success, never a failed finish.
TEST_P(FailureAfterTheIndex, IsADiagnosticsLineAndTheFilePlays) {
  const LateFailure& c = GetParam();
  TempDir dir;
  const std::filesystem::path path = fragmented_source(dir, "fragmented.mp4");
  const std::vector<std::string> before = readback::top_level_boxes(path.string());
  const int headers = static_cast<int>(std::count(before.begin(), before.end(), "moof") +
                                       std::count(before.begin(), before.end(), "mfra"));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int seen = 0;
  // From that step on, the descriptor reads only: every later write fails.
  auto read_only_from = [&](FinishStep step) {
    if (step != c.step || ++seen != (c.occurrence ? c.occurrence : headers)) return;
    const int reading = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(reading, fd);
    ::close(reading);
  };
  testing::CapturedLines lines;
  SinkStatus finished = finish_in_place(fd, read_only_from);
  ::close(fd);
  ASSERT_TRUE(finished.ok()) << finished.error().debug_form();
  flush_diagnostics(std::chrono::seconds(5));
  const std::vector<std::string> written = lines.lines();
  ASSERT_EQ(written.size(), 1u) << lines.text();
  EXPECT_EQ(written[0].rfind(c.line, 0), 0u) << written[0];

  const std::vector<std::string> boxes = readback::top_level_boxes(path.string());
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof") == 0, c.regular)
      << ::testing::PrintToString(boxes);
  EXPECT_EQ(boxes.back(), "moov");
  readback::Mp4File file = readback::read_mp4(path.string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.decoded_frames, 90);
  EXPECT_EQ(readback::read_with_tools(path.string(), 1.0).ffmpeg_errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailureAfterTheIndex,
    ::testing::Values(LateFailure{"FreeingTheFirstIndex", FinishStep::index_written, 1,
                                  "MP4 finish: freeing the first index failed: ", false},
                      LateFailure{"FreeingTheFragmentHeaders", FinishStep::fragment_freed, 1,
                                  "MP4 finish: freeing the fragment headers failed: ", true},
                      LateFailure{"ShrinkingTheFirstIndex", FinishStep::fragment_freed, 0,
                                  "MP4 finish: shrinking the first index's free space failed: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel

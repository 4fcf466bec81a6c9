#include "platform/linux/ffmpeg/mp4_index_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"

namespace vostrel {
namespace {

using ffmpeg::av_error;
using Bytes = std::span<const uint8_t>;

constexpr uint32_t fourcc(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

constexpr uint32_t kNonSyncSample = 0x00010000;  // sample_is_non_sync_sample in sample flags

// The fragments do not read back as the muxer wrote them.
PlatformError unreadable(const std::string& what) {
  return av_error(AVERROR_INVALIDDATA, "cannot read the fragments back: " + what);
}

PlatformError file_error(int code) {
  return av_error(AVERROR(code));
}

// Big-endian fields of a box, bounds checked: reading past the end answers
// zeros and marks the reader failed.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}
  uint64_t take(size_t count) {
    if (count > bytes_.size() - std::min(pos_, bytes_.size())) {
      failed_ = true;
      pos_ = bytes_.size();
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes_[pos_ + i];
    pos_ += count;
    return value;
  }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  Bytes rest() const { return bytes_.subspan(std::min(pos_, bytes_.size())); }
  bool failed() const { return failed_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// A box header: its type, its whole size and the header's own (8 bytes, or
// 16 with a 64-bit size; a size of 0 reaches to the end).
struct Extent {
  uint32_t type = 0;
  uint64_t size = 0;
  size_t header = 8;
};

// The header `r` starts at, of a box with `room` bytes up to the end of
// its range; nullopt when it overruns.
std::optional<Extent> read_extent(Reader& r, uint64_t room) {
  Extent e;
  e.size = r.u32();
  e.type = r.u32();
  if (e.size == 1) {
    e.size = r.u64();
    e.header = 16;
  } else if (e.size == 0) {
    e.size = room;
  }
  if (r.failed() || e.size < e.header || e.size > room) return std::nullopt;
  return e;
}

// A box inside a byte range: its type, its whole bytes and its payload.
struct Box {
  uint32_t type = 0;
  Bytes whole;
  Bytes payload;
};

// The boxes that follow each other in `bytes`; nullopt when one overruns.
std::optional<std::vector<Box>> children(Bytes bytes) {
  std::vector<Box> boxes;
  size_t pos = 0;
  while (pos < bytes.size()) {
    Reader r(bytes.subspan(pos));
    std::optional<Extent> extent = read_extent(r, bytes.size() - pos);
    if (!extent) return std::nullopt;
    Bytes whole = bytes.subspan(pos, static_cast<size_t>(extent->size));
    boxes.push_back({extent->type, whole, whole.subspan(extent->header)});
    pos += static_cast<size_t>(extent->size);
  }
  return boxes;
}

const Box* find(const std::vector<Box>& boxes, uint32_t type) {
  for (const Box& box : boxes)
    if (box.type == type) return &box;
  return nullptr;
}

// Writes boxes into a growing buffer; sizes are patched when a box ends.
class Writer {
 public:
  void put(uint64_t value, size_t count) {
    for (size_t i = count; i-- > 0;) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void u32(uint64_t value) { put(value, 4); }
  void u64(uint64_t value) { put(value, 8); }
  void raw(Bytes bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  size_t begin(uint32_t type) {
    const size_t start = bytes_.size();
    u32(0);
    u32(type);
    return start;
  }
  size_t begin_full(uint32_t type, uint8_t version, uint32_t flags) {
    const size_t start = begin(type);
    u32(uint32_t{version} << 24 | (flags & 0xFFFFFF));
    return start;
  }
  void end(size_t start) {
    const uint64_t size = bytes_.size() - start;
    for (size_t i = 0; i < 4; ++i) bytes_[start + i] = static_cast<uint8_t>(size >> (8 * (3 - i)));
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

struct Sample {
  uint32_t size = 0;
  uint32_t duration = 0;
  int64_t composition_offset = 0;
  bool sync = true;
};

// A run of samples that lie one after the other in the file.
struct Chunk {
  uint64_t offset = 0;
  uint32_t samples = 0;
  uint32_t description = 1;
};

// Sample defaults of a track (trex) or of a fragment (tfhd).
struct Defaults {
  uint32_t description = 1;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

struct Track {
  uint32_t id = 0;
  Box trak;
  Defaults defaults;
  std::vector<Sample> samples;
  std::vector<Chunk> chunks;
  std::optional<uint64_t> first_decode_time;
  uint64_t decode_end = 0;  // decode time after the last sample
};

// The header of mvhd, tkhd and mdhd: times, then (for mvhd and mdhd) the
// time scale or (for tkhd) the track id, then the duration.
struct TimedHeader {
  uint8_t version = 0;
  uint32_t flags = 0;
  uint64_t creation = 0, modification = 0;
  Bytes middle;  // time scale, or track id and a reserved word
  uint64_t duration = 0;
  Bytes rest;
};

std::optional<TimedHeader> read_timed(const Box& box) {
  Reader r(box.payload);
  TimedHeader h;
  const uint32_t word = r.u32();
  h.version = static_cast<uint8_t>(word >> 24);
  h.flags = word & 0xFFFFFF;
  const size_t time_bytes = h.version == 1 ? 8 : 4;
  h.creation = r.take(time_bytes);
  h.modification = r.take(time_bytes);
  const size_t middle_bytes = box.type == fourcc("tkhd") ? 8 : 4;
  const size_t middle_at = 4 + 2 * time_bytes;
  if (box.payload.size() < middle_at + middle_bytes) return std::nullopt;
  h.middle = box.payload.subspan(middle_at, middle_bytes);
  r.take(middle_bytes);
  h.duration = r.take(time_bytes);
  if (r.failed()) return std::nullopt;
  h.rest = r.rest();
  return h;
}

uint32_t timescale_of(const TimedHeader& h) {
  return static_cast<uint32_t>(Reader(h.middle).u32());
}

// Writes the header again with `duration` (version 1 when a field needs 64 bits).
void write_timed(Writer& w, uint32_t type, const TimedHeader& h, uint64_t duration) {
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  const bool wide = duration > k32 || h.creation > k32 || h.modification > k32;
  const size_t time_bytes = wide ? 8 : 4;
  const size_t box = w.begin_full(type, wide ? 1 : 0, h.flags);
  w.put(h.creation, time_bytes);
  w.put(h.modification, time_bytes);
  w.raw(h.middle);
  w.put(duration, time_bytes);
  w.raw(h.rest);
  w.end(box);
}

struct Edit {
  uint64_t segment_duration = 0;  // movie time scale; 0 in a fragmented file: up to the end
  int64_t media_time = 0;         // track time scale; -1 for an empty edit
  uint32_t rate = 0x00010000;
};

std::optional<std::vector<Edit>> read_edits(const Box& elst) {
  Reader r(elst.payload);
  const uint8_t version = static_cast<uint8_t>(r.u32() >> 24);
  const uint32_t count = r.u32();
  if (r.failed() || count > elst.payload.size()) return std::nullopt;
  std::vector<Edit> edits;
  for (uint32_t i = 0; i < count; ++i) {
    Edit e;
    e.segment_duration = r.take(version == 1 ? 8 : 4);
    const uint64_t time = r.take(version == 1 ? 8 : 4);
    e.media_time =
        version == 1 ? static_cast<int64_t>(time) : static_cast<int32_t>(static_cast<uint32_t>(time));
    e.rate = r.u32();
    edits.push_back(e);
  }
  if (r.failed()) return std::nullopt;
  return edits;
}

// Reads the file at `offset` fully into `out`.
int read_at(int fd, uint64_t offset, std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than its boxes say
    done += static_cast<size_t>(n);
  }
  return 0;
}

int write_at(int fd, uint64_t offset, Bytes bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int sync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A box at the top level of the file.
struct TopBox {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t header = 8;
};

class Finisher {
 public:
  explicit Finisher(int fd) : fd_(fd) {}

  SinkStatus run(const FinishHook& after_step) {
    if (SinkStatus s = scan(); !s) return s;
    if (SinkStatus s = read_first_index(); !s) return s;
    for (const TopBox& box : top_)
      if (box.type == fourcc("moof"))
        if (SinkStatus s = read_fragment(box); !s) return s;
    std::vector<uint8_t> index = build_index();
    if (index.empty()) return fail(unreadable("no complete index"));

    // The index goes after everything and to the disk before any header is freed.
    int err = write_at(fd_, file_end_, index);
    if (!err) err = sync(fd_);
    if (err) {
      // Cut off again: the file stays the fragmented one that plays.
      (void)::ftruncate(fd_, static_cast<off_t>(file_end_));
      return fail(file_error(err));
    }
    if (after_step) after_step(FinishStep::index_written);

    // One write hides the first index and every fragment header behind it:
    // the first index becomes free space that reaches up to the new index,
    // which readers then take as the only one. Synced, so that the disk
    // never holds the fragment headers freed without it.
    if (SinkStatus s = write_free_header(first_index_, file_end_ - first_index_.offset); !s) return s;
    if (int e = sync(fd_)) return fail(file_error(e));
    if (after_step) after_step(FinishStep::first_index_freed);
    // Inside that free space, the fragment headers become free space too,
    // then the first index shrinks back to its own size. Until then the
    // fragment headers are out of sight.
    for (const TopBox& box : top_) {
      if (box.type != fourcc("moof") && box.type != fourcc("mfra")) continue;
      if (SinkStatus s = write_free_header(box, box.size); !s) return s;
      if (after_step) after_step(FinishStep::fragment_freed);
    }
    if (int e = sync(fd_)) return fail(file_error(e));
    if (SinkStatus s = write_free_header(first_index_, first_index_.size); !s) return s;
    if (after_step) after_step(FinishStep::first_index_shrunk);
    return {};
  }

 private:
  // The top-level boxes; they must reach the end of the file exactly.
  SinkStatus scan() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(file_error(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t pos = 0;
    while (pos < size) {
      std::vector<uint8_t> header(std::min<uint64_t>(16, size - pos));
      if (int err = read_at(fd_, pos, header)) return fail(file_error(err));
      Reader r(header);
      std::optional<Extent> extent = read_extent(r, size - pos);
      if (!extent) return fail(unreadable("a box overruns the file"));
      top_.push_back({extent->type, pos, extent->size, extent->header});
      pos += extent->size;
    }
    file_end_ = pos;
    return {};
  }

  Result<std::vector<uint8_t>, PlatformError> load(const TopBox& box) {
    // Indexes and fragment headers are small; anything else here is not the muxer's.
    if (box.size > (64u << 20)) return fail(unreadable("a header box is too large"));
    std::vector<uint8_t> bytes(static_cast<size_t>(box.size));
    if (int err = read_at(fd_, box.offset, bytes)) return fail(file_error(err));
    return bytes;
  }

  SinkStatus read_first_index() {
    auto moov =
        std::find_if(top_.begin(), top_.end(), [](const TopBox& b) { return b.type == fourcc("moov"); });
    if (moov == top_.end()) return fail(unreadable("no index"));
    first_index_ = *moov;
    auto bytes = load(first_index_);
    if (!bytes) return fail(bytes.take_error());
    moov_bytes_ = std::move(*bytes);
    auto top = children(moov_bytes_);
    if (!top || top->size() != 1) return fail(unreadable("the index"));
    auto boxes = children(top->front().payload);
    if (!boxes) return fail(unreadable("the index"));
    moov_ = std::move(*boxes);
    const Box* mvhd = find(moov_, fourcc("mvhd"));
    std::optional<TimedHeader> movie = mvhd ? read_timed(*mvhd) : std::nullopt;
    if (!movie) return fail(unreadable("the movie header"));
    movie_timescale_ = std::max<uint32_t>(timescale_of(*movie), 1);

    for (const Box& trak : moov_) {
      if (trak.type != fourcc("trak")) continue;
      auto parts = children(trak.payload);
      const Box* tkhd = parts ? find(*parts, fourcc("tkhd")) : nullptr;
      std::optional<TimedHeader> header = tkhd ? read_timed(*tkhd) : std::nullopt;
      if (!header) return fail(unreadable("a track header"));
      Track track;
      track.id = static_cast<uint32_t>(Reader(header->middle).u32());
      track.trak = trak;
      tracks_.push_back(std::move(track));
    }
    const Box* mvex = find(moov_, fourcc("mvex"));
    auto extends = mvex ? children(mvex->payload) : std::nullopt;
    if (!extends) return fail(unreadable("the fragment defaults"));
    for (const Box& trex : *extends) {
      if (trex.type != fourcc("trex")) continue;
      Reader r(trex.payload);
      r.u32();
      const uint32_t id = r.u32();
      Defaults d{r.u32(), r.u32(), r.u32(), r.u32()};
      if (r.failed()) return fail(unreadable("the fragment defaults"));
      if (Track* track = track_of(id)) track->defaults = d;
    }
    return {};
  }

  Track* track_of(uint32_t id) {
    for (Track& track : tracks_)
      if (track.id == id) return &track;
    return nullptr;
  }

  SinkStatus read_fragment(const TopBox& moof) {
    auto bytes = load(moof);
    if (!bytes) return fail(bytes.take_error());
    auto top = children(*bytes);
    auto parts = top && top->size() == 1 ? children(top->front().payload) : std::nullopt;
    if (!parts) return fail(unreadable("a fragment header"));
    // Without an explicit base, a track's data follows the one before it in the fragment.
    uint64_t data_end = moof.offset;
    for (const Box& traf : *parts) {
      if (traf.type != fourcc("traf")) continue;
      if (SinkStatus s = read_track_fragment(traf, moof.offset, data_end); !s) return s;
    }
    return {};
  }

  SinkStatus read_track_fragment(const Box& traf, uint64_t moof_offset, uint64_t& data_end) {
    auto boxes = children(traf.payload);
    const Box* tfhd = boxes ? find(*boxes, fourcc("tfhd")) : nullptr;
    if (!tfhd) return fail(unreadable("a track fragment"));
    Reader h(tfhd->payload);
    const uint32_t flags = h.u32() & 0xFFFFFF;
    Track* track = track_of(h.u32());
    if (!track) return fail(unreadable("a fragment of an unknown track"));
    Defaults d = track->defaults;
    uint64_t base = (flags & 0x020000) ? moof_offset : data_end;
    if (flags & 0x01) base = h.u64();
    if (flags & 0x02) d.description = h.u32();
    if (flags & 0x08) d.duration = h.u32();
    if (flags & 0x10) d.size = h.u32();
    if (flags & 0x20) d.flags = h.u32();
    if (h.failed()) return fail(unreadable("a track fragment header"));

    if (const Box* tfdt = find(*boxes, fourcc("tfdt"))) {
      Reader t(tfdt->payload);
      const uint8_t version = static_cast<uint8_t>(t.u32() >> 24);
      const uint64_t time = t.take(version == 1 ? 8 : 4);
      if (t.failed()) return fail(unreadable("a fragment's decode time"));
      place_at(*track, time);
    }

    uint64_t next = base;
    for (const Box& trun : *boxes) {
      if (trun.type != fourcc("trun")) continue;
      Reader r(trun.payload);
      const uint32_t word = r.u32();
      const uint8_t version = static_cast<uint8_t>(word >> 24);
      const uint32_t run = word & 0xFFFFFF;
      const uint32_t count = r.u32();
      uint64_t offset = next;
      if (run & 0x01)
        offset = base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r.u32())));
      std::optional<uint32_t> first_flags;
      if (run & 0x04) first_flags = r.u32();
      const size_t per_sample = 4 * static_cast<size_t>(std::popcount(run & 0xF00));
      if (r.failed() || uint64_t{count} * per_sample > r.rest().size())
        return fail(unreadable("a sample run"));
      uint64_t run_bytes = 0;
      for (uint32_t i = 0; i < count; ++i) {
        Sample s;
        s.duration = (run & 0x100) ? r.u32() : d.duration;
        s.size = (run & 0x200) ? r.u32() : d.size;
        uint32_t sample_flags = (run & 0x400) ? r.u32() : d.flags;
        if (i == 0 && first_flags) sample_flags = *first_flags;
        if (run & 0x800) {
          const uint32_t cto = r.u32();
          s.composition_offset = version == 0 ? int64_t{cto} : int64_t{static_cast<int32_t>(cto)};
        }
        s.sync = !(sample_flags & kNonSyncSample);
        track->samples.push_back(s);
        track->decode_end += s.duration;
        run_bytes += s.size;
      }
      if (r.failed()) return fail(unreadable("a sample run"));
      if (count > 0) track->chunks.push_back({offset, count, d.description});
      next = offset + run_bytes;
    }
    data_end = next;
    return {};
  }

  // A fragment's decode time: a gap or an overlap after the samples before
  // it goes into the length of the last one, as a regular index cannot say
  // otherwise.
  static void place_at(Track& track, uint64_t time) {
    if (!track.first_decode_time) {
      track.first_decode_time = time;
      track.decode_end = time;
      return;
    }
    if (track.samples.empty() || time == track.decode_end) return;
    Sample& last = track.samples.back();
    const int64_t length = int64_t{last.duration} + static_cast<int64_t>(time - track.decode_end);
    if (length < 0 || length > std::numeric_limits<uint32_t>::max()) return;
    last.duration = static_cast<uint32_t>(length);
    track.decode_end = time;
  }

  // Track lengths, in the track's and in the movie's time scale.
  struct Lengths {
    uint64_t media = 0;         // decode span of the samples (mdhd)
    uint64_t presentation = 0;  // what the edit list plays (tkhd)
    std::vector<Edit> edits;
  };

  uint64_t to_movie(uint64_t value, uint32_t timescale) const {
    return static_cast<uint64_t>(av_rescale_rnd(static_cast<int64_t>(value), movie_timescale_,
                                                std::max<uint32_t>(timescale, 1), AV_ROUND_NEAR_INF));
  }

  // The edit list of the first index, with the lengths a fragmented file
  // leaves open ("up to the end") filled in; times move to a time line that
  // starts at the first sample, as a regular index counts them.
  Lengths lengths_of(const Track& track, uint32_t timescale, const std::vector<Edit>& first_edits) const {
    Lengths l;
    const uint64_t start = track.first_decode_time.value_or(0);
    l.media = track.decode_end - start;
    int64_t dts = 0;
    int64_t end = 0;
    for (const Sample& s : track.samples) {
      end = std::max(end, dts + s.composition_offset + int64_t{s.duration});
      dts += s.duration;
    }
    for (Edit e : first_edits) {
      if (e.media_time >= 0) {
        e.media_time -= static_cast<int64_t>(start);
        if (e.media_time < 0) {
          l.edits.push_back({to_movie(static_cast<uint64_t>(-e.media_time), timescale), -1, 0x00010000});
          e.media_time = 0;
        }
        if (e.segment_duration == 0)
          e.segment_duration =
              to_movie(static_cast<uint64_t>(std::max<int64_t>(end - e.media_time, 0)), timescale);
      }
      l.edits.push_back(e);
    }
    if (l.edits.empty()) {
      l.presentation = to_movie(static_cast<uint64_t>(end), timescale);
    } else {
      for (const Edit& e : l.edits) l.presentation += e.segment_duration;
    }
    return l;
  }

  std::vector<uint8_t> build_index() const {
    Writer w;
    const size_t moov = w.begin(fourcc("moov"));
    // The tracks first: the movie's length is the longest of theirs.
    std::vector<std::vector<uint8_t>> traks;
    uint64_t movie_length = 0;
    for (const Track& track : tracks_) {
      Writer t;
      uint64_t length = 0;
      if (!write_track(t, track, length)) return {};
      movie_length = std::max(movie_length, length);
      traks.push_back(t.bytes());
    }
    size_t next_trak = 0;
    for (const Box& box : moov_) {
      if (box.type == fourcc("mvhd")) {
        write_timed(w, box.type, *read_timed(box), movie_length);
      } else if (box.type == fourcc("trak")) {
        w.raw(traks[next_trak++]);
      } else if (box.type != fourcc("mvex")) {
        w.raw(box.whole);
      }
    }
    w.end(moov);
    return w.bytes();
  }

  bool write_track(Writer& w, const Track& track, uint64_t& presentation) const {
    auto parts = children(track.trak.payload);
    const Box* mdia = parts ? find(*parts, fourcc("mdia")) : nullptr;
    auto media = mdia ? children(mdia->payload) : std::nullopt;
    const Box* mdhd = media ? find(*media, fourcc("mdhd")) : nullptr;
    std::optional<TimedHeader> media_header = mdhd ? read_timed(*mdhd) : std::nullopt;
    if (!media_header) return false;
    const uint32_t timescale = timescale_of(*media_header);
    std::vector<Edit> first_edits;
    if (const Box* edts = find(*parts, fourcc("edts"))) {
      auto list = children(edts->payload);
      const Box* elst = list ? find(*list, fourcc("elst")) : nullptr;
      auto edits = elst ? read_edits(*elst) : std::nullopt;
      if (!edits) return false;
      first_edits = std::move(*edits);
    }
    const Lengths l = lengths_of(track, timescale, first_edits);
    presentation = l.presentation;

    const size_t trak = w.begin(fourcc("trak"));
    for (const Box& box : *parts) {
      if (box.type == fourcc("tkhd")) {
        write_timed(w, box.type, *read_timed(box), l.presentation);
      } else if (box.type == fourcc("edts")) {
        write_edits(w, l.edits);
      } else if (box.type == fourcc("mdia")) {
        const size_t mdia_box = w.begin(fourcc("mdia"));
        for (const Box& m : *media) {
          if (m.type == fourcc("mdhd")) {
            write_timed(w, m.type, *media_header, l.media);
          } else if (m.type == fourcc("minf")) {
            if (!write_media_info(w, m, track)) return false;
          } else {
            w.raw(m.whole);
          }
        }
        w.end(mdia_box);
      } else {
        w.raw(box.whole);
      }
    }
    w.end(trak);
    return true;
  }

  static void write_edits(Writer& w, const std::vector<Edit>& edits) {
    if (edits.empty()) return;
    bool wide = false;
    for (const Edit& e : edits)
      wide = wide || e.segment_duration > std::numeric_limits<uint32_t>::max() ||
             e.media_time > std::numeric_limits<int32_t>::max();
    const size_t edts = w.begin(fourcc("edts"));
    const size_t elst = w.begin_full(fourcc("elst"), wide ? 1 : 0, 0);
    w.u32(edits.size());
    for (const Edit& e : edits) {
      w.put(e.segment_duration, wide ? 8 : 4);
      w.put(static_cast<uint64_t>(e.media_time), wide ? 8 : 4);
      w.u32(e.rate);
    }
    w.end(elst);
    w.end(edts);
  }

  static bool write_media_info(Writer& w, const Box& minf, const Track& track) {
    auto parts = children(minf.payload);
    if (!parts) return false;
    const size_t minf_box = w.begin(fourcc("minf"));
    for (const Box& box : *parts) {
      if (box.type != fourcc("stbl")) {
        w.raw(box.whole);
        continue;
      }
      auto tables = children(box.payload);
      const Box* stsd = tables ? find(*tables, fourcc("stsd")) : nullptr;
      if (!stsd) return false;
      const size_t stbl = w.begin(fourcc("stbl"));
      w.raw(stsd->whole);
      write_sample_tables(w, track);
      // What else the first index keeps of its samples (sample groups'
      // descriptions); the per-sample tables it had were empty.
      for (const Box& t : *tables) {
        static constexpr uint32_t kReplaced[] = {
            fourcc("stsd"), fourcc("stts"), fourcc("ctts"), fourcc("cslg"), fourcc("stss"),
            fourcc("stps"), fourcc("stsc"), fourcc("stsz"), fourcc("stz2"), fourcc("stco"),
            fourcc("co64"), fourcc("sdtp"), fourcc("sbgp")};
        if (std::find(std::begin(kReplaced), std::end(kReplaced), t.type) == std::end(kReplaced))
          w.raw(t.whole);
      }
      w.end(stbl);
    }
    w.end(minf_box);
    return true;
  }

  // stts, ctts, stss, stsc, stsz and stco (co64 past 4 GiB).
  static void write_sample_tables(Writer& w, const Track& track) {
    const std::vector<Sample>& samples = track.samples;
    // Runs of equal values: (count, value).
    auto runs = [&samples](auto value) {
      std::vector<std::pair<uint32_t, int64_t>> out;
      for (const Sample& s : samples) {
        const int64_t v = value(s);
        if (!out.empty() && out.back().second == v) {
          ++out.back().first;
        } else {
          out.emplace_back(1, v);
        }
      }
      return out;
    };

    const auto durations = runs([](const Sample& s) { return int64_t{s.duration}; });
    size_t box = w.begin_full(fourcc("stts"), 0, 0);
    w.u32(durations.size());
    for (const auto& [count, duration] : durations) {
      w.u32(count);
      w.u32(static_cast<uint64_t>(duration));
    }
    w.end(box);

    const auto offsets = runs([](const Sample& s) { return s.composition_offset; });
    const bool shifted = std::any_of(samples.begin(), samples.end(),
                                     [](const Sample& s) { return s.composition_offset != 0; });
    if (shifted) {
      const bool negative = std::any_of(samples.begin(), samples.end(),
                                        [](const Sample& s) { return s.composition_offset < 0; });
      box = w.begin_full(fourcc("ctts"), negative ? 1 : 0, 0);
      w.u32(offsets.size());
      for (const auto& [count, offset] : offsets) {
        w.u32(count);
        w.u32(static_cast<uint32_t>(offset));
      }
      w.end(box);
    }

    if (std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return !s.sync; })) {
      std::vector<uint32_t> sync;
      for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].sync) sync.push_back(static_cast<uint32_t>(i + 1));
      box = w.begin_full(fourcc("stss"), 0, 0);
      w.u32(sync.size());
      for (uint32_t number : sync) w.u32(number);
      w.end(box);
    }

    // One entry where the samples per chunk or the description change.
    box = w.begin_full(fourcc("stsc"), 0, 0);
    std::vector<std::array<uint32_t, 3>> entries;
    for (size_t i = 0; i < track.chunks.size(); ++i) {
      const Chunk& c = track.chunks[i];
      if (entries.empty() || entries.back()[1] != c.samples || entries.back()[2] != c.description)
        entries.push_back({static_cast<uint32_t>(i + 1), c.samples, c.description});
    }
    w.u32(entries.size());
    for (const auto& e : entries)
      for (uint32_t v : e) w.u32(v);
    w.end(box);

    box = w.begin_full(fourcc("stsz"), 0, 0);
    const bool same = !samples.empty() && std::all_of(samples.begin(), samples.end(), [&](const Sample& s) {
      return s.size == samples.front().size;
    });
    w.u32(same ? samples.front().size : 0);
    w.u32(samples.size());
    if (!same)
      for (const Sample& s : samples) w.u32(s.size);
    w.end(box);

    const bool wide = std::any_of(track.chunks.begin(), track.chunks.end(), [](const Chunk& c) {
      return c.offset > std::numeric_limits<uint32_t>::max();
    });
    box = w.begin_full(wide ? fourcc("co64") : fourcc("stco"), 0, 0);
    w.u32(track.chunks.size());
    for (const Chunk& c : track.chunks) w.put(c.offset, wide ? 8 : 4);
    w.end(box);
  }

  // Makes the top-level box at `box` a free box of `size` bytes, in one
  // write: the header keeps its length (8 bytes, or 16 with a 64-bit size),
  // a 64-bit size taking the first bytes of a box that only the index had.
  SinkStatus write_free_header(const TopBox& box, uint64_t size) {
    Writer w;
    if (size <= std::numeric_limits<uint32_t>::max() && box.header == 8) {
      w.u32(size);
      w.u32(fourcc("free"));
    } else {
      w.u32(1);
      w.u32(fourcc("free"));
      w.u64(size);
    }
    if (int err = write_at(fd_, box.offset, w.bytes())) return fail(file_error(err));
    return {};
  }

  int fd_;
  std::vector<TopBox> top_;
  uint64_t file_end_ = 0;
  TopBox first_index_;
  std::vector<uint8_t> moov_bytes_;
  std::vector<Box> moov_;  // the first index's children, pointing into moov_bytes_
  uint32_t movie_timescale_ = 1000;
  std::vector<Track> tracks_;
};

}  // namespace

SinkStatus finish_in_place(int fd, const FinishHook& after_step) {
  return Finisher(fd).run(after_step);
}

}  // namespace vostrel

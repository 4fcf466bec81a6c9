/*
 * Reads a fragmented MP4 from a file descriptor back into a FragmentedFile. FragmentReader first
 * walks the top-level boxes to the end of the file. It then parses the first moov for the movie
 * timescale, the track ids and the trex defaults. Next it turns each moof's track fragments into
 * samples and chunks per track, and last it checks that every chunk lies inside one mdat payload.
 * The steps must run in that order, since each uses what the ones before it filled in;
 * whole_fragment_ends walks the same top-level boxes on its own to find where complete moof and
 * mdat pairs end in a cut-off file.
 */
#include "platform/linux/ffmpeg/mp4_fragment_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"

namespace vostrel::mp4 {
namespace {

using ffmpeg::av_error;

constexpr uint32_t kNonSyncSample = 0x00010000;  // sample_is_non_sync_sample in sample flags
// Indexes and fragment headers are small; a larger one is not the muxer's.
constexpr uint64_t kLargestHeaderBox = 64u << 20;

// Wraps an errno value in the AVERROR form that the platform errors carry.
PlatformError file_error(int code) {
  return av_error(AVERROR(code));
}

Result<uint64_t, PlatformError> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(file_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

// The top-level box at `pos`, of a file of `size` bytes; nullopt when its
// header does not fit or it overruns.
Result<std::optional<TopBox>, PlatformError> top_box_at(int fd, uint64_t pos, uint64_t size) {
  // At most 16 bytes, enough for a header with a 64-bit size, and fewer near the end of the file;
  // both callers keep pos below size, so size - pos cannot wrap.
  std::vector<uint8_t> header(std::min<uint64_t>(16, size - pos));
  if (int err = read_at(fd, pos, header)) return fail(file_error(err));
  Reader r(header);
  // Passing the bytes left from pos is what lets an overrunning box come back as nullopt rather
  // than as an error.
  std::optional<Extent> extent = read_extent(r, size - pos, Level::top);
  if (!extent) return std::optional<TopBox>();
  return std::optional<TopBox>(TopBox{extent->type, pos, extent->size, extent->header});
}

class FragmentReader {
 public:
  explicit FragmentReader(int fd) : fd_(fd) {}

  // The moofs are read in file order, so each track's samples are appended in decode order, which
  // place_at relies on when it compares a tfdt with decode_end.
  Result<FragmentedFile, PlatformError> read() {
    if (SinkStatus s = scan(); !s) return fail(s.take_error());
    if (SinkStatus s = read_first_index(); !s) return fail(s.take_error());
    for (const TopBox& box : file_.top)
      if (box.type == fourcc("moof"))
        if (SinkStatus s = read_fragment(box); !s) return fail(s.take_error());
    if (SinkStatus s = check_runs(); !s) return fail(s.take_error());
    // file_ is moved out, so one FragmentReader serves a single read.
    return std::move(file_);
  }

 private:
  using SinkStatus = Result<void, PlatformError>;

  // The top-level boxes; they must reach the end of the file exactly.
  SinkStatus scan() {
    auto size = file_size(fd_);
    if (!size) return fail(size.take_error());
    uint64_t pos = 0;
    // Each box advances pos by its own size, and an overrunning box fails, so the loop can only
    // stop at the file size exactly.
    while (pos < *size) {
      auto box = top_box_at(fd_, pos, *size);
      if (!box) return fail(box.take_error());
      if (!*box) return fail(unreadable("a box overruns the file"));
      file_.top.push_back(**box);
      pos += (*box)->size;
    }
    file_.file_end = pos;
    return {};
  }

  Result<std::vector<uint8_t>, PlatformError> load(const TopBox& box) {
    // The cap bounds the allocation that a corrupt size could ask for; only moov and moof boxes
    // are loaded this way, never an mdat.
    if (box.size > kLargestHeaderBox) return fail(unreadable("a header box is too large"));
    std::vector<uint8_t> bytes(static_cast<size_t>(box.size));
    if (int err = read_at(fd_, box.offset, bytes)) return fail(file_error(err));
    return bytes;
  }

  SinkStatus read_first_index() {
    auto moov = std::find_if(file_.top.begin(), file_.top.end(),
                             [](const TopBox& b) { return b.type == fourcc("moov"); });
    if (moov == file_.top.end()) return fail(unreadable("no index"));
    // Only the first moov in file order is used.
    file_.first_index = *moov;
    auto bytes = load(file_.first_index);
    if (!bytes) return fail(bytes.take_error());
    // Kept in file_ because the Box views in movie and in each Track's trak point into these
    // bytes.
    file_.first_index_bytes = std::move(*bytes);
    auto top = children(file_.first_index_bytes);
    // The loaded bytes must parse as exactly one box, the moov itself, whose payload holds the
    // movie's children.
    if (!top || top->size() != 1) return fail(unreadable("the index"));
    auto boxes = children(top->front().payload);
    if (!boxes) return fail(unreadable("the index"));
    file_.movie = std::move(*boxes);
    const Box* mvhd = find(file_.movie, fourcc("mvhd"));
    std::optional<TimedHeader> movie = mvhd ? read_timed(*mvhd) : std::nullopt;
    if (!movie) return fail(unreadable("the movie header"));
    // A zero timescale in the header is raised to 1.
    file_.movie_timescale = std::max<uint32_t>(timescale_of(*movie), 1);

    for (const Box& trak : file_.movie) {
      if (trak.type != fourcc("trak")) continue;
      auto parts = children(trak.payload);
      const Box* tkhd = parts ? find(*parts, fourcc("tkhd")) : nullptr;
      std::optional<TimedHeader> header = tkhd ? read_timed(*tkhd) : std::nullopt;
      if (!header) return fail(unreadable("a track header"));
      Track track;
      // The track id is taken from the first four bytes of the tkhd's middle section.
      track.id = static_cast<uint32_t>(Reader(header->middle).u32());
      track.trak = trak;
      file_.tracks.push_back(std::move(track));
    }
    const Box* mvex = find(file_.movie, fourcc("mvex"));
    auto extends = mvex ? children(mvex->payload) : std::nullopt;
    // mvex is required; without the trex defaults, fragments that leave out sample sizes or
    // durations could not be read.
    if (!extends) return fail(unreadable("the fragment defaults"));
    for (const Box& trex : *extends) {
      if (trex.type != fourcc("trex")) continue;
      Reader r(trex.payload);
      // Skips the version-and-flags word.
      r.u32();
      const uint32_t id = r.u32();
      // The four trex defaults in field order: sample description index, duration, size, flags.
      Defaults d{r.u32(), r.u32(), r.u32(), r.u32()};
      if (r.failed()) return fail(unreadable("the fragment defaults"));
      // A trex whose id matches no trak is ignored, a later trex for the same id overwrites an
      // earlier one, and a track with no trex keeps Defaults' initial values.
      if (Track* track = track_of(id)) track->defaults = d;
    }
    return {};
  }

  Track* track_of(uint32_t id) {
    // Linear search; with duplicate ids the first track wins.
    for (Track& track : file_.tracks)
      if (track.id == id) return &track;
    return nullptr;
  }

  SinkStatus read_fragment(const TopBox& moof) {
    auto bytes = load(moof);
    if (!bytes) return fail(bytes.take_error());
    auto top = children(*bytes);
    // As with the moov, the moof must parse as exactly one box, whose children are the track
    // fragments.
    auto parts = top && top->size() == 1 ? children(top->front().payload) : std::nullopt;
    if (!parts) return fail(unreadable("a fragment header"));
    // Without an explicit base, a track's data follows the one before it in the fragment.
    uint64_t data_end = moof.offset;
    // data_end carries over from one traf to the next and starts at the moof's offset for the
    // first one.
    for (const Box& traf : *parts) {
      if (traf.type != fourcc("traf")) continue;
      if (SinkStatus s = read_track_fragment(traf, moof.offset, data_end); !s) return s;
    }
    return {};
  }

  // data_end is both input (the base when the header gives none) and output (where this traf's
  // last run ended).
  SinkStatus read_track_fragment(const Box& traf, uint64_t moof_offset, uint64_t& data_end) {
    auto boxes = children(traf.payload);
    const Box* tfhd = boxes ? find(*boxes, fourcc("tfhd")) : nullptr;
    if (!tfhd) return fail(unreadable("a track fragment"));
    Reader h(tfhd->payload);
    // The low 24 bits of the first word are the flags; the version byte is dropped.
    const uint32_t flags = h.u32() & 0xFFFFFF;
    Track* track = track_of(h.u32());
    if (!track) return fail(unreadable("a fragment of an unknown track"));
    Defaults d = track->defaults;
    // Flag 0x020000 bases the data on the moof's offset, otherwise it follows the previous traf's
    // data, and an explicit 64-bit base (flag 0x01) overrides both; the optional fields appear in
    // flag order, so these reads must stay in this order.
    uint64_t base = (flags & 0x020000) ? moof_offset : data_end;
    if (flags & 0x01) base = h.u64();
    // d is a copy, so tfhd overrides hold for this fragment only and never change the track's
    // defaults.
    if (flags & 0x02) d.description = h.u32();
    if (flags & 0x08) d.duration = h.u32();
    if (flags & 0x10) d.size = h.u32();
    if (flags & 0x20) d.flags = h.u32();
    if (h.failed()) return fail(unreadable("a track fragment header"));

    // Applied before this fragment's samples are appended, so any gap or overlap adjusts only
    // earlier samples.
    if (const Box* tfdt = find(*boxes, fourcc("tfdt"))) {
      Reader t(tfdt->payload);
      const uint8_t version = static_cast<uint8_t>(t.u32() >> 24);
      const uint64_t time = t.take(version == 1 ? 8 : 4);
      if (t.failed()) return fail(unreadable("a fragment's decode time"));
      place_at(*track, time);
    }

    // A run without its own data offset starts where the previous run ended, the first one at
    // base.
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
      // Each of the four per-sample fields takes 4 bytes a sample; for example, run flags 0x301
      // have two of them, so 8 bytes a sample.
      const size_t per_sample = 4 * static_cast<size_t>(std::popcount(run & 0xF00));
      // A count that the run's own table, or the file, cannot hold.
      const uint64_t default_bytes = (run & 0x200) ? 0 : uint64_t{count} * d.size;
      // Both products are taken in 64 bits from 32-bit factors, so neither can overflow.
      if (r.failed() || uint64_t{count} * per_sample > r.rest().size() || count > file_.file_end ||
          default_bytes > file_.file_end)
        return fail(unreadable("a sample run"));
      uint64_t run_bytes = 0;
      for (uint32_t i = 0; i < count; ++i) {
        Sample s;
        // Read in table order (duration, size, flags, composition offset); reordering these would
        // misread every later field.
        s.duration = (run & 0x100) ? r.u32() : d.duration;
        s.size = (run & 0x200) ? r.u32() : d.size;
        uint32_t sample_flags = (run & 0x400) ? r.u32() : d.flags;
        // The first-sample flags take precedence over per-sample flags, for sample 0 only.
        if (i == 0 && first_flags) sample_flags = *first_flags;
        if (run & 0x800) {
          const uint32_t cto = r.u32();
          // Version 0 stores an unsigned offset and version 1 a signed one; 0xFFFFFFFF is
          // 4294967295 in the first and -1 in the second.
          s.composition_offset = version == 0 ? int64_t{cto} : int64_t{static_cast<int32_t>(cto)};
        }
        s.sync = !(sample_flags & kNonSyncSample);
        track->samples.push_back(s);
        // Running decode end that the next tfdt is compared against.
        track->decode_end += s.duration;
        run_bytes += s.size;
      }
      if (r.failed()) return fail(unreadable("a sample run"));
      // One chunk for each non-empty run, whose samples lie back to back from offset.
      if (count > 0) track->chunks.push_back({offset, run_bytes, count, d.description});
      next = offset + run_bytes;
    }
    data_end = next;
    return {};
  }

  // A fragment's decode time: a gap or an overlap after the samples before
  // it goes into the lengths of the samples before it, as a regular index
  // cannot say otherwise. A gap lengthens the last sample; an overlap
  // shortens the last ones, each to no less than one tick, so that the
  // fragment's samples keep their times. Only an overlap reaching back
  // over the whole track is left (the fragment then follows the samples
  // before it).
  static void place_at(Track& track, uint64_t time) {
    // The first tfdt only sets the track's start and running end.
    if (!track.first_decode_time) {
      track.first_decode_time = time;
      track.decode_end = time;
      return;
    }
    if (track.samples.empty() || time == track.decode_end) return;
    if (time > track.decode_end) {
      Sample& last = track.samples.back();
      const uint64_t length = uint64_t{last.duration} + (time - track.decode_end);
      // A gap too large for a 32-bit duration leaves everything unchanged.
      if (length > std::numeric_limits<uint32_t>::max()) return;
      last.duration = static_cast<uint32_t>(length);
      track.decode_end = time;
      return;
    }
    // How far back the overlap reaches: the samples that take it, from the last.
    const uint64_t overlap = track.decode_end - time;
    // For example, durations 10, 10, 10 and an overlap of 15: the last gives room 9, the middle
    // 18, enough; the cuts are then 9 and 6, leaving 10, 4, 1.
    uint64_t room = 0;
    auto first = track.samples.end();
    while (room < overlap && first != track.samples.begin()) {
      --first;
      room += first->duration > 0 ? first->duration - 1 : 0;
    }
    if (room < overlap) return;
    uint64_t left = overlap;
    for (auto s = track.samples.end(); s != first && left > 0;) {
      --s;
      const auto cut = static_cast<uint32_t>(std::min<uint64_t>(left, s->duration > 0 ? s->duration - 1 : 0));
      s->duration -= cut;
      left -= cut;
    }
    track.decode_end = time;
  }

  // Every sample run inside the file and inside one `mdat`'s media.
  SinkStatus check_runs() const {
    // The mdats are collected in file order, so this list is sorted by start, which upper_bound
    // needs.
    std::vector<std::pair<uint64_t, uint64_t>> media;  // [start, end) of each mdat's payload
    for (const TopBox& box : file_.top)
      if (box.type == fourcc("mdat")) media.emplace_back(box.offset + box.header, box.offset + box.size);
    for (const Track& track : file_.tracks) {
      for (const Chunk& c : track.chunks) {
        // Compared by subtraction so that offset plus bytes cannot overflow.
        if (c.offset > file_.file_end || c.bytes > file_.file_end - c.offset)
          return fail(unreadable("a sample run lies past the end of the file"));
        // The mdat just before the first one starting past the chunk is the only one that can hold
        // it; with payloads [100,500) and [600,900), a chunk at 550 finds [100,500) and fails
        // because it ends past 500.
        auto after = std::upper_bound(media.begin(), media.end(), c.offset,
                                      [](uint64_t at, const auto& m) { return at < m.first; });
        if (after == media.begin() || c.offset + c.bytes > std::prev(after)->second)
          return fail(unreadable("a sample run lies outside the media"));
      }
    }
    return {};
  }

  int fd_;
  FragmentedFile file_;
};

}  // namespace

PlatformError unreadable(const std::string& what) {
  return av_error(AVERROR_INVALIDDATA, "cannot read the fragments back: " + what);
}

Result<FragmentedFile, PlatformError> read_fragments(int fd) {
  return FragmentReader(fd).read();
}

Result<std::vector<uint64_t>, PlatformError> whole_fragment_ends(int fd) {
  auto size = file_size(fd);
  if (!size) return fail(size.take_error());
  std::vector<uint64_t> ends;
  uint64_t pos = 0;
  bool header_waiting = false;  // a moof whose mdat has not come yet
  while (pos < *size) {
    auto box = top_box_at(fd, pos, *size);
    if (!box) return fail(box.take_error());
    // Unlike scan, an overrunning box ends the walk without an error, since the last box of a
    // cut-off file is often partial.
    if (!*box) break;
    pos += (*box)->size;
    if ((*box)->type == fourcc("moof")) {
      header_waiting = true;
    } else if ((*box)->type == fourcc("mdat") && header_waiting) {
      header_waiting = false;
      ends.push_back(pos);
    }
  }
  return ends;
}

}  // namespace vostrel::mp4

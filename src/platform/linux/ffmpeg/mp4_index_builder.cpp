/*
 * Builds a regular moov from a FragmentedFile. IndexBuilder copies the first index's boxes in
 * their order and rewrites mvhd and, in each trak, tkhd, edts and mdhd with lengths computed from
 * the samples. It replaces the per-sample tables in each stbl with ones generated from the track's
 * samples and chunks, and it drops mvex. Tracks are built before the movie header because the
 * movie's length is the longest of their presentation lengths. Each table writer emits one box
 * into the shared Writer inside a begin/end pair.
 */
#include "platform/linux/ffmpeg/mp4_index_builder.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"

namespace vostrel::mp4 {
namespace {

// A table of runs of equal values of the samples: (count, value) each, the
// values as 32-bit fields (two's complement for a negative one).
template <typename Value>
void write_runs(Writer& w, uint32_t type, uint8_t version, const std::vector<Sample>& samples, Value value) {
  // Adjacent equal values merge into one run; for example, durations 10, 10, 10, 20 give (3,10),
  // (1,20).
  std::vector<std::pair<uint32_t, int64_t>> runs;
  for (const Sample& s : samples) {
    const int64_t v = value(s);
    if (!runs.empty() && runs.back().second == v) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, v);
    }
  }
  const size_t box = w.begin_full(type, version, 0);
  w.u32(runs.size());
  for (const auto& [count, v] : runs) {
    w.u32(count);
    // The cast keeps the low 32 bits, so -1 is written as 0xFFFFFFFF.
    w.u32(static_cast<uint32_t>(v));
  }
  w.end(box);
}

// The sample tables, one function a table.

void write_stts(Writer& w, const std::vector<Sample>& samples) {
  write_runs(w, fourcc("stts"), 0, samples, [](const Sample& s) { return int64_t{s.duration}; });
}

void write_ctts(Writer& w, const std::vector<Sample>& samples) {
  // ctts is left out when every offset is zero, and version 1 (signed offsets) is used only when
  // some offset is negative.
  if (std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.composition_offset == 0; }))
    return;
  const bool negative =
      std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.composition_offset < 0; });
  write_runs(w, fourcc("ctts"), negative ? 1 : 0, samples, [](const Sample& s) { return s.composition_offset; });
}

void write_stss(Writer& w, const std::vector<Sample>& samples) {
  // stss is left out when every sample is sync, which the format reads as all samples being sync.
  if (std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.sync; })) return;
  std::vector<uint32_t> sync;
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i].sync) sync.push_back(static_cast<uint32_t>(i + 1));
  const size_t box = w.begin_full(fourcc("stss"), 0, 0);
  w.u32(sync.size());
  for (uint32_t number : sync) w.u32(number);
  w.end(box);
}

// One entry where the samples per chunk or the description change.
void write_stsc(Writer& w, const std::vector<Chunk>& chunks) {
  // Each entry gives a 1-based first chunk and holds until the next entry; for example, chunks of
  // 30, 30, 30 and 12 samples give (1,30,d) and (4,12,d).
  std::vector<std::array<uint32_t, 3>> entries;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (entries.empty() || entries.back()[1] != c.samples || entries.back()[2] != c.description)
      entries.push_back({static_cast<uint32_t>(i + 1), c.samples, c.description});
  }
  const size_t box = w.begin_full(fourcc("stsc"), 0, 0);
  w.u32(entries.size());
  for (const auto& e : entries)
    for (uint32_t v : e) w.u32(v);
  w.end(box);
}

void write_stsz(Writer& w, const std::vector<Sample>& samples) {
  // One size field stands for all samples when they match; otherwise it is 0 and a per-sample list
  // follows, and no samples give 0 and a count of 0.
  const bool same = !samples.empty() && std::all_of(samples.begin(), samples.end(), [&](const Sample& s) {
    return s.size == samples.front().size;
  });
  const size_t box = w.begin_full(fourcc("stsz"), 0, 0);
  w.u32(same ? samples.front().size : 0);
  w.u32(samples.size());
  if (!same)
    for (const Sample& s : samples) w.u32(s.size);
  w.end(box);
}

void write_chunk_offsets(Writer& w, const std::vector<Chunk>& chunks) {
  // The whole table switches to 64-bit offsets as soon as any single offset needs more than 32
  // bits.
  const bool wide = std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) {
    return c.offset > std::numeric_limits<uint32_t>::max();
  });
  const size_t box = w.begin_full(wide ? fourcc("co64") : fourcc("stco"), 0, 0);
  w.u32(chunks.size());
  for (const Chunk& c : chunks) w.put(c.offset, wide ? 8 : 4);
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
  // Bounding count by the payload length stops a corrupt count from looping billions of times; a
  // table shorter than count sets the reader's failure flag.
  if (r.failed() || count > elst.payload.size()) return std::nullopt;
  std::vector<Edit> edits;
  for (uint32_t i = 0; i < count; ++i) {
    Edit e;
    e.segment_duration = r.take(version == 1 ? 8 : 4);
    const uint64_t time = r.take(version == 1 ? 8 : 4);
    // In version 0 the media time is a signed 32-bit field, so 0xFFFFFFFF becomes -1, an empty
    // edit.
    e.media_time =
        version == 1 ? static_cast<int64_t>(time) : static_cast<int32_t>(static_cast<uint32_t>(time));
    e.rate = r.u32();
    edits.push_back(e);
  }
  if (r.failed()) return std::nullopt;
  return edits;
}

void write_edits(Writer& w, const std::vector<Edit>& edits) {
  if (edits.empty()) return;
  bool wide = false;
  // Version 1 is used for the whole list when any duration or media time needs more than 32 bits.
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

// Track lengths, in the track's and in the movie's time scale.
struct Lengths {
  uint64_t media = 0;         // decode span of the samples (mdhd)
  uint64_t presentation = 0;  // what the edit list plays (tkhd)
  std::vector<Edit> edits;
};

class IndexBuilder {
 public:
  explicit IndexBuilder(const FragmentedFile& file) : file_(file) {}

  std::vector<uint8_t> build() const {
    Writer w;
    const size_t moov = w.begin(fourcc("moov"));
    // The tracks first: the movie's length is the longest of theirs.
    std::vector<std::vector<uint8_t>> traks;
    uint64_t movie_length = 0;
    for (const Track& track : file_.tracks) {
      Writer t;
      uint64_t length = 0;
      // A trak that does not parse makes the whole index empty.
      if (!write_track(t, track, length)) return {};
      movie_length = std::max(movie_length, length);
      traks.push_back(t.bytes());
    }
    // file_.tracks was filled from the movie's traks in this same order, so the counter pairs each
    // trak with its rebuilt bytes.
    size_t next_trak = 0;
    for (const Box& box : file_.movie) {
      if (box.type == fourcc("mvhd")) {
        // The mvhd already parsed when the file was read, so read_timed succeeds here.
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

 private:
  uint64_t to_movie(uint64_t value, uint32_t timescale) const {
    // Rounds to nearest; for example, 90000 ticks at timescale 90000 become 1000 at a movie
    // timescale of 1000.
    return static_cast<uint64_t>(av_rescale_rnd(static_cast<int64_t>(value), file_.movie_timescale,
                                                std::max<uint32_t>(timescale, 1), AV_ROUND_NEAR_INF));
  }

  // The edit list of the first index, with the lengths a fragmented file
  // leaves open ("up to the end") filled in; times move to a time line that
  // starts at the first sample, as a regular index counts them.
  Lengths lengths_of(const Track& track, uint32_t timescale, const std::vector<Edit>& first_edits) const {
    Lengths l;
    const uint64_t start = track.first_decode_time.value_or(0);
    // The media length is the decode span from the first tfdt to the end of the last sample.
    l.media = track.decode_end - start;
    int64_t dts = 0;
    int64_t end = 0;
    for (const Sample& s : track.samples) {
      // end is the latest presentation end measured from the first sample's decode time; durations
      // 10, 10 with offsets 20, 0 give ends 30 and 20, so 30.
      end = std::max(end, dts + s.composition_offset + int64_t{s.duration});
      dts += s.duration;
    }
    for (Edit e : first_edits) {
      if (e.media_time >= 0) {
        // Shifted onto a time line starting at the first sample; for example, a start of 1000 and
        // a media time of 500 give -500, so an empty edit of 500 ticks (in movie units) is
        // inserted and the edit starts at 0.
        e.media_time -= static_cast<int64_t>(start);
        if (e.media_time < 0) {
          l.edits.push_back({to_movie(static_cast<uint64_t>(-e.media_time), timescale), -1, 0x00010000});
          e.media_time = 0;
        }
        // An open segment lasts from its media time to the presentation end, and never below 0.
        if (e.segment_duration == 0)
          e.segment_duration =
              to_movie(static_cast<uint64_t>(std::max<int64_t>(end - e.media_time, 0)), timescale);
      }
      l.edits.push_back(e);
    }
    if (l.edits.empty()) {
      // Without an edit list, the presentation is the whole sample span.
      l.presentation = to_movie(static_cast<uint64_t>(end), timescale);
    } else {
      for (const Edit& e : l.edits) l.presentation += e.segment_duration;
    }
    return l;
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
    // parts is known to have parsed here, since media_header was found through it.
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
        // write_edits writes nothing for an empty list, so an edts that held no edits is dropped.
        write_edits(w, l.edits);
      } else if (box.type == fourcc("mdia")) {
        const size_t mdia_box = w.begin(fourcc("mdia"));
        for (const Box& m : *media) {
          if (m.type == fourcc("mdhd")) {
            write_timed(w, m.type, *media_header, l.media);
          } else if (m.type == fourcc("minf")) {
            // A failure here abandons the partial trak, whose Writer build then discards.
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
      // The sample descriptions are kept byte for byte and placed first, ahead of the generated
      // tables.
      w.raw(stsd->whole);
      write_stts(w, track.samples);
      write_ctts(w, track.samples);
      write_stss(w, track.samples);
      write_stsc(w, track.chunks);
      write_stsz(w, track.samples);
      write_chunk_offsets(w, track.chunks);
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

  const FragmentedFile& file_;
};

}  // namespace

std::vector<uint8_t> build_index(const FragmentedFile& file) {
  return IndexBuilder(file).build();
}

}  // namespace vostrel::mp4

#pragma once

// Reads the muxer's fragmented MP4 back: its top-level boxes, the first
// index (movie and track headers, the fragment defaults) and every sample
// of every fragment, with its size, times, sync flag and place in the file.
// Every sample run is checked to lie inside an `mdat` of the file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/ffmpeg/mp4_boxes.h"
#include "platform/platform_error.h"
#include "platform/result.h"

namespace vostrel::mp4 {

struct Sample {
  uint32_t size = 0;
  uint32_t duration = 0;
  int64_t composition_offset = 0;
  bool sync = true;
};

// A run of samples that lie one after the other in the file.
struct Chunk {
  uint64_t offset = 0;
  uint64_t bytes = 0;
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
  Box trak;  // in the first index
  Defaults defaults;
  std::vector<Sample> samples;
  std::vector<Chunk> chunks;
  std::optional<uint64_t> first_decode_time;
  uint64_t decode_end = 0;  // decode time after the last sample
};

// A box at the top level of the file.
struct TopBox {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t header = 8;
};

// The file as its fragments describe it. The boxes point into
// `first_index_bytes`: moved, never copied.
struct FragmentedFile {
  FragmentedFile() = default;
  FragmentedFile(FragmentedFile&&) = default;
  FragmentedFile& operator=(FragmentedFile&&) = default;
  FragmentedFile(const FragmentedFile&) = delete;
  FragmentedFile& operator=(const FragmentedFile&) = delete;

  std::vector<TopBox> top;  // reaching the end of the file exactly
  uint64_t file_end = 0;
  TopBox first_index;
  std::vector<uint8_t> first_index_bytes;
  std::vector<Box> movie;  // the first index's children
  uint32_t movie_timescale = 1000;
  std::vector<Track> tracks;
};

// The fragments do not read back as the muxer wrote them (AVERROR_INVALIDDATA).
PlatformError unreadable(const std::string& what);

// Reads the fragmented MP4 open on `fd`. Fails with `unreadable` when it is
// not whole fragments of the muxer's (a box overruns, a table does not
// parse, a sample run lies outside the file or outside every `mdat`), with
// the errno code of a failed read.
Result<FragmentedFile, PlatformError> read_fragments(int fd);

// Where each whole fragment (a `moof` and the `mdat` after it) ends, in
// file order, in a file cut off while it was written: a box that runs past
// the end of the file, and a fragment header whose media did not follow,
// can never be complete. Empty when no fragment is whole.
Result<std::vector<uint64_t>, PlatformError> whole_fragment_ends(int fd);

}  // namespace vostrel::mp4

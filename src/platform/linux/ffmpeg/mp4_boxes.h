#pragma once

// MP4 boxes as the finish reads and writes them: big-endian fields read
// with bounds checks, box headers, the boxes inside a byte range, and a
// writer that patches each box's size when it ends. Plus whole reads and
// writes of the file at an offset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vostrel::mp4 {

using Bytes = std::span<const uint8_t>;

constexpr uint32_t fourcc(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

// Big-endian fields of a box, bounds checked: reading past the end answers
// zeros and marks the reader failed.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}
  uint64_t take(size_t count);
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  Bytes rest() const;
  bool failed() const { return failed_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// A box header: its type, its whole size and the header's own (8 bytes, or
// 16 with a 64-bit size).
struct Extent {
  uint32_t type = 0;
  uint64_t size = 0;
  size_t header = 8;
};

// Where a box header is read: a size of 0 ("up to the end of the file") is
// only valid for a box at the top level of the file.
enum class Level { top, inside };

// The header `r` starts at, of a box with `room` bytes up to the end of
// its range; nullopt when it overruns, when its size is smaller than its
// header, or when a box inside another has a size of 0.
std::optional<Extent> read_extent(Reader& r, uint64_t room, Level level);

// A box inside a byte range: its type, its whole bytes and its payload.
struct Box {
  uint32_t type = 0;
  Bytes whole;
  Bytes payload;
};

// The boxes that follow each other in `bytes`; nullopt when one overruns.
std::optional<std::vector<Box>> children(Bytes bytes);

const Box* find(const std::vector<Box>& boxes, uint32_t type);

// Writes boxes into a growing buffer; sizes are patched when a box ends.
class Writer {
 public:
  void put(uint64_t value, size_t count);
  void u32(uint64_t value) { put(value, 4); }
  void u64(uint64_t value) { put(value, 8); }
  void raw(Bytes bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  size_t begin(uint32_t type);
  size_t begin_full(uint32_t type, uint8_t version, uint32_t flags);
  void end(size_t start);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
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

std::optional<TimedHeader> read_timed(const Box& box);
// The time scale of an mvhd or mdhd, the track id of a tkhd.
uint32_t timescale_of(const TimedHeader& h);
// Writes the header again with `duration` (version 1 when a field needs 64 bits).
void write_timed(Writer& w, uint32_t type, const TimedHeader& h, uint64_t duration);

// Reads the file at `offset` fully into `out`: 0, or an errno code (EIO
// when the file is shorter).
int read_at(int fd, uint64_t offset, std::vector<uint8_t>& out);
// Writes all of `bytes` at `offset`: 0, or an errno code.
int write_at(int fd, uint64_t offset, Bytes bytes);
// fdatasync: 0, or an errno code.
int sync(int fd);

}  // namespace vostrel::mp4

/*
 * Reads and writes MP4 boxes for the finish. Reader pulls big-endian fields and stays failed once
 * a read overruns, read_extent and children split a byte range into boxes on it, and Writer
 * appends fields and patches each box's size at end. read_timed and write_timed carry mvhd, tkhd
 * and mdhd times across, and the file calls retry on EINTR.
 */
#include "platform/linux/ffmpeg/mp4_boxes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vostrel::mp4 {

uint64_t Reader::take(size_t count) {
  // Parking pos_ at the end makes every later take fail too; with 3 bytes left, u32 answers 0 and
  // marks the reader failed.
  if (count > bytes_.size() - std::min(pos_, bytes_.size())) {
    failed_ = true;
    pos_ = bytes_.size();
    return 0;
  }
  uint64_t value = 0;
  // Big-endian: bytes 00 00 01 00 give 256.
  for (size_t i = 0; i < count; ++i) value = value << 8 | bytes_[pos_ + i];
  pos_ += count;
  return value;
}

Bytes Reader::rest() const {
  return bytes_.subspan(std::min(pos_, bytes_.size()));
}

std::optional<Extent> read_extent(Reader& r, uint64_t room, Level level) {
  Extent e;
  e.size = r.u32();
  e.type = r.u32();
  // A size of 1 means a 64-bit size follows the type, making the header 16 bytes.
  if (e.size == 1) {
    e.size = r.u64();
    e.header = 16;
  } else if (e.size == 0) {
    if (level == Level::inside) return std::nullopt;
    e.size = room;
  }
  // A size below its header, such as 4, would leave no room for the header and is refused.
  if (r.failed() || e.size < e.header || e.size > room) return std::nullopt;
  return e;
}

std::optional<std::vector<Box>> children(Bytes bytes) {
  std::vector<Box> boxes;
  size_t pos = 0;
  while (pos < bytes.size()) {
    Reader r(bytes.subspan(pos));
    std::optional<Extent> extent = read_extent(r, bytes.size() - pos, Level::inside);
    if (!extent) return std::nullopt;
    // Both subspans stay in range: read_extent keeps the size within what is left and no smaller
    // than the header, so pos advances by at least 8 each pass.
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

void Writer::put(uint64_t value, size_t count) {
  for (size_t i = count; i-- > 0;) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

size_t Writer::begin(uint32_t type) {
  const size_t start = bytes_.size();
  // A zero placeholder until end writes the real size.
  u32(0);
  u32(type);
  return start;
}

size_t Writer::begin_full(uint32_t type, uint8_t version, uint32_t flags) {
  const size_t start = begin(type);
  u32(uint32_t{version} << 24 | (flags & 0xFFFFFF));
  return start;
}

void Writer::end(size_t start) {
  const uint64_t size = bytes_.size() - start;
  for (size_t i = 0; i < 4; ++i) bytes_[start + i] = static_cast<uint8_t>(size >> (8 * (3 - i)));
}

std::optional<TimedHeader> read_timed(const Box& box) {
  Reader r(box.payload);
  TimedHeader h;
  const uint32_t word = r.u32();
  h.version = static_cast<uint8_t>(word >> 24);
  h.flags = word & 0xFFFFFF;
  const size_t time_bytes = h.version == 1 ? 8 : 4;
  h.creation = r.take(time_bytes);
  h.modification = r.take(time_bytes);
  // tkhd holds a track id and a reserved word here, mvhd and mdhd only a time scale.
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

void write_timed(Writer& w, uint32_t type, const TimedHeader& h, uint64_t duration) {
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  // Version 0 whenever all three fit in 32 bits, even for a header read as version 1.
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

int read_at(int fd, uint64_t offset, std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A read of zero bytes means the file ended before out was full.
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

}  // namespace vostrel::mp4

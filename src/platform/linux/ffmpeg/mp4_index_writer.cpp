#include "platform/linux/ffmpeg/mp4_index_writer.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/linux/ffmpeg/mp4_boxes.h"
#include "platform/linux/ffmpeg/mp4_fragment_reader.h"
#include "platform/linux/ffmpeg/mp4_index_builder.h"

namespace vostrel {
namespace {

using namespace mp4;
using ffmpeg::av_error;

PlatformError file_error(int code) {
  return av_error(AVERROR(code));
}

// At most this many whole fragments make room for the index after a full
// disk (with quarter-second fragments, two seconds): a disk that others fill
// meanwhile does not take the whole recording.
constexpr size_t kMostFragmentsCutForTheIndex = 8;

// Makes the top-level box at `box` a free box of `size` bytes, in one
// write: the header keeps its length (8 bytes, or 16 with a 64-bit size),
// a 64-bit size taking the first bytes of a box that only the index had.
SinkStatus write_free_header(int fd, const TopBox& box, uint64_t size) {
  Writer w;
  if (size <= std::numeric_limits<uint32_t>::max() && box.header == 8) {
    w.u32(size);
    w.u32(fourcc("free"));
  } else {
    w.u32(1);
    w.u32(fourcc("free"));
    w.u64(size);
  }
  if (int err = write_at(fd, box.offset, w.bytes())) return fail(file_error(err));
  return {};
}

SinkStatus synced(int fd) {
  if (int err = sync(fd)) return fail(file_error(err));
  return {};
}

// Step 1: the complete index after everything, on the disk before any
// header is freed. A failure cuts it off again: the file stays the
// fragmented one that plays.
SinkStatus write_index(int fd, const FragmentedFile& file, const std::vector<uint8_t>& index) {
  int err = write_at(fd, file.file_end, index);
  if (!err) err = sync(fd);
  if (err) {
    (void)::ftruncate(fd, static_cast<off_t>(file.file_end));
    return fail(file_error(err));
  }
  return {};
}

// Step 2: one write hides the first index and every fragment header behind
// it: the first index becomes free space that reaches up to the new index,
// which readers then take as the only one. Synced, so that the disk never
// holds the fragment headers freed without it.
SinkStatus free_first_index(int fd, const FragmentedFile& file) {
  if (SinkStatus s = write_free_header(fd, file.first_index, file.file_end - file.first_index.offset); !s)
    return s;
  return synced(fd);
}

// Step 3: inside that free space, the fragment headers (and the
// random-access index) become free space too; out of sight until step 4.
SinkStatus free_fragment_headers(int fd, const FragmentedFile& file, const FinishHook& after_step) {
  for (const TopBox& box : file.top) {
    if (box.type != fourcc("moof") && box.type != fourcc("mfra")) continue;
    if (SinkStatus s = write_free_header(fd, box, box.size); !s) return s;
    if (after_step) after_step(FinishStep::fragment_freed);
  }
  return synced(fd);
}

// Step 4: the first index's free space shrinks back to its own size.
SinkStatus shrink_first_index(int fd, const FragmentedFile& file) {
  return write_free_header(fd, file.first_index, file.first_index.size);
}

// A step after the complete index is in place failed: the file plays (in
// `state`), so this is a diagnostics line, not a failed finish.
void report_late_failure(const char* step, const PlatformError& error, const char* state) {
  diag_line(std::string("MP4 finish: ") + step + " failed: " + error.debug_form() + "; " + state);
}

}  // namespace

SinkStatus finish_in_place(int fd, const FinishHook& after_step) {
  auto file = read_fragments(fd);
  if (!file) return fail(file.take_error());
  const std::vector<uint8_t> index = build_index(*file);
  if (index.empty()) return fail(unreadable("no complete index"));

  if (SinkStatus s = write_index(fd, *file, index); !s) return s;
  if (after_step) after_step(FinishStep::index_written);
  if (SinkStatus s = free_first_index(fd, *file); !s) {
    report_late_failure("freeing the first index", s.error(),
                        "the file plays from its first index, or from its complete index after the media");
    return {};
  }
  if (after_step) after_step(FinishStep::first_index_freed);
  if (SinkStatus s = free_fragment_headers(fd, *file, after_step); !s) {
    report_late_failure("freeing the fragment headers", s.error(), "the file plays from its complete index");
    return {};
  }
  if (SinkStatus s = shrink_first_index(fd, *file); !s) {
    report_late_failure("shrinking the first index's free space", s.error(),
                        "the file plays from its complete index");
    return {};
  }
  if (after_step) after_step(FinishStep::first_index_shrunk);
  return {};
}

bool lacks_room(int code) {
  return code == ENOSPC || code == EDQUOT || code == EFBIG;
}

SinkStatus finish_cut_off(int fd, const FinishHook& after_step) {
  auto ends = whole_fragment_ends(fd);
  if (!ends) return fail(ends.take_error());
  if (ends->empty()) return fail(unreadable("no whole fragment"));
  // The index takes a few bytes a sample, and the cut usually frees far
  // more. When it did not (the disk filled just after a fragment began, or
  // a long recording's index), the last whole fragments are cut too, one at
  // a time: a regular file plays in every player, a fragmented one shows a
  // wrong length in some.
  const size_t whole = ends->size();
  const size_t fewest = whole > kMostFragmentsCutForTheIndex ? whole - kMostFragmentsCutForTheIndex : 1;
  for (size_t kept = whole;; --kept) {
    while (::ftruncate(fd, static_cast<off_t>((*ends)[kept - 1])) != 0) {
      if (errno != EINTR) return fail(file_error(errno));
    }
    if (after_step && kept == whole) after_step(FinishStep::fragments_written);
    SinkStatus finished = finish_in_place(fd, after_step);
    if (finished && kept < whole)
      diag_line("MP4 finish after the disk filled: the last " + std::to_string(whole - kept) +
                " whole fragments were cut to make room for the index");
    if (finished || kept == fewest || !lacks_room(-static_cast<int32_t>(finished.error().code)))
      return finished;
  }
}

}  // namespace vostrel

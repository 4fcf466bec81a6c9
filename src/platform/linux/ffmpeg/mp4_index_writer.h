#pragma once

// The finish of the muxer's fragmented MP4 at a normal stop: the file is
// turned in place into a regular MP4. The fragments' headers (`moof`, with
// their `trun` tables) are read back (mp4_fragment_reader), one complete
// index (`moov` with every sample's size, time, offset and sync flag) is
// built (mp4_index_builder) and written after the media, and only once it
// is on the disk are the first, empty index and the fragment headers
// turned into `free` boxes. No media is moved or copied.
//
// The writes are ordered so that a kill at any instant leaves a file that
// plays in full: until the new index is synced the file is the fragmented
// one (readers take the first index and skip a second one); then a single
// write turns the first index into free space reaching up to the new index,
// so readers see the new index alone; the fragment headers are freed inside
// that space, and the first index's free space shrinks back to its size.

#include <functional>

#include "platform/media_sink.h"

namespace vostrel {

// The writes of the finish, in their order.
enum class FinishStep {
  fragments_written,   // the last fragment and the trailer are on the disk: the file is the fragmented one
  index_written,       // the complete index follows the media and is synced
  first_index_freed,   // the first index is free space reaching up to the complete index (synced)
  fragment_freed,      // one more fragment header is free space (once per fragment)
  first_index_shrunk,  // the first index's free space is its own size again: the finish is done
};

// Called after each step; tests stop the finish there (by throwing, or by
// ending the process) to see what a kill at that instant leaves.
using FinishHook = std::function<void(FinishStep)>;

// Finishes the fragmented MP4 open on `fd` (for reading and writing, the
// muxer done with it) as described above. A failure before the new index is
// on the disk leaves the fragmented file (a partly written index is cut off
// again) and answers its errno code; a file that does not read back as
// whole fragments, or whose sample runs lie outside its media, answers
// AVERROR_INVALIDDATA and is left as it is. A failure after the new index
// is on the disk leaves the file in one of the playable steps: it is a
// diagnostics line, and the finish answers success.
SinkStatus finish_in_place(int fd, const FinishHook& after_step = {});

// The finish of a file whose writing failed for lack of room: cut back to
// the end of its last whole fragment (what follows can never be complete),
// then finished in place as above. When even the index does not fit in the
// room the cut freed, the last whole fragments go too, one at a time,
// until it does (one diagnostics line says how many), at most eight; when
// even that does not fit, the cut-back file stays fragmented.
SinkStatus finish_cut_off(int fd, const FinishHook& after_step = {});

// Whether a write error (an errno code) means the file had no more room.
bool lacks_room(int code);

}  // namespace vostrel

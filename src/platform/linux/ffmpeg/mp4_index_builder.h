#pragma once

// Builds the complete index (`moov`) of a regular MP4 from the fragments
// read back: the first index's boxes with the lengths filled in, and per
// track the sample tables of every sample (stts, ctts, stss, stsc, stsz,
// stco or co64 past 4 GiB), each written by a function of its own.

#include <cstdint>
#include <vector>

#include "platform/linux/ffmpeg/mp4_fragment_reader.h"

namespace vostrel::mp4 {

// The index's bytes; empty when the first index's track boxes do not parse.
std::vector<uint8_t> build_index(const FragmentedFile& file);

}  // namespace vostrel::mp4

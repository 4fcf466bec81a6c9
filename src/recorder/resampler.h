#pragma once

// Windowed-sinc sample-rate converter working on fixed input chunks.
//
// Every output frame is a dot product of the interpolation kernel with the
// input around the output's position in time. The kernel is a sinc scaled to
// the cut-off, shaped by a squared Blackman-Harris window, and tabulated once
// per cut-off at `oversampling` points per input sample; positions between
// two table rows are interpolated linearly. The converter keeps the last
// `sinc_length` input frames of every channel between chunks, so consecutive
// chunks give one continuous signal, delayed by half the sinc length.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vostrel {

inline constexpr size_t RESAMPLER_CHUNK_FRAMES = 512;

struct ResamplerSettings {
  size_t sinc_length = 128;         // kernel taps, in input samples
  float cutoff = 0.95f;             // relative to the lower of the two Nyquist frequencies
  size_t oversampling = 128;        // table rows per input sample
  double max_relative_ratio = 2.0;  // only sizes the output arrays
  size_t chunk_frames = RESAMPLER_CHUNK_FRAMES;
};

// The tabulated kernel for one cut-off: rows + 1 rows of `taps` values each,
// every row summing to 1 so that a constant signal keeps its level.
struct SincTable {
  size_t taps = 0;
  size_t rows = 0;
  std::vector<float> values;      // (rows + 1) × taps
  std::vector<float> increments;  // row r + 1 minus row r, rows × taps
};

// The interpolated kernel of every output phase that occurs for one pair of
// rates: phases × taps values, phase q lying q / phases input samples past a
// whole sample.
struct PhaseKernels {
  size_t phases = 0;
  std::vector<float> values;
};

class Resampler {
 public:
  // Refuses a rate or channel count of 0, a sinc length that is not a
  // positive multiple of 16, an oversampling of 0, a cut-off outside (0, 1],
  // and ratios beyond 256 either way (their output arrays grow without
  // bound while no real device runs at such rates).
  static Result<Resampler> create(uint32_t input_rate, uint32_t output_rate, size_t channels,
                                  const ResamplerSettings& settings = {});

  // output rate / input rate.
  double ratio() const { return ratio_; }
  size_t channels() const { return channels_; }
  size_t chunk_frames() const { return settings_.chunk_frames; }
  // How many input frames the output lags the input: half the sinc length.
  size_t delay_frames() const { return settings_.sinc_length / 2; }
  // The largest number of frames one chunk can give:
  // chunk × ratio × max relative ratio + 10, truncated.
  size_t max_output_frames() const { return max_output_frames_; }

  // Converts one chunk: `input` holds one slice of exactly chunk_frames()
  // samples per channel, `output` one slice per channel of at least
  // max_output_frames() samples. Writes n frames to the start of every output
  // slice and gives n (the floor or the ceiling of chunk × ratio), or an
  // error text when a slice has the wrong count or size. Allocates only to
  // word an error.
  Result<size_t> process(std::span<const std::span<const float>> input,
                         std::span<const std::span<float>> output);

 private:
  Resampler() = default;

  ResamplerSettings settings_;
  uint32_t input_rate_ = 0;
  uint32_t output_rate_ = 0;
  size_t channels_ = 0;
  double ratio_ = 0.0;
  size_t max_output_frames_ = 0;
  std::shared_ptr<const SincTable> table_;
  std::shared_ptr<const PhaseKernels> phases_;  // absent when there are too many phases
  uint64_t phase_step_ = 1;                     // gcd of the two rates
  // Per channel: sinc_length frames of history followed by one chunk.
  std::vector<std::vector<float>> history_;
  std::vector<float> kernel_;
  // Time of the next output frame relative to the start of the next chunk,
  // in units of 1 / output_rate input samples.
  uint64_t position_ = 0;
};

// The kernel table for a cut-off (relative to the input Nyquist frequency),
// built once per process for each distinct set of parameters and shared.
std::shared_ptr<const SincTable> sinc_table(float cutoff, size_t taps, size_t oversampling);

// The interpolated kernels of `phases` evenly spaced output phases, built
// once per process for each distinct set of parameters and shared.
std::shared_ptr<const PhaseKernels> phase_kernels(float cutoff, size_t taps, size_t oversampling,
                                                  size_t phases);

// Output array length for a chunk: chunk × ratio × max relative ratio + 10
// in 64-bit floating point, truncated; negative gives 0 and values beyond
// the 64-bit range saturate.
size_t resampler_output_length(size_t chunk_frames, double ratio, double max_relative_ratio);

}  // namespace vostrel

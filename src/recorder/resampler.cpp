#include "recorder/resampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <tuple>

namespace vostrel {
namespace {

constexpr double MAX_RATIO = 256.0;
// Up to this many output phases (128 KiB per 256 phases of 128 taps) the
// kernels are interpolated once; beyond, for rates with a small common
// divisor, they are interpolated for every output frame.
constexpr size_t MAX_PRECOMPUTED_PHASES = 1024;
// Taps handled per step of a dot product (see PartialSums).
constexpr size_t LANES = 16;

double blackman_harris(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * u;
  return a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

std::shared_ptr<SincTable> build_table(double cutoff, size_t taps, size_t rows) {
  auto table = std::make_shared<SincTable>();
  table->taps = taps;
  table->rows = rows;
  table->values.resize((rows + 1) * taps);
  table->increments.resize(rows * taps);
  const double half = static_cast<double>(taps) / 2.0;
  std::vector<double> row(taps);
  for (size_t r = 0; r <= rows; ++r) {
    const double frac = static_cast<double>(r) / static_cast<double>(rows);
    double sum = 0.0;
    for (size_t j = 0; j < taps; ++j) {
      // Distance from the output position to tap j, in input samples.
      const double x = frac + (half - 1.0) - static_cast<double>(j);
      const double window = blackman_harris((x + half) / static_cast<double>(taps));
      row[j] = sinc(cutoff * x) * window * window;
      sum += row[j];
    }
    for (size_t j = 0; j < taps; ++j) table->values[r * taps + j] = static_cast<float>(row[j] / sum);
  }
  for (size_t i = 0; i < rows * taps; ++i) {
    table->increments[i] = table->values[i + taps] - table->values[i];
  }
  return table;
}

// The kernel between two table rows: row + weight × (next row − row).
void interpolate_kernel(const SincTable& table, double phase, float* __restrict kernel) {
  const size_t row = std::min(static_cast<size_t>(phase), table.rows - 1);
  const float weight = static_cast<float>(phase - static_cast<double>(row));
  const float* __restrict values = table.values.data() + row * table.taps;
  const float* __restrict increments = table.increments.data() + row * table.taps;
  // Steps of a fixed width, so the loop needs no scalar remainder and vectorises.
  for (size_t j = 0; j < table.taps; j += LANES) {
    for (size_t l = 0; l < LANES; ++l) kernel[j + l] = values[j + l] + weight * increments[j + l];
  }
}

// Sixteen independent partial sums of a dot product, in four groups of
// four. Each group is one short loop that the compiler turns into a single
// vector multiply-add without fast-math (no addition is reordered), and the
// four groups keep four additions in flight.
struct PartialSums {
  float s0[4] = {}, s1[4] = {}, s2[4] = {}, s3[4] = {};

  void add(const float* __restrict x, const float* __restrict k) {
    for (size_t l = 0; l < 4; ++l) s0[l] += x[l] * k[l];
    for (size_t l = 0; l < 4; ++l) s1[l] += x[4 + l] * k[4 + l];
    for (size_t l = 0; l < 4; ++l) s2[l] += x[8 + l] * k[8 + l];
    for (size_t l = 0; l < 4; ++l) s3[l] += x[12 + l] * k[12 + l];
  }
  float total() const {
    float sum = 0.0f;
    for (size_t l = 0; l < 4; ++l) sum += (s0[l] + s1[l]) + (s2[l] + s3[l]);
    return sum;
  }
};

float dot(const float* __restrict x, const float* __restrict kernel, size_t taps) {
  PartialSums sums;
  for (size_t j = 0; j < taps; j += LANES) sums.add(x + j, kernel + j);
  return sums.total();
}

// Two channels against one kernel: each kernel value is loaded once.
void dot_pair(const float* __restrict a, const float* __restrict b, const float* __restrict kernel,
              size_t taps, float& out_a, float& out_b) {
  PartialSums sums_a, sums_b;
  for (size_t j = 0; j < taps; j += LANES) {
    sums_a.add(a + j, kernel + j);
    sums_b.add(b + j, kernel + j);
  }
  out_a = sums_a.total();
  out_b = sums_b.total();
}

std::shared_ptr<PhaseKernels> build_phase_kernels(const SincTable& table, size_t phases) {
  auto kernels = std::make_shared<PhaseKernels>();
  kernels->phases = phases;
  kernels->values.resize(phases * table.taps);
  for (size_t q = 0; q < phases; ++q) {
    const double phase =
        static_cast<double>(q) * static_cast<double>(table.rows) / static_cast<double>(phases);
    interpolate_kernel(table, phase, kernels->values.data() + q * table.taps);
  }
  return kernels;
}

}  // namespace

std::shared_ptr<const SincTable> sinc_table(float cutoff, size_t taps, size_t oversampling) {
  static std::mutex mutex;
  static std::map<std::tuple<uint32_t, size_t, size_t>, std::shared_ptr<const SincTable>> tables;
  const auto key = std::make_tuple(std::bit_cast<uint32_t>(cutoff), taps, oversampling);
  std::lock_guard lock(mutex);
  auto& entry = tables[key];
  if (!entry) entry = build_table(static_cast<double>(cutoff), taps, oversampling);
  return entry;
}

std::shared_ptr<const PhaseKernels> phase_kernels(float cutoff, size_t taps, size_t oversampling,
                                                  size_t phases) {
  static std::mutex mutex;
  static std::map<std::tuple<uint32_t, size_t, size_t, size_t>, std::shared_ptr<const PhaseKernels>> sets;
  const auto key = std::make_tuple(std::bit_cast<uint32_t>(cutoff), taps, oversampling, phases);
  auto table = sinc_table(cutoff, taps, oversampling);
  std::lock_guard lock(mutex);
  auto& entry = sets[key];
  if (!entry) entry = build_phase_kernels(*table, phases);
  return entry;
}

size_t resampler_output_length(size_t chunk_frames, double ratio, double max_relative_ratio) {
  const double length = static_cast<double>(chunk_frames) * ratio * max_relative_ratio + 10.0;
  if (!(length > 0.0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (length >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(length);
}

Result<Resampler> Resampler::create(uint32_t input_rate, uint32_t output_rate, size_t channels,
                                    const ResamplerSettings& settings) {
  if (input_rate == 0 || output_rate == 0) return fail("sample rate 0");
  if (channels == 0) return fail("channel count 0");
  if (settings.sinc_length == 0 || settings.sinc_length % LANES != 0) {
    return fail("sinc length must be a positive multiple of 16");
  }
  if (settings.oversampling == 0) return fail("oversampling factor 0");
  if (!(settings.cutoff > 0.0f && settings.cutoff <= 1.0f)) return fail("cut-off outside (0, 1]");
  if (settings.chunk_frames == 0) return fail("chunk size 0");
  if (!(settings.max_relative_ratio >= 1.0)) return fail("maximum relative ratio below 1");
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  if (ratio > MAX_RATIO || ratio < 1.0 / MAX_RATIO) return fail("resampling ratio out of range");

  Resampler resampler;
  resampler.settings_ = settings;
  resampler.input_rate_ = input_rate;
  resampler.output_rate_ = output_rate;
  resampler.channels_ = channels;
  resampler.ratio_ = ratio;
  resampler.max_output_frames_ =
      resampler_output_length(settings.chunk_frames, ratio, settings.max_relative_ratio);
  // Below 1 the output's Nyquist frequency is the lower one: the kernel has
  // to remove what the output cannot hold.
  const float cutoff = settings.cutoff * static_cast<float>(std::min(1.0, ratio));
  resampler.table_ = sinc_table(cutoff, settings.sinc_length, settings.oversampling);
  // Output positions fall on multiples of gcd / output rate input samples,
  // so only output_rate / gcd distinct kernels ever occur.
  resampler.phase_step_ = std::gcd(input_rate, output_rate);
  const size_t phases = output_rate / resampler.phase_step_;
  if (phases <= MAX_PRECOMPUTED_PHASES) {
    resampler.phases_ = phase_kernels(cutoff, settings.sinc_length, settings.oversampling, phases);
  }
  resampler.history_.assign(channels, std::vector<float>(settings.sinc_length + settings.chunk_frames, 0.0f));
  resampler.kernel_.assign(settings.sinc_length, 0.0f);
  return resampler;
}

Result<size_t> Resampler::process(std::span<const std::span<const float>> input,
                                  std::span<const std::span<float>> output) {
  const size_t chunk = settings_.chunk_frames;
  const size_t taps = settings_.sinc_length;
  if (input.size() != channels_) {
    return fail("expected " + std::to_string(channels_) + " input channels, got " +
                std::to_string(input.size()));
  }
  if (output.size() != channels_) {
    return fail("expected " + std::to_string(channels_) + " output channels, got " +
                std::to_string(output.size()));
  }
  for (size_t c = 0; c < channels_; ++c) {
    if (input[c].size() != chunk) {
      return fail("expected " + std::to_string(chunk) + " input frames in channel " + std::to_string(c) +
                  ", got " + std::to_string(input[c].size()));
    }
    if (output[c].size() < max_output_frames_) {
      return fail("expected room for " + std::to_string(max_output_frames_) + " output frames in channel " +
                  std::to_string(c) + ", got " + std::to_string(output[c].size()));
    }
  }

  for (size_t c = 0; c < channels_; ++c)
    std::copy(input[c].begin(), input[c].end(), history_[c].begin() + taps);

  const uint64_t end = static_cast<uint64_t>(chunk) * output_rate_;
  size_t frames = 0;
  for (; position_ < end; position_ += input_rate_, ++frames) {
    const size_t offset = static_cast<size_t>(position_ / output_rate_);
    const uint64_t remainder = position_ % output_rate_;
    const float* kernel = kernel_.data();
    if (phases_) {
      kernel = phases_->values.data() + static_cast<size_t>(remainder / phase_step_) * taps;
    } else {
      const double phase = static_cast<double>(remainder) * static_cast<double>(table_->rows) / output_rate_;
      interpolate_kernel(*table_, phase, kernel_.data());
    }
    // The kernel's first tap lies half the sinc length minus one before the
    // output position, which itself lags the input by half the sinc length.
    const size_t first = offset + 1;
    size_t c = 0;
    for (; c + 2 <= channels_; c += 2) {
      dot_pair(history_[c].data() + first, history_[c + 1].data() + first, kernel, taps, output[c][frames],
               output[c + 1][frames]);
    }
    for (; c < channels_; ++c) output[c][frames] = dot(history_[c].data() + first, kernel, taps);
  }
  position_ -= end;

  for (auto& buffer : history_)
    std::copy(buffer.end() - static_cast<std::ptrdiff_t>(taps), buffer.end(), buffer.begin());
  return frames;
}

}  // namespace vostrel

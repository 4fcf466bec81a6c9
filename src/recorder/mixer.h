#pragma once

// The 10 ms audio mixer: every cycle it takes what has arrived from the
// microphone and the system audio, mixes it with the two gains, clamps it to
// [-1, 1] and hands it to the writing loop as one packet stamped with the
// time of its first sample.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "recorder/thread_args.h"

namespace vostrel {

inline constexpr std::chrono::milliseconds MIX_PERIOD{10};
inline constexpr float HOLD_DECAY = 0.999f;
inline constexpr size_t SYS_BACKLOG_CAPACITY = 4096;
// A packet longer than this many cycles is taken for a burst, which joins
// the packet of the cycle before (both may be parts of one burst).
inline constexpr size_t BURST_CYCLES = 4;
// A block may begin this long before the start instant and is mixed whole;
// beyond it, its head is audio from before the recording and is dropped.
inline constexpr std::chrono::milliseconds PRE_START_TOLERANCE{20};
// Audio that tells its capture instant and began after the start instant
// gets silence in front, up to this much.
inline constexpr std::chrono::milliseconds START_PADDING_LIMIT{1000};
// Microphone audio that the system sound has not yet covered waits this long
// for it while the system sound is delivering: a microphone that hands over
// seconds at once brings audio whose system sound is still on its way (its
// own device latency), and mixing it at once filled that time with the
// fading hold value and left the system sound that late for good.
inline constexpr std::chrono::milliseconds SYS_AUDIO_WAIT{250};
// A cycle that comes this much later than the one before found the process
// stopped (a suspend, SIGSTOP, a machine swapping hard): the devices then
// hand over what they kept meanwhile, in pieces, over the next cycles.
inline constexpr std::chrono::milliseconds STALL_GAP{500};
// What arrives this long after such a cycle is mixed as one block, the two
// sources aligned by their ends and stamped as ending then: pieces mixed
// as they came were stamped as the newest audio though they held the
// oldest, and the sink cut or shifted them.
inline constexpr std::chrono::milliseconds STALL_SETTLE{500};
// A microphone whose source holds this much back (or more) hands its audio
// over in blocks of that length, and its first block is not lined up at the
// start by its capture instants (a source that hands over 50 ms fragments is
// still lined up).
inline constexpr int64_t HELD_BACK_LATENCY_US = 200'000;
// A streamed microphone block whose capture instant ends more than this
// short of its own length after the block before's claims time that block
// already had: the capture instants stepped back (the first ones were
// learnt late: a machine busy as the recording began delivered its first
// second late). The mixed sound was that late of the picture; the overlap
// is dropped from the microphone's oldest unmixed audio, so the mix meets
// its instants again at once. Left to the sink's clock follower at 0.2 %,
// a 28 ms step kept the sound more than a quarter frame off for ten
// seconds. The step comes in a few reads (21 ms and then 7 ms): with 5 ms
// here, the parts under it were left to the follower.
inline constexpr std::chrono::milliseconds MIC_STEP_LIMIT{1};
// Longer blocks come from a source that holds its audio back and hands it
// over in bursts, as does any block of a source that holds back more than
// HELD_BACK_LATENCY_US: their instants are known only as well as the bursts
// are timed, and are left to the sink; so is a longer step, no late start.
inline constexpr std::chrono::milliseconds MIC_STEP_BLOCK_LIMIT{250};
// The longest microphone latency the backlog bound grows by (PulseAudio's
// own limit for a source is 10 s; fixed-latency sources seen take 2 s).
inline constexpr int64_t MAX_HONOURED_LATENCY_US = 4'000'000;

// Body of mixer_thread. Drains both input queues, then mixes every
// MIX_PERIOD until it sees the stop flag (after that cycle's packet) or the
// packet queue has no receiver. Sleeps only through `clock`; never throws.
void mixer_thread_main(MixerArgs args, Clock& clock);

// n mixed samples: microphone sample i (0 beyond its length) × mic_gain plus
// system sample i × sys_gain, where a system sample missing from the backlog
// is the hold value × HOLD_DECAY. `hold` follows the raw system samples and
// decays one step per missing sample. NaN inputs count as 0 and a NaN sum
// becomes 0; the result is clamped to [-1, 1].
std::vector<float> mix_block(std::span<const float> mic, std::span<const float> backlog, float& hold,
                             float mic_gain, float sys_gain, size_t n);

// Most system-sound samples kept while the microphone delivers nothing: one
// second beyond the microphone's latency (capped at MAX_HONOURED_LATENCY_US).
// A microphone with a fixed latency delivers a block of that length at once
// and then nothing until the next: its block finds all the system sound of
// its time still there, while a system source that runs ahead for a long
// time still cannot grow the lag without bound.
size_t backlog_limit_samples(int64_t mic_latency_us, uint32_t sample_rate, uint32_t channels);

// Time stamp of a packet mixed at `mixed_at` (since the start instant): the
// time of its first sample. Its samples are those that arrived up to the
// mixing instant, less `held_back` (100-ns units) of newer ones that wait
// for the next cycles, so they end that much before it and begin `duration`
// earlier; a cycle that comes late carries more samples, not a gap. Never
// below 0.
int64_t first_sample_time(int64_t mixed_at, int64_t duration, int64_t held_back = 0);

// Length of `samples` interleaved samples in 100-nanosecond units:
// (samples / channels) × 10,000,000 / sample_rate, truncating at each step.
// 0 when channels or rate is 0.
int64_t packet_duration(size_t samples, uint32_t channels, uint32_t sample_rate);

}  // namespace vostrel

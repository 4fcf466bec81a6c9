#include "recorder/audio_threads.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/debug_text.h"
#include "common/diagnostics.h"
#include "recorder/audio_streams.h"

namespace vostrel {
namespace {

std::optional<std::string> read_name(const SharedName& name) {
  return name ? name->get() : std::nullopt;
}

// Consumes a raised flag: a plain read, then a clear.
bool take_flag(const SharedFlag& flag) {
  if (!load_flag(flag)) return false;
  store_flag(flag, false);
  return true;
}

void close_mic(MicStream& mic, const SharedFlag& mic_active) {
  if (mic.stream) mic.stream->close();
  mic = MicStream{};
  store_flag(mic_active, false);
}

void open_mic(MicThreadArgs& args, AudioHost& host, MicStream& mic, const std::optional<std::string>& name) {
  mic = open_mic_stream(host, args.tx, args.mic_muted, name, args.mic_latency);
  // The latency first: the mixer takes a new source as a whole once it is active.
  args.mic_latency->store(mic.stream ? mic.stream->latency().count() : 0);
  store_flag(args.mic_active, mic.live());
}

// A stream ends for good when its device or its sound server goes away (a
// server restart ends every stream). It is reopened like a device change,
// with its lines and its pause; while that finds no device, every later
// cycle tries again without a line, and the one that opens it says so.
enum class Reopen { none, announced, quiet };

void run_mic_thread(MicThreadArgs& args, AudioHost& host, Clock& clock) {
  MicStream mic;
  open_mic(args, host, mic, read_name(args.active_mic));
  if (!mic.stream) diag_line("No microphone detected — recording with desktop audio only");
  bool lost = false;  // the last stream went away and no new one has opened

  while (!load_flag(args.stop)) {
    Reopen reopen = Reopen::none;
    if (take_flag(args.mic_changed)) {
      reopen = Reopen::announced;
      lost = false;
    } else if (mic.lost()) {
      reopen = Reopen::announced;
      lost = true;
    } else if (lost && !mic.stream) {
      reopen = Reopen::quiet;
    }
    if (reopen != Reopen::none) {
      close_mic(mic, args.mic_active);
      clock.sleep_for(DEVICE_REOPEN_DELAY);
      auto name = read_name(args.active_mic);
      const std::string line = "Mic hot-swap → " + debug_optional(name);
      if (reopen == Reopen::announced) diag_line(line);
      open_mic(args, host, mic, name);
      if (mic.stream) {
        if (reopen == Reopen::quiet) diag_line(line);
        lost = false;
      } else if (reopen == Reopen::announced) {
        diag_line("Mic hot-swap: no device found, continuing with desktop audio only");
      }
    }
    // A stream that reported a terminal error sends nothing more: the mixer
    // must not wait for it.
    if (load_flag(args.mic_active) && !mic.live()) store_flag(args.mic_active, false);
    // The server moves a stream whose source went away to the new default:
    // its latency changes at once, though that source's first block (and
    // with it the stream's own report) may be seconds away.
    if (mic.stream) args.mic_latency->store(mic.stream->latency().count());
    clock.sleep_for(DEVICE_POLL_INTERVAL);
  }
  close_mic(mic, args.mic_active);
}

void play_loopback(AudioStream& stream) {
  auto played = stream.play();
  if (!played) diag_line("Desktop loopback play: " + played.error());
}

// True when the system's default output device is not the one in use.
bool default_output_changed(AudioHost& host, const std::optional<std::string>& used_name) {
  auto device = host.default_output_device();
  if (!device || !device->name) return false;
  return !used_name || *used_name != *device->name;
}

void run_sys_audio_thread(SysAudioThreadArgs& args, AudioHost& host, Clock& clock) {
  std::optional<std::string> name_in_force = read_name(args.active_sys_audio);
  LoopbackStream loopback = open_loopback_stream(host, args.tx, args.desktop_muted, name_in_force);
  if (loopback.stream) play_loopback(*loopback.stream);
  int cycle = 0;
  bool lost = false;  // as in the microphone thread

  while (!load_flag(args.stop)) {
    if (++cycle > DEFAULT_DEVICE_CHECK_ROUNDS - 1) {
      cycle = 0;
      if (!name_in_force && default_output_changed(host, loopback.used_name)) {
        diag_line("OS Default Device changed! Auto-swapping loopback...");
        store_flag(args.sys_audio_changed, true);
      }
    }
    Reopen reopen = Reopen::none;
    if (take_flag(args.sys_audio_changed)) {
      reopen = Reopen::announced;
      lost = false;
    } else if (loopback.stream && loopback.failed->load()) {
      reopen = Reopen::announced;
      lost = true;
    } else if (lost && !loopback.stream) {
      reopen = Reopen::quiet;
    }
    if (reopen != Reopen::none) {
      if (loopback.stream) loopback.stream->close();
      loopback = LoopbackStream{};
      clock.sleep_for(DEVICE_REOPEN_DELAY);
      name_in_force = read_name(args.active_sys_audio);
      const std::string line = "Sys Audio hot-swap → " + debug_optional(name_in_force);
      if (reopen == Reopen::announced) diag_line(line);
      loopback = open_loopback_stream(host, args.tx, args.desktop_muted, name_in_force);
      if (loopback.stream) {
        if (reopen == Reopen::quiet) diag_line(line);
        lost = false;
        play_loopback(*loopback.stream);
      } else if (reopen == Reopen::announced) {
        diag_line("Sys Audio hot-swap: no device found");
      }
    }
    clock.sleep_for(DEVICE_POLL_INTERVAL);
  }
  if (loopback.stream) loopback.stream->close();
}

void report_thread_failure(std::string_view thread, std::exception_ptr failure) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  diag_line(std::string(thread) + " thread ended: " + what);
}

}  // namespace

void mic_thread_main(MicThreadArgs args, AudioHost& host, Clock& clock) {
  try {
    run_mic_thread(args, host, clock);
  } catch (...) {
    store_flag(args.mic_active, false);
    report_thread_failure("Mic", std::current_exception());
  }
}

void sys_audio_thread_main(SysAudioThreadArgs args, AudioHost& host, Clock& clock) {
  try {
    run_sys_audio_thread(args, host, clock);
  } catch (...) {
    report_thread_failure("Sys Audio", std::current_exception());
  }
}

std::function<void(MicThreadArgs)> bind_mic_thread(AudioHost& host, Clock& clock) {
  return [&host, &clock](MicThreadArgs args) { mic_thread_main(std::move(args), host, clock); };
}

std::function<void(SysAudioThreadArgs)> bind_sys_audio_thread(AudioHost& host, Clock& clock) {
  return [&host, &clock](SysAudioThreadArgs args) { sys_audio_thread_main(std::move(args), host, clock); };
}

std::function<std::unique_ptr<RecordingStream>()> bind_keepalive_stream(AudioHost& host) {
  return [&host]() -> std::unique_ptr<RecordingStream> {
    try {
      return open_keepalive_stream(host);
    } catch (...) {
      return nullptr;
    }
  };
}

}  // namespace vostrel

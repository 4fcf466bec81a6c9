/*
 * Adapts the recorder commands interface to the recording engine. Start, stop and device switches
 * are forwarded with the stored RecorderEnv. Mute flags and volumes are written into its recording
 * state. Device queries go to the audio host, and device name lists become JSON arrays in the
 * order given.
 */
#include "lib/engine_recorder.h"

#include "recorder/audio_queries.h"
#include "recorder/monitor_queries.h"

namespace vostrel {
namespace {

// Starts from an explicit array, so no names give [] rather than null.
ordered_json name_list(const std::vector<std::string>& names) {
  ordered_json list = ordered_json::array();
  for (const auto& name : names) list.push_back(name);
  return list;
}

}  // namespace

Result<std::string> EngineRecorder::start_recording(const StartRecordingArgs& args) {
  return vostrel::start_recording(env_, args);
}

void EngineRecorder::stop_recording() {
  vostrel::stop_recording(env_);
}

void EngineRecorder::update_active_mic(std::optional<std::string> name) {
  vostrel::update_active_mic(env_, std::move(name));
}

void EngineRecorder::update_active_sys_audio(std::optional<std::string> name) {
  vostrel::update_active_sys_audio(env_, std::move(name));
}

// The flags and gains live in env_.state, where store_flag and store_gain write them; nothing else
// is called.
void EngineRecorder::set_mic_muted(bool muted) {
  store_flag(env_.state.mic_muted, muted);
}
void EngineRecorder::set_desktop_muted(bool muted) {
  store_flag(env_.state.desktop_muted, muted);
}
void EngineRecorder::set_mic_volume(float volume) {
  store_gain(env_.state.mic_volume, volume);
}
void EngineRecorder::set_sys_volume(float volume) {
  store_gain(env_.state.sys_volume, volume);
}

Result<ordered_json> EngineRecorder::get_monitors() {
  return vostrel::get_monitors(env_.displays);
}

ordered_json EngineRecorder::get_microphones() {
  return name_list(vostrel::get_microphones(audio_host_));
}

ordered_json EngineRecorder::get_output_devices() {
  return name_list(vostrel::get_output_devices(audio_host_));
}

ordered_json EngineRecorder::check_audio_devices() {
  return serialize_audio_device_status(vostrel::check_audio_devices(audio_host_));
}

}  // namespace vostrel

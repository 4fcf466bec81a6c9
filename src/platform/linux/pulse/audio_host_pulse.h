#pragma once

// The audio host on a PulseAudio server (also PipeWire's): sources that are
// not monitors are inputs, sinks are outputs, a device's name is its
// description, and the loopback of a sink records its monitor source.

#include <memory>

#include "platform/audio_host.h"

namespace vostrel {

// Connects lazily: a host made without a server answers empty lists and
// starts working once a server appears.
std::unique_ptr<AudioHost> make_pulse_audio_host();

}  // namespace vostrel

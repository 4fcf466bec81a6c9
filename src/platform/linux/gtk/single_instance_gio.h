#pragma once

// One instance per user. The first start owns the application id on the
// D-Bus session bus (GApplication's unique instance); without a session bus
// it holds a lock file in the runtime folder and listens on a socket beside
// it. A later start asks the first one to show itself and ends.

#include <functional>
#include <memory>
#include <string>

namespace vostrel {

class SingleInstance {
 public:
  // UI thread, before the event loop runs. Answers the claim of the first
  // instance (keep it while the program runs; `on_show` then runs on the UI
  // thread each time a later start asks), or nothing when another instance
  // runs and has been asked to show itself. When neither can be told (no
  // bus, no runtime folder) the claim is answered, with a diagnostic line.
  static std::unique_ptr<SingleInstance> claim(const std::string& app_id, std::function<void()> on_show);

  virtual ~SingleInstance() = default;
};

}  // namespace vostrel

#pragma once

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it (start-up only, called on the UI thread).

#include <memory>
#include <string>

#include "config/app_context.h"
#include "platform/result.h"

namespace vostrel {

inline constexpr size_t kContextThreadStackBytes = size_t{8} << 20;

struct ContextThreadFailure {
  // True when the thread could not be started; false when building the
  // context failed inside it (the process then exits with code 101).
  bool thread_not_started = false;
  std::string message;
};

Result<AppContext, ContextThreadFailure> build_app_context_on_context_thread(
    std::unique_ptr<PageFiles> page_files);

}  // namespace vostrel

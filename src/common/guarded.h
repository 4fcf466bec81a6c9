#pragma once

// Runs a handler from a C library's callback (GTK, GDBus, X): no exception
// may leave it, so one is turned into a diagnostic line.

#include <exception>
#include <string>

#include "common/diagnostics.h"

namespace vostrel {

template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    diag_line(std::string(what) + " failed: " + e.what());
  } catch (...) {
    diag_line(std::string(what) + " failed");
  }
}

}  // namespace vostrel

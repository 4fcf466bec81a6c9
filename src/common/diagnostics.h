#pragma once

// Diagnostic lines on the standard error stream: one whole line per call,
// never interleaved with another thread's line. There is no log file and no
// level; the texts are fixed by the callers.

#include <functional>
#include <string_view>

namespace vostrel {

// Writes `line` and a newline to stderr atomically. Safe from any thread.
void diag_line(std::string_view line);

// Tests redirect the lines; an empty function restores stderr.
// Returns the previous sink.
using DiagnosticsSink = std::function<void(std::string_view)>;
DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink);

}  // namespace vostrel

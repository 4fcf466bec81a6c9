#pragma once

// Diagnostic lines on the standard error stream: one whole line per call,
// never interleaved with another thread's line. There is no log file and no
// level; the texts are fixed by the callers.

#include <chrono>
#include <functional>
#include <string_view>

namespace vostrel {

// Writes `line` and a newline to stderr atomically. Safe from any thread,
// and never waits for stderr: the line is queued for a writer thread, so a
// full stderr pipe stalls no caller (past 256 kB queued, lines are dropped
// and their number reported once the stream takes lines again).
void diag_line(std::string_view line);

// Waits until the queued lines are written, at most `bound`; false when
// they were not. The end of the process (exit) waits up to one second.
bool flush_diagnostics(std::chrono::steady_clock::duration bound);

// Tests redirect the lines; an empty function restores stderr.
// Returns the previous sink.
using DiagnosticsSink = std::function<void(std::string_view)>;
DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink);

}  // namespace vostrel

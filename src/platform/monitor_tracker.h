#pragma once

// Which display a capture records while the displays change under it: the
// monitor it follows is found by its name, else by the area it covered.

#include <optional>
#include <string>
#include <vector>

#include "platform/displays.h"
#include "platform/result.h"
#include "platform/screen_capture.h"

namespace vostrel {

// The display of `displays` that stands for `followed` now: the one of the
// same id; when none has it, the one covering most of `followed`'s
// rectangle (of two that cover as much, the one with the same top-left
// corner, else the first); nothing when none overlaps it at all.
std::optional<Display> follow_display(const std::vector<Display>& displays, const std::optional<uint32_t>& id,
                                      const MonitorHandle& area);

// Follows one monitor through the answers of successive display queries.
// Not thread-safe: one capture thread owns it.
class MonitorTracker {
 public:
  // `start`: the rectangle the capture was given; the first answer tells
  // which display it is.
  explicit MonitorTracker(const MonitorHandle& start);

  // Takes one query's answer and answers where the monitor is now, or
  // nothing while it is gone. A failed query is no loss: the last place
  // stays, and query_failed() is true until a query answers again.
  std::optional<MonitorHandle> update(const Result<std::vector<Display>>& displays);

  // The last answer was an error: the place may be out of date.
  bool query_failed() const { return query_failed_; }

 private:
  std::optional<uint32_t> id_;  // none until a query has named the monitor
  MonitorHandle area_;          // where it was last seen; kept while it is gone
  bool present_ = true;
  bool query_failed_ = false;
};

}  // namespace vostrel

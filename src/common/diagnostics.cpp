#include "common/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace vostrel {
namespace {

std::mutex& diag_mutex() {
  static std::mutex mutex;
  return mutex;
}

DiagnosticsSink& diag_sink() {
  static DiagnosticsSink sink;
  return sink;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void diag_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(diag_mutex());
  if (diag_sink()) {
    diag_sink()(line);
    return;
  }
  write_all(STDERR_FILENO, whole.data(), whole.size());
}

DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink) {
  std::lock_guard lock(diag_mutex());
  DiagnosticsSink old = std::move(diag_sink());
  diag_sink() = std::move(sink);
  return old;
}

}  // namespace vostrel

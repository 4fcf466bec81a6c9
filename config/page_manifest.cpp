/*
 * Checks a built pages folder's keys against a fixed table of file patterns and counts. Each
 * pattern, in table order, claims every key it matches that no earlier pattern claimed. A count
 * that differs from the expected one, or a key that no pattern claims, adds one line to a single
 * error that lists every problem.
 */
#include "config/page_manifest.h"

#include <algorithm>

#include "config/access_grants.h"

namespace vostrel {
namespace {

struct Expected {
  std::string_view pattern;  // "*" stands for any text without "/"
  size_t count;
  std::string_view what;
};

constexpr Expected kExpected[] = {
    {"/index.html", 1, "the control-bar page"},
    {"/drawing.html", 1, "the drawing page"},
    {"/pencil.svg", 1, "the drawing cursor"},
    {"/assets/main-*.js", 1, "the control-bar script"},
    {"/assets/drawing-*.js", 1, "the drawing script"},
    {"/assets/event-*.js", 1, "the shared page-interface script"},
    {"/assets/main-*.css", 1, "the control-bar stylesheet"},
    {"/assets/inter-*-wght-normal-*.woff2", 7, "the Inter font files"},
    {"/*.svg", 2, "the two logo images at the root"},
};

// "*" never spans a "/": both texts must have the same folder depth.
bool matches(std::string_view pattern, const std::string& key) {
  auto slashes = [](std::string_view text) { return std::count(text.begin(), text.end(), '/'); };
  return slashes(pattern) == slashes(key) && glob_match(pattern, key);
}

}  // namespace

Status check_page_keys(const std::vector<std::string>& keys) {
  std::vector<bool> used(keys.size(), false);
  std::string problems;
  for (const Expected& expected : kExpected) {
    size_t found = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!used[i] && matches(expected.pattern, keys[i])) {
        used[i] = true;
        ++found;
      }
    }
    // An extra file that matches a pattern appears here as a wrong count, not below as unexpected,
    // because the pattern has already claimed it.
    if (found != expected.count) {
      problems += "expected " + std::to_string(expected.count) + " file(s) " + std::string(expected.pattern) +
                  " (" + std::string(expected.what) + "), found " + std::to_string(found) + "\n";
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!used[i]) problems += "unexpected file " + keys[i] + "\n";
  }
  if (!problems.empty()) return fail(problems);
  return {};
}

}  // namespace vostrel

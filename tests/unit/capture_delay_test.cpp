#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "common/capture_delay.h"

namespace vostrel {
namespace {

using std::chrono::milliseconds;
using Reading = std::optional<milliseconds>;

// What update() answers for each reading of a sequence, in whole ms (none: unknown).
std::vector<Reading> run(const std::vector<Reading>& readings) {
  CaptureDelay delay;
  std::vector<Reading> out;
  for (const Reading& r : readings) {
    auto answer = delay.update(r ? std::optional<std::chrono::nanoseconds>(*r) : std::nullopt);
    out.push_back(answer ? Reading(std::chrono::duration_cast<milliseconds>(*answer)) : std::nullopt);
  }
  return out;
}

TEST(CaptureDelay, TrustsOnlyPlausibleSteadyReadings) {
  const Reading none = std::nullopt;
  const milliseconds m7{-7}, m8{-8}, p4{4}, p5{5};
  struct Case {
    const char* what;
    std::vector<Reading> readings;
    std::vector<Reading> expected;
  };
  const Case cases[] = {
      {"a steady monitor: negative, trusted from the second reading", {m7, m8, m7}, {none, m8, m7}},
      {"no timing yet, then steady", {none, p4, p5}, {none, none, p5}},
      // A fresh server: a delay that stands far too high, then runs down a
      // block per block, then settles; only the settled readings count.
      {"a fresh server's estimate",
       {milliseconds(583), milliseconds(583), milliseconds(93), milliseconds(83), milliseconds(73), p4, p4},
       {none, none, none, none, none, none, p4}},
      {"a jump keeps the last trusted delay",
       {p4, p4, milliseconds(40), milliseconds(41)},
       {none, p4, p4, milliseconds(41)}},
      {"beyond the limit either way",
       {milliseconds(300), milliseconds(300), milliseconds(-300), milliseconds(-300)},
       {none, none, none, none}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.readings), c.expected) << c.what;
}

}  // namespace
}  // namespace vostrel

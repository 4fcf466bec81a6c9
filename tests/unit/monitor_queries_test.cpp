/*
 * Checks that get_monitors turns each display from a scripted display source into one JSON object,
 * and that a failed enumeration comes back as an error text instead of a list.
 */
#include <gtest/gtest.h>

#include "fakes/capture_fakes.h"
#include "recorder/monitor_queries.h"

namespace vostrel {
namespace {

Display display(uint32_t id, uint32_t width, uint32_t height, bool primary) {
  Display d;
  d.id = id;
  d.width = width;
  d.height = height;
  d.is_primary = primary;
  return d;
}

TEST(GetMonitors, AnswersEachDisplayWithTheKeysInOrder) {
  testing::ScriptedCaptureDisplays displays;
  // The uint32_t maximum as an id must print in full, and each name is built from id, width and
  // height, e.g. Display 7 (1023x577).
  displays.displays = {display(4294967295u, 1920, 1080, false), display(7, 1023, 577, true)};
  auto answer = get_monitors(displays);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(
      dump_json(*answer),
      R"js([{"id":4294967295,"is_primary":false,"width":1920,"height":1080,"name":"Display 4294967295 (1920x1080)"},)js"
      R"js({"id":7,"is_primary":true,"width":1023,"height":577,"name":"Display 7 (1023x577)"}])js");
}

TEST(GetMonitors, AnswersAnEmptyListWithoutAnError) {
  testing::ScriptedCaptureDisplays displays;
  auto answer = get_monitors(displays);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(dump_json(*answer), "[]");
}

TEST(GetMonitors, PrefixesTheEnumerationsError) {
  testing::ScriptedCaptureDisplays displays;
  // The source's own text is kept unchanged behind the Screen error: prefix.
  displays.enumerate_error = "Can't open display :3";
  auto answer = get_monitors(displays);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Screen error: Can't open display :3");
}

}  // namespace
}  // namespace vostrel

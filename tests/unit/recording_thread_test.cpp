/*
 * Tests RecordingThread. A started thread reports finished only after its body returns, a second
 * join returns at once, and an exception from the body stays inside the thread. Moving one handle
 * onto another waits for the replaced thread. A spawner that throws makes start return the
 * system's text without running the body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "state/recording_thread.h"

namespace vostrel {
namespace {

TEST(RecordingThread, IsFinishedOnlyAfterItsBodyHasReturned) {
  std::atomic<bool> release{false};
  Result<RecordingThread> thread = RecordingThread::start([&] {
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_FALSE(thread->finished());
  // Released only after the first finished() check, so that check sees the body still running.
  release = true;
  thread->join();
  EXPECT_TRUE(thread->finished());
  thread->join();  // a second join returns at once
}

TEST(RecordingThread, KeepsAnExceptionInsideTheThread) {
  Result<RecordingThread> thread = RecordingThread::start([] { throw std::runtime_error("escaped"); });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(thread->finished());
}

TEST(RecordingThread, ReplacingAHandleWaitsForItsThread) {
  std::atomic<bool> release{false};
  bool first_done = false;  // written by the first thread, read after its join
  Result<RecordingThread> first = RecordingThread::start([&] {
    while (!release.load()) std::this_thread::yield();
    first_done = true;
  });
  Result<RecordingThread> second = RecordingThread::start([] {});
  ASSERT_TRUE(first && second);
  release = true;
  // The release comes before the assignment, so the wait for the replaced thread can end;
  // afterwards its write is visible.
  first.value() = std::move(second).value();
  EXPECT_TRUE(first_done);
  first->join();
  EXPECT_TRUE(first->finished());
}

TEST(RecordingThread, AnswersTheSystemsTextWhenNoThreadStarts) {
  bool ran = false;
  Result<RecordingThread> thread = RecordingThread::start(
      [&] { ran = true; },
      [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
  ASSERT_FALSE(thread);
  // The generic category's message for EAGAIN, with no prefix added.
  EXPECT_EQ(thread.error(), "Resource temporarily unavailable");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vostrel

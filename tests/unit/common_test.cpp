/*
 * Tests the bounded queue's send results, disconnection and sender counting, the three text forms
 * of PlatformError, and debug_optional.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/debug_text.h"
#include "platform/platform_error.h"

namespace vostrel {
namespace {

// With capacity 2, the third send reports full and is dropped rather than pushing out an older
// item. After drain empties the queue, a new send is taken again.
TEST(BoundedQueue, DropsTheNewestItemWhenFull) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::taken);
  EXPECT_EQ(tx.try_send(2), SendResult::taken);
  EXPECT_EQ(tx.try_send(3), SendResult::full);
  EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(tx.try_send(4), SendResult::taken);
  EXPECT_EQ(rx.try_receive(), 4);
}

// Moving the receiver into a scope that ends drops it, so later sends report disconnected.
TEST(BoundedQueue, ReportsDisconnectedOnceTheReceiverIsGone) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  { Receiver<int> gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), SendResult::disconnected);
  EXPECT_FALSE(tx.connected());
}

// A copy and a move each keep the count. Once both leave the block, the moved-from tx no longer
// counts, and has_senders turns false.
TEST(BoundedQueue, CountsSendersAcrossCopies) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  EXPECT_TRUE(rx.has_senders());
  {
    Sender<int> copy = tx;
    Sender<int> moved = std::move(tx);
    EXPECT_TRUE(rx.has_senders());
  }
  EXPECT_FALSE(rx.has_senders());
}

// The capacity of 100000 is more than 4 * 1000, so every send should be taken. The drain loop runs
// until all 4000 items have arrived, then the threads are joined.
TEST(BoundedQueue, KeepsEveryTakenItemUnderConcurrentSenders) {
  auto [tx, rx] = make_bounded_queue<int>(100000);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, sender = tx]() mutable {
      for (int i = 0; i < 1000; ++i) {
        if (sender.try_send(i) == SendResult::taken) ++taken;
      }
    });
  }
  size_t received = 0;
  while (received < 4000) received += rx.drain().size();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 4000);
}

struct ErrorFormCase {
  uint32_t code;
  const char* message;
  const char* code_form;
  const char* debug_form;
  const char* display_form;
};

// The code form always shows 8 hex digits. The debug form drops the trailing \r\n and escapes
// quotes, backslashes, tabs and control bytes. The display form puts the code in parentheses after
// the message, or shows the code alone when the message is empty.
TEST(PlatformError, WritesItsThreeForms) {
  const ErrorFormCase cases[] = {
      {0xFFFFFFE4u, "No space left on device\r\n", "HRESULT(0xFFFFFFE4)",
       "Error { code: HRESULT(0xFFFFFFE4), message: \"No space left on device\" }",
       "No space left on device (0xFFFFFFE4)"},
      {0x8000FFFFu, "", "HRESULT(0x8000FFFF)", "Error { code: HRESULT(0x8000FFFF), message: \"\" }",
       "0x8000FFFF"},
      {1u, "a \"quoted\" \\ path\twith\x01", "HRESULT(0x00000001)",
       "Error { code: HRESULT(0x00000001), message: \"a \\\"quoted\\\" \\\\ path\\twith\\u{1}\" }",
       "a \"quoted\" \\ path\twith\x01 (0x00000001)"},
  };
  for (const auto& c : cases) {
    PlatformError error(c.code, c.message);
    EXPECT_EQ(error.code_form(), c.code_form);
    EXPECT_EQ(error.debug_form(), c.debug_form);
    EXPECT_EQ(error.display_form(), c.display_form);
  }
}

// -28 is kept as its two's-complement 32 bits, 0xFFFFFFE4, and not widened or made positive.
TEST(PlatformError, KeepsNegativeCodesAsTheir32Bits) {
  EXPECT_EQ(PlatformError::from_signed(-28, "x").code_form(), "HRESULT(0xFFFFFFE4)");
}

// Names are quoted and escaped inside Some(...). Multi-byte UTF-8 passes through unescaped.
TEST(DebugText, WritesOptionalNamesAsNoneOrSome) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("Mic \"A\"")), "Some(\"Mic \\\"A\\\"\")");
  EXPECT_EQ(debug_optional(std::string("Speakers \xe2\x80\x94 USB")), "Some(\"Speakers \xe2\x80\x94 USB\")");
}

}  // namespace
}  // namespace vostrel

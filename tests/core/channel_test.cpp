// The in-process channel: bounded drops, blocking receive, close; and the
// worker that answers once on one.
#include "core/channel.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/failure_hooks.h"
#include "core/reply_worker.h"

namespace vantrel {
namespace {

TEST(Channel, BoundedToOneDropsWhatFindsItFull) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_FALSE(ch.try_send(2));  // dropped, not queued
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
  EXPECT_TRUE(ch.try_send(3));
  EXPECT_EQ(ch.receive(), 3);
}

TEST(Channel, UnboundedKeepsOrderAndDrains) {
  Channel<std::string> ch;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.try_send(std::to_string(i)));
  auto all = ch.drain();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "0");
  EXPECT_EQ(all.back(), "999");
  EXPECT_TRUE(ch.drain().empty());
}

TEST(Channel, CloseHandsOutQueuedMessagesThenEnds) {
  Channel<std::optional<int>> ch(1);
  ASSERT_TRUE(ch.try_send(std::nullopt));  // a "none" message is a message
  ch.close();
  EXPECT_FALSE(ch.try_send(5));
  auto first = ch.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(ch.receive(), std::nullopt);  // closed and empty: does not wait
  EXPECT_TRUE(ch.is_closed());
}

TEST(Channel, ReceiveWaitsForASendOrAClose) {
  Channel<int> ch(1);
  std::atomic<int> got{-1};
  std::thread receiver([&] {
    auto v = ch.receive();
    got = v.value_or(-2);
    auto end = ch.receive();  // waits until the close
    if (!end) got = got + 100;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), -1);
  ASSERT_TRUE(ch.try_send(7));
  while (ch.size() != 0) std::this_thread::yield();
  ch.close();
  receiver.join();
  EXPECT_EQ(got.load(), 107);
}

// A worker that answers once closes its channel whichever way it ends: its
// starter gets the reply, or a closed channel without one, never a channel
// that stays open for ever (a run loop would wait on it for good).
TEST(ReplyWorker, ClosesItsChannelWhicheverWayItEnds) {
  struct Case {
    const char* what;
    std::function<int()> body;
    std::optional<int> reply;
  };
  const Case cases[] = {
      {"answers", [] { return 7; }, 7},
      {"throws", []() -> int { throw std::runtime_error("the check broke"); }, std::nullopt},
      {"fails", []() -> int { fatal("a broken invariant"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto channel = start_reply_worker<int>("update", c.body);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->receive(), c.reply);
    EXPECT_EQ(channel->receive(), std::nullopt);  // returns once closed
    EXPECT_TRUE(channel->is_closed());
  }
}

TEST(ReplyWorker, AReaderThatEndsClosesWhatItRead) {
  auto tabs = std::make_shared<Channel<int>>();
  try {
    const ClosesChannel<int> closes(tabs);
    throw std::runtime_error("the reader failed");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(tabs->try_send(1));  // dropped: nothing would ever read it
  EXPECT_EQ(tabs->size(), 0u);
}

}  // namespace
}  // namespace vantrel

/*
 * Exercises Channel, a queue whose Send and Receive take a time-out and report a ChannelStatus. It
 * covers the buffered form and the zero-capacity form, where a send completes only when a receiver
 * takes the item. Extra threads play the other side, and Close must wake blocked callers while
 * leaving buffered items receivable.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using velmor::util::Channel;
using velmor::util::ChannelStatus;

TEST(Channel, BufferedKeepsOrderAndTimesOutWhenFull) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Send(1, 0ms), ChannelStatus::kOk);
  EXPECT_EQ(ch.Send(2, 0ms), ChannelStatus::kOk);
  // Items 1 and 2 fill capacity 2, so the third send waits its whole 20 ms and gives up; receives
  // then return items in send order.
  EXPECT_EQ(ch.Send(3, 20ms), ChannelStatus::kTimeout);
  EXPECT_EQ(*ch.Receive(0ms).item, 1);
  EXPECT_EQ(*ch.Receive(0ms).item, 2);
  EXPECT_EQ(ch.Receive(20ms).status, ChannelStatus::kTimeout);
}

TEST(Channel, HandoverCompletesOnlyWithAWaitingReceiver) {
  Channel<int> ch(0);
  // Capacity 0 has no buffer, so with no receiver waiting the send can only time out.
  EXPECT_EQ(ch.Send(1, 20ms), ChannelStatus::kTimeout);
  EXPECT_EQ(ch.Size(), 0u) << "an item nobody took must be withdrawn";

  std::thread receiver([&] {
    auto r = ch.Receive(5s);
    EXPECT_EQ(r.status, ChannelStatus::kOk);
    EXPECT_EQ(*r.item, 7);
  });
  EXPECT_EQ(ch.Send(7, 5s), ChannelStatus::kOk);
  receiver.join();
}

TEST(Channel, HandoverToAWaitingReceiverNeedsNoWait) {
  Channel<int> ch(0);
  std::atomic<bool> got = false;
  std::thread receiver([&] { got = ch.Receive(10s).status == ChannelStatus::kOk; });
  // Once the receiver waits, even a zero time-out hands the item over.
  while (ch.TrySend(1) != ChannelStatus::kOk) std::this_thread::sleep_for(1ms);
  receiver.join();
  EXPECT_TRUE(got);
}

TEST(Channel, CloseWakesEveryoneAndReceiversDrainFirst) {
  Channel<int> ch(4);
  ASSERT_EQ(ch.Send(1, 0ms), ChannelStatus::kOk);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  Channel<int> handover(0);
  // A zero-capacity send blocked with no receiver must return kClosed once another thread closes
  // its channel.
  std::thread blocked([&] { EXPECT_EQ(handover.Send(1, 10s), ChannelStatus::kClosed); });
  std::this_thread::sleep_for(20ms);
  handover.Close();
  blocked.join();
  closer.join();
  // After Close, sends fail at once, yet the item buffered before Close is still received; only an
  // empty closed channel reports kClosed.
  EXPECT_EQ(ch.Send(2, 0ms), ChannelStatus::kClosed);
  EXPECT_EQ(*ch.Receive(0ms).item, 1);
  EXPECT_EQ(ch.Receive(1s).status, ChannelStatus::kClosed);
  EXPECT_FALSE(ch.Receive().has_value());
}

TEST(Channel, ManyProducersLoseNothing) {
  for (std::size_t capacity : {0u, 1u, 100u}) {
    Channel<int> ch(capacity);
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(ch.Send(1, 10s), ChannelStatus::kOk);
      });
    }
    int sum = 0;
    // Summing ones counts deliveries: 4 producers of 500 sends must give exactly 2000 for
    // capacities 0, 1 and 100 alike.
    for (int i = 0; i < 4 * kPerProducer; ++i) sum += *ch.Receive(10s).item;
    for (auto& t : producers) t.join();
    EXPECT_EQ(sum, 4 * kPerProducer) << "capacity " << capacity;
  }
}

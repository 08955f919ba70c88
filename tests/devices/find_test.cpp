/*
 * Tests Find, the address scan. For each address it sends command 100 and builds a driver from the
 * type code and reported address in the reply. A type that needs it gets a status probe. Find
 * posts one progress line per address and closes the channel at the end. ProgressLog drains that
 * channel on its own thread, and Wait joins it once the close ends the loop. The cases cover every
 * model, silence, short replies, the 32-device limit, a failing probe, garbage, a stopped session
 * and a reader that stops reading.
 */
#include "devices/find.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "devices/testing/fake_ring.h"

namespace velmor::devices {
namespace {

using testing::FakeRing;
using testing::Frame;
using testing::Script;

// Reads the progress queue until it is closed.
struct ProgressLog {
  // Created with 0; ReaderThatStopsReadingCostsOneTimeOut shows a send waits for a reader up to a
  // time-out, so something must keep reading.
  Progress queue = std::make_shared<util::Channel<std::string>>(0);
  std::vector<std::string> lines;
  // Starts in its member initialiser after queue, because members are built in declaration order;
  // moving it above queue would let the thread read a null pointer.
  std::thread reader{[this] {
    while (auto line = queue->Receive()) lines.push_back(*line);
  }};
  std::vector<std::string> Wait() {
    reader.join();
    return lines;
  }
  // If a test ends early before Wait, closing the queue ends the reader's loop so the join
  // returns; destroying a joinable std::thread would terminate the program.
  ~ProgressLog() {
    if (reader.joinable()) {
      queue->Close();
      reader.join();
    }
  }
};

// The reply to command 100 carries the type code followed by the address the device reports for
// itself.
Script Identify(Script s, std::uint8_t addr, std::uint8_t type, std::uint8_t reported) {
  return s.On(addr, 100, {type, reported});
}

TEST(FindTest, EveryModel) {
  Script s;
  s = Identify(s, 1, 1, 1);
  s = Identify(s, 2, 21, 2);
  s = Identify(s, 3, 22, 3);
  s = Identify(s, 4, 23, 4);
  s = Identify(s, 5, 31, 40);  // reports another address
  s = Identify(s, 6, 43, 6);
  // Type 76 is not final: Find asks for status (command 4) and picks T1 or T2 from it, which the
  // stored codes 254 and 253 confirm below.
  s = Identify(s, 7, 76, 7);
  s.On(7, 4, {0x00, 0x08});  // off bit on flank 1: T1
  s = Identify(s, 8, 76, 8);
  s.On(8, 4, {0x00, 0x01});  // T2
  // 9 stays silent
  s = Identify(s, 10, 241, 10);
  s = Identify(s, 11, 254, 11);
  s = Identify(s, 12, 99, 12);
  // Address 9 has no entry and stays silent; 10 to 12 answer with codes that have no driver, 254
  // included when reported directly.
  FakeRing ring(s.Handler());
  ASSERT_TRUE(ring.Connected());
  ProgressLog progress;
  auto [found, err] = Find(ring.Circle(), 1, 12, progress.queue);
  EXPECT_FALSE(err) << err.String();
  ASSERT_TRUE(found);
  EXPECT_EQ(progress.Wait(), (std::vector<std::string>{
                                 "device (Velmor-KB) found on addr 1",
                                 "device (Velmor-S1) found on addr 2",
                                 "device (Velmor-S2) found on addr 3",
                                 "device (Velmor-S2) found on addr 4",
                                 "device (Velmor-S4) found on addr 5",
                                 "device (Velmor-Q) found on addr 6",
                                 "device (Velmor-T1) found on addr 7",
                                 "device (Velmor-T2) found on addr 8",
                                 "device on addr 9 not found",
                                 "unknown device on addr 10",
                                 "unknown device on addr 11",
                                 "unknown device on addr 12",
                             }));
  // Eight devices, one per answering address from 1 to 8; the model at 5 is stored under its
  // reported address 40, so nothing sits at 5.
  EXPECT_EQ(found->Len(), 8u);
  EXPECT_EQ(found->Get(5), nullptr);
  ASSERT_NE(found->Get(40), nullptr);
  EXPECT_EQ(found->Get(40)->Type().Byte(), 31);
  EXPECT_EQ(found->Get(4)->Type().Byte(), 22);
  EXPECT_EQ(found->Get(7)->Type().Byte(), 254);
  EXPECT_EQ(found->Get(8)->Type().Byte(), 253);
  EXPECT_EQ(found->Get(1)->Circle(), ring.Circle());
  EXPECT_EQ(found->Circle(), ring.Circle());
}

// Addresses 250 to 255 are all silent, so the scan must count through the top of the byte range
// without wrapping to 0.
TEST(FindTest, SilentAddresses) {
  FakeRing ring;
  ASSERT_TRUE(ring.Connected());
  ProgressLog progress;
  auto [found, err] = Find(ring.Circle(), 250, 255, progress.queue);
  EXPECT_FALSE(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Len(), 0u);
  const auto lines = progress.Wait();
  ASSERT_EQ(lines.size(), 6u);  // ends after 255, never wraps round to 0
  EXPECT_EQ(lines.front(), "device on addr 250 not found");
  EXPECT_EQ(lines.back(), "device on addr 255 not found");
  // One request per address, because the ring's retry count is 1.
  EXPECT_EQ(ring.Sent().size(), 6u);
}

// A short identify reply is not fatal: it becomes Find's returned error only when it came from the
// last scanned address, and otherwise it shows only as a progress line.
TEST(FindTest, ShortReplyIsRememberedOnlyOnTheLastAddress) {
  Script s;
  s.On(1, 100, {1});  // echo and type code only
  s = Identify(s, 2, 1, 2);
  s.On(3, 100, {21});
  FakeRing ring(s.Handler());
  ASSERT_TRUE(ring.Connected());

  // A null progress queue is accepted; the scan then posts no lines.
  auto [found, err] = Find(ring.Circle(), 1, 3, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Len(), 1u);
  ASSERT_TRUE(err.AsVelmorError());
  EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kUnexpectedAnswer));
  EXPECT_EQ(err.String(), "decoded result too short (2) < 4: (d\x15)");

  ProgressLog progress;
  auto [found2, err2] = Find(ring.Circle(), 1, 2, progress.queue);
  EXPECT_FALSE(err2);
  EXPECT_EQ(found2->Len(), 1u);
  EXPECT_EQ(progress.Wait()[0], "decoded result too short (2) < 4: (d\x01)");
}

// Every address identifies as type 1 at its own address; after 32 devices the scan stops, so
// address 33 is never asked.
TEST(FindTest, StopsAfter32Devices) {
  FakeRing ring([](const Frame& f) -> std::optional<std::string> {
    if (f.cmd == 100) return testing::Ok(100, {1, f.addr});
    return std::nullopt;
  });
  ASSERT_TRUE(ring.Connected());
  auto [found, err] = Find(ring.Circle(), 1, 254, nullptr);
  EXPECT_FALSE(err);
  EXPECT_EQ(found->Len(), 32u);
  const auto sent = ring.Sent();
  ASSERT_EQ(sent.size(), 32u);
  EXPECT_EQ(sent.back().addr, 32);
}

// A failed status probe for a T candidate aborts the whole scan: no registry, kNoReply, and
// address 3 is never probed.
TEST(FindTest, FailedTProbeEndsTheScan) {
  Script s;
  s = Identify(s, 1, 1, 1);
  s = Identify(s, 2, 76, 2);  // its status request gets no answer
  s = Identify(s, 3, 1, 3);
  FakeRing ring(s.Handler());
  ASSERT_TRUE(ring.Connected());
  ProgressLog progress;
  auto [found, err] = Find(ring.Circle(), 1, 3, progress.queue);
  EXPECT_EQ(found, nullptr);
  ASSERT_TRUE(err.AsVelmorError());
  EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kNoReply));
  const auto lines = progress.Wait();
  ASSERT_EQ(lines.size(), 2u);
  // The second progress line is the abort error itself, after the line for address 1.
  EXPECT_EQ(lines[1], err.String());
  for (const auto& f : ring.Sent()) EXPECT_NE(f.addr, 3);
}

// Malformed identify replies count as empty addresses rather than errors, so the scan goes on and
// still finds the model at 5.
TEST(FindTest, GarbageIsAnEmptyAddress) {
  Script s;
  s.Raw(1, 100, "!64zz\r");                     // not hex
  s.Raw(2, 100, "!640102ff\r");                 // bad check byte
  s.Raw(3, 100, testing::Failed(100, {1, 3}));  // failed reply
  s.Raw(4, 100, "\x01\x02garbage\r");           // no frame at all
  s = Identify(s, 5, 43, 5);
  FakeRing ring(s.Handler());
  ASSERT_TRUE(ring.Connected());
  auto [found, err] = Find(ring.Circle(), 1, 5, nullptr);
  EXPECT_FALSE(err) << err.String();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Len(), 1u);
  EXPECT_NE(found->Get(5), nullptr);
}

// With the session closed, the first request fails with kCircleConnectionNil, and the scan returns
// no registry after a single progress line.
TEST(FindTest, StoppedSessionEndsTheScan) {
  FakeRing ring;
  ASSERT_TRUE(ring.Connected());
  ring.Circle()->Close();
  ProgressLog progress;
  auto [found, err] = Find(ring.Circle(), 1, 10, progress.queue);
  EXPECT_EQ(found, nullptr);
  ASSERT_TRUE(err.AsVelmorError());
  EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kCircleConnectionNil));
  const auto lines = progress.Wait();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "device on addr 1 return error: connection was stopped");
}

// The reader takes one line and quits; Find pays one progress time-out, then stops waiting on the
// queue, closes it and keeps scanning.
TEST(FindTest, ReaderThatStopsReadingCostsOneTimeOut) {
  FakeRing ring;
  ASSERT_TRUE(ring.Connected());
  auto queue = std::make_shared<util::Channel<std::string>>(0);
  std::optional<std::string> first;
  std::thread reader([&] { first = queue->Receive(); });  // takes one line, then reads no more
  const auto start = std::chrono::steady_clock::now();
  auto [found, err] = Find(ring.Circle(), 1, 6, queue);
  const auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_FALSE(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(first, "device on addr 1 not found");
  EXPECT_EQ(ring.Sent().size(), 6u);  // the scan itself went on
  // One progress time-out (10 s); five later steps waiting their own would take 50 s.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(queue->Closed());
}

}  // namespace
}  // namespace velmor::devices

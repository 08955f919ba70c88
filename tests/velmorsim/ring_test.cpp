// What leaves which converter port, for a bus, an intact ring and a cut one.
#include "velmorsim/ring.h"

#include <gtest/gtest.h>

#include "velmorsim/config.h"

namespace velmor::sim {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<Ring> MakeRing(int ports, std::initializer_list<const char*> descs) {
  auto ring = std::make_unique<Ring>(ports);
  for (const char* desc : descs) {
    auto d = BuildDevice(*ParseDeviceArg(desc));
    EXPECT_TRUE(d.has_value());
    EXPECT_TRUE(ring->Add(std::move(*d)).has_value());
  }
  return ring;
}

// Emissions as "port:bytes" for easy comparison; delays are checked apart.
std::vector<std::string> Out(const std::vector<Emission>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(std::to_string(e.port) + ":" + e.bytes);
  return out;
}

const std::string kId5 = EncodeRequest(5, 100);
const std::string kId7 = EncodeRequest(7, 100);
const std::string kReply5 = EncodeReply(true, 100, Bytes{21, 5});
const std::string kReply7 = EncodeReply(true, 100, Bytes{21, 7});
const std::string kCheck = "%_cbc\r";

TEST(Ring, BusAnswersOnItsOnePort) {
  auto ring = MakeRing(1, {"5:generic", "7:generic"});
  EXPECT_EQ(Out(ring->Receive(0, kId7)), (std::vector<std::string>{"0:" + kReply7}));
  EXPECT_TRUE(ring->Receive(0, kCheck).empty());
  EXPECT_TRUE(ring->Receive(0, EncodeRequest(9, 100)).empty());
  EXPECT_TRUE(ring->Receive(0, "$05646a\r").empty());  // bad check byte: no answer
}

TEST(Ring, IntactRingEchoesAndAnswersOnBothSides) {
  auto ring = MakeRing(2, {"5:generic", "7:generic:latency=30ms"});
  ring->SetLatency(milliseconds(10));
  const auto es = ring->Receive(0, kId5);
  ASSERT_EQ(Out(es), (std::vector<std::string>{"1:" + kId5, "0:" + kReply5, "1:" + kReply5}));
  EXPECT_EQ(es[0].delay, milliseconds(0));
  EXPECT_EQ(es[1].delay, milliseconds(10));
  // From port 1 the other way round, with the device's own latency.
  const auto back = ring->Receive(1, kId7);
  ASSERT_EQ(Out(back), (std::vector<std::string>{"0:" + kId7, "1:" + kReply7, "0:" + kReply7}));
  EXPECT_EQ(back[1].delay, milliseconds(30));
  EXPECT_EQ(Out(ring->Receive(0, kCheck)), (std::vector<std::string>{"1:" + kCheck}));
  EXPECT_EQ(Out(ring->Receive(1, kCheck)), (std::vector<std::string>{"0:" + kCheck}));
}

TEST(Ring, CutStopsEverythingCrossingAndLeavesEachSideItsDevices) {
  auto ring = MakeRing(2, {"5:generic", "6:generic", "7:generic"});
  ASSERT_TRUE(ring->Cut(1).has_value());  // between 5 and 6
  EXPECT_TRUE(ring->Receive(0, kCheck).empty());
  EXPECT_TRUE(ring->Receive(1, kCheck).empty());
  EXPECT_EQ(Out(ring->Receive(0, kId5)), (std::vector<std::string>{"0:" + kReply5}));
  EXPECT_TRUE(ring->Receive(1, kId5).empty());
  EXPECT_TRUE(ring->Receive(0, kId7).empty());
  EXPECT_EQ(Out(ring->Receive(1, kId7)), (std::vector<std::string>{"1:" + kReply7}));

  // The cut stays on the same wire when the device before it goes.
  ASSERT_TRUE(ring->Remove(5).has_value());
  EXPECT_EQ(ring->Describe()["cut"], 0);
  EXPECT_TRUE(ring->Receive(0, EncodeRequest(6, 100)).empty());
  ring->Repair();
  EXPECT_EQ(Out(ring->Receive(0, kCheck)), (std::vector<std::string>{"1:" + kCheck}));
  EXPECT_FALSE(ring->Cut(3).has_value());  // two devices left: positions 0..2
}

TEST(Ring, SilentDeviceStillRepeatsAndAddressChangeTakesEffect) {
  auto ring = MakeRing(2, {"2:S1", "5:generic:silent"});
  EXPECT_EQ(Out(ring->Receive(0, kId5)), (std::vector<std::string>{"1:" + kId5}));
  const Bytes nine{9};
  ring->Receive(0, EncodeRequest(2, 6, nine));
  EXPECT_TRUE(ring->Receive(0, EncodeRequest(2, 100)).size() == 1);  // only the echo
  EXPECT_EQ(Out(ring->Receive(0, EncodeRequest(9, 100))).at(1),
            "0:" + EncodeReply(true, 100, Bytes{21, 9}));
}

TEST(Ring, AddressChangeOntoAnotherDevicesAddressIsRefused) {
  auto ring = MakeRing(1, {"2:S1", "5:generic"});
  const Bytes five{5};
  EXPECT_EQ(Out(ring->Receive(0, EncodeRequest(2, 6, five))),
            (std::vector<std::string>{"0:" + EncodeReply(false, 6)}));
  EXPECT_EQ(Out(ring->Receive(0, EncodeRequest(2, 100))),
            (std::vector<std::string>{"0:" + EncodeReply(true, 100, Bytes{21, 2})}));
  EXPECT_EQ(Out(ring->Receive(0, kId5)), (std::vector<std::string>{"0:" + kReply5}));
}

TEST(Ring, AddRefusesTakenAddressesAndBadPositions) {
  auto ring = MakeRing(1, {"5:generic"});
  EXPECT_FALSE(ring->Add(std::move(*BuildDevice(*ParseDeviceArg("5:Q")))).has_value());
  EXPECT_FALSE(ring->Add(std::move(*BuildDevice(*ParseDeviceArg("6:Q"))), 3).has_value());
  EXPECT_TRUE(ring->Add(std::move(*BuildDevice(*ParseDeviceArg("6:Q"))), 1).has_value());
  EXPECT_EQ(ring->Describe()["devices"][0]["addr"], 6);
}

}  // namespace
}  // namespace velmor::sim

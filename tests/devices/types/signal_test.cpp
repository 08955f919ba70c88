#include "devices/types/signal.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace velmor::devices::types {
namespace {

std::vector<int> Sorted(const std::vector<Signal>& s) {
  std::vector<int> out;
  for (auto v : s) out.push_back(v.Byte());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SignalTest, Decode) {
  struct Case {
    const SignalModel& model;
    int signal;
    std::vector<int> want;
  } cases[] = {
      {KBSignals(), 0x19, {1, 8, 16}},
      {KBSignals(), 0, {0}},
      {TSignals(), 24, {0, 8, 16, 24}},
      {TSignals(), 25, {1, 8, 16, 24}},
      {QSignals(), 0xff, {1, 2, 4, 8, 16, 32, 128}},
      {SSignals(), 0x02, {0}},  // a bit the model does not name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(Signal(c.signal).Decode(c.model.names)), c.want) << c.signal;
  }
}

// A value the table names as a whole stands alone; single bits stay as they are.
TEST(SignalTest, MeaningsDropThePartsOfACompositeValue) {
  struct Case {
    const SignalModel& model;
    int signal;
    std::vector<int> want;
  } cases[] = {
      {TSignals(), 24, {0, 24}},      // short circuit, not off and case open
      {TSignals(), 25, {1, 24}},      // with an alarm beside it
      {TSignals(), 16, {0, 16}},      // case open alone
      {TSignals(), 8, {0, 8}},        // off alone
      {QSignals(), 48, {0, 16, 32}},  // Q's short circuit is a bit of its own
      {KBSignals(), 0x19, {1, 8, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(Signal(c.signal).Meanings(c.model.names)), c.want) << c.signal;
  }
}

TEST(SignalTest, DecodeWithoutKeyZeroNeverReportsBitZero) {
  SignalTable table{{Signal(1), "alarm"}, {Signal(2), "x"}};
  EXPECT_EQ(Sorted(Signal(3).Decode(table)), std::vector<int>{2});
}

TEST(SignalTest, String) {
  EXPECT_EQ(Signal(64).String(SSignals().names), "unknown signal: 64 (0x40)");
  EXPECT_EQ(Signal(8).String(SSignals().names), "channel is disabled");
  EXPECT_EQ(Signal(24).String(TSignals().names), "cable short circuit");
  EXPECT_EQ(Signal(128).String(QSignals().names), "remote control");
}

TEST(SignalTest, Has) {
  EXPECT_TRUE(Signal(0x19).Has(0));
  EXPECT_TRUE(Signal(0x19).Has(0x18));
  EXPECT_FALSE(Signal(0x10).Has(0x18));
}

TEST(SignalTest, ClassificationPerFamily) {
  // Each row: the element each question answers to, -1 for never.
  struct Row {
    const SignalModel& m;
    int normal, alarm, fault, relay, cable_break, off, block, short_circuit, rc;
  } rows[] = {
      {KBSignals(), 0, 1, 2, 4, -1, 8, 16, -1, -1},
      {SSignals(), 0, 1, -1, -1, -1, 8, 16, -1, -1},
      {TSignals(), 0, 1, 2, -1, 4, 8, 16, 24, -1},
      {QSignals(), 0, 1, 2, -1, 4, 8, 16, 32, 128},
  };
  auto v = [](const std::optional<std::uint8_t>& o) { return o ? int(*o) : -1; };
  for (const auto& r : rows) {
    const auto& c = r.m.classes;
    EXPECT_EQ(v(c.normal), r.normal);
    EXPECT_EQ(v(c.alarm), r.alarm);
    EXPECT_EQ(v(c.fault), r.fault);
    EXPECT_EQ(v(c.relay_on), r.relay);
    EXPECT_EQ(v(c.cable_break), r.cable_break);
    EXPECT_EQ(v(c.off), r.off);
    EXPECT_EQ(v(c.block_opening), r.block);
    EXPECT_EQ(v(c.cable_short_circuit), r.short_circuit);
    EXPECT_EQ(v(c.remote_control), r.rc);
  }
}

}  // namespace
}  // namespace velmor::devices::types

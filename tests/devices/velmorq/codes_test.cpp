/*
 * Checks the Q code helpers: each FromByte helper keeps a byte inside its range and falls back to
 * a fixed default outside it, the Value helpers turn codes into numbers, and the cross helpers
 * rewrite cross bytes between layouts.
 */
#include "devices/velmorq/codes.h"

#include <gtest/gtest.h>

namespace velmor::devices::velmorq {
namespace {

// One input byte per row with the code each helper yields; for example impulse keeps 2..14 but
// gives 2 for 0, 1 and 17.
TEST(QCodesTest, Normalisation) {
  struct Case {
    int in, rejection, arp, impulse, pause, window, delay;
  } cases[] = {
      {0, 1, 0, 2, 1, 0, 2},      {1, 1, 1, 2, 1, 1, 2},     {2, 2, 2, 2, 2, 2, 2},
      {5, 5, 5, 5, 5, 5, 5},      {6, 6, 0, 6, 6, 6, 6},     {9, 9, 0, 9, 9, 9, 9},
      {10, 10, 0, 10, 1, 10, 10}, {12, 12, 0, 12, 1, 0, 12}, {14, 14, 0, 14, 1, 0, 2},
      {17, 17, 0, 2, 1, 0, 2},    {18, 1, 0, 2, 1, 0, 2},    {255, 1, 0, 2, 1, 0, 2},
  };
  for (const auto& c : cases) {
    const auto b = static_cast<std::uint8_t>(c.in);
    EXPECT_EQ(RejectionFromByte(b).Byte(), c.rejection) << c.in;
    EXPECT_EQ(ARPFromByte(b).Byte(), c.arp) << c.in;
    EXPECT_EQ(ImpulseFromByte(b).Byte(), c.impulse) << c.in;
    EXPECT_EQ(PauseFromByte(b).Byte(), c.pause) << c.in;
    EXPECT_EQ(WindowFromByte(b).Byte(), c.window) << c.in;
    EXPECT_EQ(DelayFromByte(b).Byte(), c.delay) << c.in;
  }
}

TEST(QCodesTest, Values) {
  EXPECT_FLOAT_EQ(RejectionValue(Rejection(1)), 0.0f);
  EXPECT_FLOAT_EQ(RejectionValue(Rejection(11)), 2.7f);
  EXPECT_FLOAT_EQ(RejectionValue(Rejection(17)), 4.5f);
  // Out of range codes give 0.0 rather than an error.
  EXPECT_FLOAT_EQ(RejectionValue(Rejection(18)), 0.0f);
  EXPECT_FLOAT_EQ(ARPValue(ARP(5)), 2.5f);
  EXPECT_FLOAT_EQ(ARPValue(ARP(6)), 0.0f);
  EXPECT_EQ(ChannelName(Channel(1)), "LF");
  EXPECT_EQ(ChannelName(Channel(3)), "reserved");
}

TEST(QCodesTest, Cross) {
  EXPECT_EQ(Cross(0).String(), "has cross all off");
  EXPECT_EQ(Cross(33).String(), "has cross 3 and 4 & cross 1 and 2");
  // Bits above the low six are ignored, so 0xC0 reads like 0.
  EXPECT_EQ(Cross(0xC0).String(), "has cross all off");
  EXPECT_EQ(Cross(0).Flags(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(Cross(0x16).Flags(), (std::vector<std::uint8_t>{2, 4, 16}));
  struct Case {
    int in, out;
  } cases[] = {{33, 33}, {3, 0x30}, {0x30, 3}, {0xC1, 32},  {0, 0},
               {1, 32},  {2, 16},   {4, 8},    {0x3F, 0x3F}};
  // Both directions give the same byte here, matching a mirror of the low six bits: 1 becomes 32,
  // 3 becomes 0x30, and 0xC1 drops its top bits and becomes 32.
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertToFM5(Cross(c.in)).Byte(), c.out) << c.in;
    EXPECT_EQ(ConvertFromFM5(Cross(c.in)).Byte(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velmor::devices::velmorq

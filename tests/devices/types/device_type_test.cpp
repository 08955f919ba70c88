/*
 * Checks the device type table: each known code gets a name and a signal model, while codes 0, 77
 * and 255 read as "Unknown" with an empty model. Is is checked as plain equality plus a match
 * between 241 and the S codes 21, 22, 23 and 31 in either order. BitRate::FromReply keeps 0 and 5
 * but reads 6 and 9 as 1.
 */
#include "devices/types/device_type.h"

#include <gtest/gtest.h>

#include "devices/types/bit_rate.h"

namespace velmor::devices::types {
namespace {

TEST(TypeTest, NamesAndSignalTables) {
  // Stands for the empty table that the unknown codes must return.
  const SignalModel none;
  const struct {
    int code;
    const char* name;
    const SignalModel& signals;
  } cases[] = {
      {1, "Velmor-KB", KBSignals()},  {21, "Velmor-S1", SSignals()}, {22, "Velmor-S2", SSignals()},
      {23, "Velmor-S3", SSignals()},  {31, "Velmor-S4", SSignals()}, {43, "Velmor-Q", QSignals()},
      {76, "Velmor-T", TSignals()},   {241, "Velmor-S", SSignals()}, {253, "Velmor-T2", TSignals()},
      {254, "Velmor-T1", TSignals()}, {0, "Unknown", none},          {255, "Unknown", none},
      {77, "Unknown", none}};
  for (const auto& c : cases) {
    const Type type(static_cast<std::uint8_t>(c.code));
    EXPECT_EQ(type.String(), c.name) << c.code;
    EXPECT_EQ(type.Signals().names, c.signals.names) << c.code;
  }
}

TEST(TypeTest, IsMatchesEqualCodesAndTheSFamilyBothWays) {
  struct Case {
    int a, b;
    bool want;
  } cases[] = {
      {21, 241, true},  {241, 31, true}, {241, 23, true},  {22, 241, true},
      {241, 241, true}, {21, 22, false}, {76, 253, false}, {76, 254, false},
      {241, 43, false}, {1, 1, true},    {43, 241, false}, {0, 0, true},
      {0, 1, false},    {1, 0, false},   {0, 43, false},   {99, 241, false},
  };
  for (const auto& c : cases) {
    // 21 against 22 fails, so S codes only meet each other through 241.
    EXPECT_EQ(Type(c.a).Is(Type(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

TEST(BitRateTest, ReplyOutsideRangeReadsAsOne) {
  EXPECT_EQ(BitRate::FromReply(9).Byte(), 1);
  EXPECT_EQ(BitRate::FromReply(5).Byte(), 5);
  EXPECT_EQ(BitRate::FromReply(0).Byte(), 0);
  EXPECT_EQ(BitRate::FromReply(6).Byte(), 1);
}

}  // namespace
}  // namespace velmor::devices::types

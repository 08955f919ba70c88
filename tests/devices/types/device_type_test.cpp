#include "devices/types/device_type.h"

#include <gtest/gtest.h>

#include "devices/types/bit_rate.h"

namespace velmor::devices::types {
namespace {

TEST(TypeTest, Names) {
  const std::pair<int, const char*> cases[] = {
      {1, "Velmor-KB"}, {21, "Velmor-S1"}, {22, "Velmor-S2"}, {23, "Velmor-S3"},
      {31, "Velmor-S4"}, {43, "Velmor-Q"},  {76, "Velmor-T"},  {241, "Velmor-S"},
      {253, "Velmor-T2"}, {254, "Velmor-T1"}, {0, "Unknown"},  {255, "Unknown"}, {77, "Unknown"}};
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(Type(static_cast<std::uint8_t>(code)).String(), name) << code;
  }
}

TEST(TypeTest, IsMatchesEqualCodesAndTheSFamilyBothWays) {
  struct Case {
    int a, b;
    bool want;
  } cases[] = {
      {21, 241, true}, {241, 31, true}, {241, 23, true}, {22, 241, true}, {241, 241, true},
      {21, 22, false}, {76, 253, false}, {76, 254, false}, {241, 43, false}, {1, 1, true},
      {43, 241, false},
  };
  for (const auto& c : cases) {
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

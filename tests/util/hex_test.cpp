/*
 * HexEncode writes lowercase; HexDecode takes either case, refuses odd lengths and non-hex digits,
 * and maps empty text to an empty vector.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

using velmor::util::HexDecode;
using velmor::util::HexEncode;

TEST(Hex, RoundTripAndRejects) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0a, 0xff, 0x64};
  EXPECT_EQ(HexEncode(bytes), "000aff64");
  EXPECT_EQ(*HexDecode("000AfF64"), bytes);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_TRUE(HexDecode("")->empty());
}

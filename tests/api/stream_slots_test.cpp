#include "api/stream_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::api {
namespace {

using Refusal = StreamSlots::Refusal;

TEST(StreamSlots, CapsInTotalAndPerUserAndGivesPlacesBack) {
  auto slots = StreamSlots::New({.total = 3, .per_user = 2});
  std::vector<std::shared_ptr<void>> held;
  auto take = [&](const std::string& user) -> std::optional<Refusal> {
    auto slot = slots->Take(user);
    if (!slot) return slot.error();
    held.push_back(std::move(*slot));
    return std::nullopt;
  };
  EXPECT_EQ(take("ann"), std::nullopt);
  EXPECT_EQ(take("ann"), std::nullopt);
  EXPECT_EQ(take("ann"), Refusal::kUser);
  EXPECT_EQ(take("bob"), std::nullopt);
  EXPECT_EQ(take("bob"), Refusal::kTotal);
  EXPECT_EQ(slots->Open(), 3);

  // A place comes back when the last copy of its handle goes, not before.
  auto copy = held.front();
  held.erase(held.begin());
  EXPECT_EQ(take("bob"), Refusal::kTotal);
  copy.reset();
  EXPECT_EQ(slots->Open(), 2);
  EXPECT_EQ(take("bob"), std::nullopt);
  EXPECT_EQ(take("ann"), Refusal::kTotal);

  // Handles may outlive the table.
  slots.reset();
  held.clear();
}

}  // namespace
}  // namespace velmor::api

// Device records made from real drivers: address, model name and catalogue
// from the driver, and a new link session handed to every driver.
#include <gtest/gtest.h>

#include "converter/transports.h"
#include "devices/device.h"
#include "devices/find.h"
#include "scheme_fixture.h"

namespace velmor::types {
namespace {

TEST(DeviceFromDriver, AddressModelAndCatalogue) {
  auto circle = testing::NewRing();
  auto link = converter::NewUDPCircle({}, {});
  auto driver = devices::NewDevice(link, devices::types::Type(21), 7);
  ASSERT_TRUE(driver.has_value()) << driver.error().String();

  auto device = Device::FromDriver(circle, *driver);
  circle->AddDevice(device);
  EXPECT_EQ(device->Addr(), 7);
  EXPECT_EQ(device->ID(), "ring.2.7");
  EXPECT_EQ(device->Type(), "Velmor-S1");
  EXPECT_EQ(device->GetDevice(), *driver);

  const auto j = device->JSON();
  ASSERT_TRUE(j.contains("commands"));
  EXPECT_TRUE(j["commands"].contains("StatusRequest"));
  EXPECT_FALSE(j["commands"].contains("Init"));
  // The catalogue sits between type and the presence members.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ports", "description", "type", "commands", "active",
                                            "founded_at", "missing_at", "updated_at", "enabled",
                                            "missing", "status_updated_at", "block_opening"}));
  // Names ascending, as the catalogue lists them.
  std::string previous;
  for (auto it = j["commands"].begin(); it != j["commands"].end(); ++it) {
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }

  // A reconnected circle hands its new session to every driver.
  auto next = converter::NewUDPCircle({}, {});
  circle->SetConnection(next);
  EXPECT_EQ((*driver)->Circle(), next);
  // A device found on the old session gets the circle's current one.
  auto late = devices::NewDevice(link, devices::types::Type(21), 9);
  ASSERT_TRUE(late.has_value());
  circle->AddDevice(Device::FromDriver(circle, *late));
  EXPECT_EQ((*late)->Circle(), next);
  circle->Close();
  link->Close();
}

}  // namespace
}  // namespace velmor::types

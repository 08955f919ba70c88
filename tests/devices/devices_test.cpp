/*
 * Tests the address-keyed device registry and NewDevice's choice of driver for each type code.
 * Devices are bound to addresses with no session, so nothing here touches a link.
 */
#include "devices/devices.h"

#include <gtest/gtest.h>

#include "devices/find.h"
#include "devices/velmorkb/velmorkb.h"
#include "devices/velmors/velmors.h"

namespace velmor::devices {
namespace {

// Binds a driver to an address with a null session, which is enough for registry and factory
// checks.
DevicePtr At(std::uint8_t addr, DevicePtr d) {
  d->Init(nullptr, addr);
  return d;
}

TEST(DevicesTest, Registry) {
  Devices reg(nullptr);
  auto a = At(3, std::make_shared<velmorkb::VelmorKB>());
  auto b = At(3, std::make_shared<velmors::VelmorS1>());
  auto c = At(7, std::make_shared<velmors::VelmorS1>());
  reg.Add(a);
  reg.Add(c);
  EXPECT_EQ(reg.Len(), 2u);
  EXPECT_EQ(reg.Get(3), a);
  reg.Add(b);  // same address: replaces
  EXPECT_EQ(reg.Len(), 2u);
  EXPECT_EQ(reg.Get(3), b);
  EXPECT_EQ(reg.Get(4), nullptr);
  EXPECT_EQ(reg.List().size(), 2u);
  reg.Del(a);  // removes whatever sits at a's address
  EXPECT_EQ(reg.Len(), 1u);
  EXPECT_EQ(reg.Get(3), nullptr);
}

TEST(NewDeviceTest, DriverPerCode) {
  struct Case {
    int code;
    int type;
  } cases[] = {{1, 1}, {21, 21}, {22, 22}, {23, 22}, {31, 31}, {43, 43}};
  for (const auto& c : cases) {
    auto d = NewDevice(nullptr, types::Type(c.code), 9);
    ASSERT_TRUE(d) << c.code;
    EXPECT_EQ((*d)->Type().Byte(), c.type) << c.code;
    EXPECT_EQ((*d)->Addr(), 9);
  }
  // Codes with no driver, including 253 and 254 that Find only reaches by probing, fail with
  // kUnknownDevice and a message naming the code and address 9.
  for (int code : {0, 241, 253, 254, 255, 99}) {
    auto d = NewDevice(nullptr, types::Type(code), 9);
    ASSERT_FALSE(d) << code;
    ASSERT_TRUE(d.error().AsVelmorError());
    EXPECT_TRUE(d.error().AsVelmorError()->IsType(verrors::kUnknownDevice));
    EXPECT_EQ(d.error().String(), util::Sprintf("Identifier: %d on addr 9", code));
  }
}

}  // namespace
}  // namespace velmor::devices

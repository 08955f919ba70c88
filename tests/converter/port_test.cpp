// Port roles and the JSON form of a port description.
#include <gtest/gtest.h>

#include "converter/port.h"

namespace velmor::converter {
namespace {

using util::Json;
using namespace std::chrono_literals;

TEST(PortTypeTest, Names) {
  EXPECT_EQ(String(PortType::kNone), "none");
  EXPECT_EQ(String(PortType::kTRX), "TRX");
  EXPECT_EQ(String(PortType::kRX), "RX");
  EXPECT_EQ(String(PortType::kTX), "TX");
  // An out-of-range value such as 7 is named "none", the same as kNone.
  EXPECT_EQ(String(static_cast<PortType>(7)), "none");
  // TRX is both a read and a write port, while RX and TX are each only one of these.
  EXPECT_TRUE(IsWritePort(PortType::kTX) && IsWritePort(PortType::kTRX) &&
              !IsWritePort(PortType::kRX));
  EXPECT_TRUE(IsReadPort(PortType::kRX) && IsReadPort(PortType::kTRX) &&
              !IsReadPort(PortType::kTX));
}

TEST(CirclePortJsonTest, TCPPortHasThreeKeys) {
  // With no serial settings, only three keys are written: the time-out in nanoseconds (500 ms is
  // 500000000) and the type as its number (kTRX is 1).
  const CirclePort port{"10.0.0.5:4001", 500ms, PortType::kTRX, std::nullopt};
  const Json j = ToJson(port);
  EXPECT_EQ(j.dump(), R"({"addr":"10.0.0.5:4001","timeout":500000000,"type":1})");
  auto back = CirclePortFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, port);
  EXPECT_FALSE(back->Config);
}

// Serial settings are written in the same object after the port keys, every field included even
// when zero, with durations in nanoseconds (2 ms is 2000000).
TEST(CirclePortJsonTest, SerialSettingsSitBesideThePortKeys) {
  serial::Config config;
  config.Address = "/dev/ttyS1";
  config.BaudRate = 9600;
  config.Parity = "N";
  config.Timeout = 300ms;
  config.RS485.Enabled = true;
  config.RS485.DelayRtsBeforeSend = 2ms;
  const CirclePort port{"/dev/ttyS1", 300ms, PortType::kTX, config};
  const Json j = ToJson(port);
  EXPECT_EQ(
      j.dump(),
      R"({"addr":"/dev/ttyS1","timeout":300000000,"type":3,"Address":"/dev/ttyS1","BaudRate":9600,)"
      R"("DataBits":0,"StopBits":0,"Parity":"N","Timeout":300000000,"RS485":{"Enabled":true,)"
      R"("DelayRtsBeforeSend":2000000,"DelayRtsAfterSend":0,"RtsHighDuringSend":false,)"
      R"("RtsHighAfterSend":false,"RxDuringTx":false}})");
  auto back = CirclePortFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, port);
}

// A key is looked up first exactly and then ignoring case. So "timeout" and "Timeout" together
// fill the port time-out and the serial Timeout separately, while a lone "TIMEOUT" folds to the
// port's own. Any serial key, such as baudrate, makes Config present, and keys that are absent
// keep their zero values.
TEST(CirclePortJsonTest, KeysMatchExactlyThenIgnoringCase) {
  struct Case {
    std::string name;
    std::string json;
    CirclePort want;
  };
  serial::Config baud;
  baud.BaudRate = 115200;
  serial::Config both_timeouts;
  both_timeouts.Timeout = 7ns;
  serial::Config rs485;
  rs485.RS485.RxDuringTx = true;
  const Case cases[] = {
      {"upper-case port keys",
       R"({"ADDR":"h:1","TYPE":2})",
       {"h:1", 0ns, PortType::kRX, std::nullopt}},
      {"baud rate attaches settings",
       R"({"addr":"/dev/x","baudrate":115200})",
       {"/dev/x", 0ns, PortType::kNone, baud}},
      {"timeout and Timeout are two fields",
       R"({"timeout":5,"Timeout":7})",
       {"", 5ns, PortType::kNone, both_timeouts}},
      {"folded timeout finds the port's own",
       R"({"TIMEOUT":5})",
       {"", 5ns, PortType::kNone, std::nullopt}},
      {"nested keys fold too",
       R"({"rs485":{"rxduringtx":true}})",
       {"", 0ns, PortType::kNone, rs485}},
      {"unknown keys are ignored",
       R"({"addr":"a:1","colour":"red"})",
       {"a:1", 0ns, PortType::kNone, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CirclePortFromJson(Json::parse(c.json));
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(*got, c.want);
  }
}

// A value of the wrong JSON type, or a document that is not an object, gives a kParseDataError
// result instead of throwing. The library's get_to conversion throws Json::exception for the same
// input.
TEST(CirclePortJsonTest, WrongValueTypesFail) {
  for (const char* text :
       {R"({"addr":5})", R"({"timeout":"1s"})", R"({"type":1.5})", R"({"RS485":true})", "[]"}) {
    SCOPED_TRACE(text);
    auto got = CirclePortFromJson(Json::parse(text));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().AsVelmorError()->IsType(verrors::kParseDataError));
  }
  CirclePort port;
  EXPECT_THROW(Json::parse(R"({"addr":5})").get_to(port), Json::exception);
}

}  // namespace
}  // namespace velmor::converter

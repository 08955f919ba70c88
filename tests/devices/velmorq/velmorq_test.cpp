/*
 * Drives a VelmorQ at address 43 through the fake ring. The firmware version, read with command 38
 * and kept once answered, decides whether cross bytes are converted and sent behind a zero byte.
 * Setters refuse out of range values before any frame and requests fail on short replies.
 * GetOptions reads one key at a time across all four channels, skipping keys that do not fit a
 * channel's configuration and stopping at the first failure; SetOptions writes cross first, then
 * ports, normalising some values and stopping at the first refusal.
 */
#include "devices/velmorq/velmorq.h"

#include <set>

#include <gtest/gtest.h>

#include "devices/testing/fake_ring.h"

namespace velmor::devices::velmorq {
namespace {

using testing::FakeRing;
using testing::Frame;
using testing::Script;

// Matches the address in every expected frame and in the decode error messages.
constexpr std::uint8_t kAddr = 43;

struct VelmorQTest : ::testing::Test {
  FakeRing ring;
  VelmorQ dev;
  void SetUp() override {
    ASSERT_TRUE(ring.Connected());
    dev.Init(ring.Circle(), kAddr);
  }
  // Answers every command with an empty success, the firmware with `fw`.
  void Firmware(std::uint8_t major, std::uint8_t minor) {
    ring.SetHandler([=](const Frame& f) {
      // Command 38 replies major then minor.
      if (f.cmd == 38) return testing::Ok(38, {major, minor});
      return testing::Ok(f.cmd);
    });
  }
};

// Here 5.5 and 6.7 send cross 3 converted to 0x30 behind a zero byte, while 5.4 and 6.0 send the
// raw byte alone; 33 reads the same in both layouts.
TEST_F(VelmorQTest, CrossEncodingFollowsTheFirmware) {
  struct Case {
    std::uint8_t major, minor, cross;
    std::vector<std::uint8_t> body;
  } cases[] = {
      {5, 5, 33, {0x00, 0x21}}, {5, 5, 3, {0x00, 0x30}}, {5, 4, 3, {0x03}},
      {6, 0, 3, {0x03}},        {6, 7, 3, {0x00, 0x30}},
  };
  for (const auto& c : cases) {
    // A fresh device per case, since the first SetCross keeps the version.
    VelmorQ q;
    q.Init(ring.Circle(), kAddr);
    Firmware(c.major, c.minor);
    ring.ClearSent();
    EXPECT_FALSE(q.SetCross(Cross(c.cross)));
    EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, 38, {}}, {kAddr, 54, c.body}}))
        << int(c.major) << "." << int(c.minor);
    // The version is asked once.
    ring.ClearSent();
    // The kept version is reused, so only command 54 goes out.
    EXPECT_FALSE(q.SetCross(Cross(c.cross)));
    EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, 54, c.body}}));
  }
}

TEST_F(VelmorQTest, CrossRequestConverts) {
  ring.SetHandler(Script().On(kAddr, 38, {5, 5}).On(kAddr, 24, {0xC1}).Handler());
  // Under firmware 5.5 the raw 0xC1 is converted on the way in and reads as 32.
  EXPECT_EQ(dev.CrossRequest().value().Byte(), 32);
  EXPECT_TRUE(dev.IsFW5());
  // This script no longer answers 38; the request still works because the version is already
  // known.
  ring.SetHandler(Script().On(kAddr, 24, {0x30}).Handler());
  EXPECT_EQ(dev.CrossRequest().value().Byte(), 3);

  VelmorQ old;
  old.Init(ring.Circle(), kAddr);
  ring.SetHandler(Script().On(kAddr, 38, {6, 0}).On(kAddr, 24, {0x30}).Handler());
  // Under 6.0 the byte comes back unconverted.
  EXPECT_EQ(old.CrossRequest().value().Byte(), 0x30);
}

// A failed version request is not kept: IsFW5 gives false, the major version reads 0, and the next
// call asks again.
TEST_F(VelmorQTest, FailedVersionRequestIsAskedAgain) {
  ring.SetHandler([](const Frame&) { return std::nullopt; });
  EXPECT_FALSE(dev.IsFW5());
  EXPECT_EQ(dev.FirmwareMajorVersion(), 0);
  ring.SetHandler(Script().On(kAddr, 38, {5, 6}).Handler());
  EXPECT_TRUE(dev.IsFW5());
  EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, 38, {}}, {kAddr, 38, {}}}));
  // IsFW5 is reachable by name and dumps as a JSON boolean.
  EXPECT_EQ(util::Dump(dev.RunCommand("IsFW5", {}).value()), "true");
}

// Refusals send nothing and are unexpected answers tagged with the command the setter would have
// used; accepted channel values go out as channel then value.
TEST_F(VelmorQTest, RangeSetters) {
  struct Case {
    std::function<verrors::Error()> call;
    std::uint8_t cmd;
    std::vector<std::uint8_t> body;  // empty: refused
    const char* error;
  } cases[] = {
      {[&] { return dev.SetPreset(1, 8); }, 44, {}, "Preset value should be 0..7: 8"},
      {[&] { return dev.SetPreset(1, 7); }, 44, {1, 7}, nullptr},
      {[&] { return dev.SetStrength(1, 0); }, 45, {}, "Strength value should be 1..8: 0"},
      {[&] { return dev.SetStrength(2, 8); }, 45, {2, 8}, nullptr},
      {[&] { return dev.SetRejection(1, 17); }, 46, {}, "Rejection value should be 0..16: 17"},
      {[&] { return dev.SetRejectionFilter(1, 17); },
       59,
       {},
       "Rejection value should be 0..16: 17"},
      {[&] { return dev.SetRejectionFilter(1, 0); }, 59, {1, 0}, nullptr},
      {[&] { return dev.SetThreshold(1, 30); }, 47, {}, "Threshold value should be 0..29: 30"},
      {[&] { return dev.SetARP(1, 6); }, 48, {}, "ARP value should be 0..5: 6"},
      {[&] { return dev.SetImpulse(1, 1); }, 49, {}, "Impulse value should be 2..14: 1"},
      {[&] { return dev.SetImpulse(1, 15); }, 49, {}, "Impulse value should be 2..14: 15"},
      {[&] { return dev.SetPause(1, 0); }, 50, {}, "Pause value should be 1..9: 0"},
      {[&] { return dev.SetWindow(1, 12); }, 51, {}, "Window value should be 0..11: 12"},
      {[&] { return dev.SetImpulseCount(1, 11); },
       52,
       {},
       "Count impulse value should be 1..10: 11"},
      {[&] { return dev.SetAlarmTimeCompatibility(6); },
       53,
       {},
       "Alarm time value should be 1..5: 6"},
      {[&] { return dev.SetAlarmTimeCompatibility(5); }, 53, {5}, nullptr},
      {[&] { return dev.SetAlarmTime(1, 0); }, 63, {}, "Alarm time value should be 1..5: 0"},
      {[&] { return dev.SetDelay(1, 14); }, 55, {}, "Delay value should be 2..13: 14"},
      {[&] { return dev.SetTypeChannel(1, 4); }, 56, {}, "Type channel value should be 0..3: 4"},
      {[&] { return dev.SetCrossLockTime(1, 11); },
       58,
       {},
       "Cross lock time value should be 1..10: 11"},
      {[&] { return dev.SetThresholdCut(1, 30); },
       60,
       {},
       "Threshold cut value should be 0..29: 30"},
      {[&] { return dev.SetThresholdCutTime(1, 16); },
       61,
       {},
       "Threshold cut time value should be 1..15: 16"},
      {[&] { return dev.SetRejectionThreshold(3, 255); }, 57, {3, 255}, nullptr},
      {[&] { return dev.SetCurrentTime(0x12345678); }, 62, {0x78, 0x56, 0x34, 0x12}, nullptr},
  };
  ring.SetHandler([](const Frame& f) { return testing::Ok(f.cmd); });
  for (const auto& c : cases) {
    ring.ClearSent();
    auto err = c.call();
    if (c.error) {
      EXPECT_TRUE(ring.Sent().empty()) << c.error;
      ASSERT_TRUE(err.AsVelmorError()) << c.error;
      EXPECT_EQ(err.String(), c.error);
      EXPECT_TRUE(err.AsVelmorError()->IsType(verrors::kUnexpectedAnswer));
      EXPECT_EQ(err.AsVelmorError()->Fields().at("cmd_id"), c.cmd);
    } else {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(ring.Sent(), (std::vector<Frame>{{kAddr, c.cmd, c.body}}));
    }
  }
}

// Both amplitude requests read the same command 11 reply: LF takes two 16-bit values low byte
// first and then byte 4, 9, while HF reads bytes 4-5 and 6-7 as 0x0109 and 0x0200 and byte 8 as 0.
TEST_F(VelmorQTest, Reads) {
  ring.SetHandler(Script()
                      .On(kAddr, 11, {0x34, 0x12, 0x78, 0x56, 0x09, 1, 0, 2, 0, 3})
                      .On(kAddr, 35, {0x02, 0x01, 0x00, 0x00, 0x01, 0x00})
                      .On(kAddr, 37, {0x78, 0x56, 0x34, 0x12})
                      .On(kAddr, 13, {0x10, 0x27})
                      .On(kAddr, 16, {18})
                      .On(kAddr, 25, {1})
                      .On(kAddr, 4, {0x80, 0x21})
                      .Handler());
  EXPECT_EQ(dev.AmplitudeLFRequest(1).value(), std::tuple(4660, 22136, 9));
  EXPECT_EQ(dev.AmplitudeHFRequest(2).value(), std::tuple(4660, 22136, 0x0109, 0x0200, 0));
  auto [number, ports] = dev.LastRecordBufferRequest().value();
  // The first two reply bytes, 0x02, 0x01, give record 258.
  EXPECT_EQ(number, 258);
  EXPECT_EQ(ports, (StatusTable{{0, types::Signal(1)}, {1, types::Signal(0)}}));
  EXPECT_EQ(util::Dump(dev.RunCommand("LastRecordBufferRequest", {}).value()),
            R"([258,{"0":1,"1":0}])");
  // Four bytes, low first.
  EXPECT_EQ(dev.CurrentTimeRequest().value(), 0x12345678u);
  EXPECT_EQ(dev.FrequencyMeasurementStop(1).value(), 10000);
  // Command 16 replies 18, which rejection normalisation turns into 1; command 25 replies 1, which
  // becomes delay 2.
  EXPECT_EQ(dev.RejectionRequest(1).value().Byte(), 1);
  EXPECT_EQ(dev.DelayRequest(1).value().Byte(), 2);
  auto status = dev.StatusRequest().value();
  EXPECT_EQ(status.size(), 2u);
  // Remote control and cable short circuit are Q classifications, bits 128 and 32.
  EXPECT_TRUE(dev.SignalIsRC(types::Signal(128)));
  EXPECT_TRUE(dev.SignalIsCableShortCircuit(types::Signal(32)));
}

// Each reply is shorter than in Reads; the amplitude ones fail as decode errors naming the device
// and the LF or HF layout, and an empty reply to PresetRequest, command 14, fails too.
TEST_F(VelmorQTest, ShortReplies) {
  ring.SetHandler(Script()
                      .On(kAddr, 11, {0x34, 0x12, 0x78, 0x56})
                      .On(kAddr, 35, {0x02, 0x01, 0x00})
                      .On(kAddr, 37, {1, 2, 3})
                      .On(kAddr, 14, {})
                      .Handler());
  auto lf = dev.AmplitudeLFRequest(1);
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error().String(), "Identifier: 43 on addr 43, wrong out parameters count LF");
  EXPECT_TRUE(lf.error().AsVelmorError()->IsType(verrors::kDecodeFailed));
  auto hf = dev.AmplitudeHFRequest(1);
  ASSERT_FALSE(hf);
  EXPECT_EQ(hf.error().String(), "Identifier: 43 on addr 43, wrong out parameters count HF");
  EXPECT_FALSE(dev.LastRecordBufferRequest());
  EXPECT_FALSE(dev.CurrentTimeRequest());
  EXPECT_FALSE(dev.PresetRequest(1));
}

// These commands need an answer: silence is an error, any answer is success.
TEST_F(VelmorQTest, MeasurementStartsAreChecked) {
  ring.SetHandler([](const Frame&) { return std::nullopt; });
  EXPECT_TRUE(dev.AmplitudeMeasurementStart(1));
  EXPECT_TRUE(dev.FrequencyMeasurementStart(1));
  ring.SetHandler([](const Frame& f) { return testing::Ok(f.cmd); });
  EXPECT_FALSE(dev.AmplitudeMeasurementStart(1));
  EXPECT_FALSE(dev.ClearProtocol());
  EXPECT_FALSE(dev.RemoteControl());
}

// The address is checked before anything is sent.
TEST_F(VelmorQTest, BlockNumberOnlyAtAddressZero) {
  auto r = dev.BlockNumberRequest();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "This command is available for device with address 0");
  EXPECT_TRUE(ring.Sent().empty());
}

// A Q device: channels OFF, LF, HF, reserved; each request answers
// channel + command so that every value can be traced.
std::optional<std::string> FullDevice(const Frame& f) {
  // Two-bit fields from the lowest bits, so channel 2 is LF and channel 3 is HF.
  if (f.cmd == 5) return testing::Ok(5, {0xE4});  // 0, 1, 2, 3
  // Firmware 5.5, so the cross byte 0x30 below is converted and reads as 3.
  if (f.cmd == 38) return testing::Ok(38, {5, 5});
  if (f.cmd == 24) return testing::Ok(24, {0x30});
  // Channel requests answer a value built from the first body byte, so each read traces back to
  // its channel.
  if (f.cmd >= 14 && f.cmd <= 34 && !f.body.empty()) {
    const std::uint8_t ch = f.body[0];
    switch (f.cmd) {
      case 16:
        return testing::Ok(16, {static_cast<std::uint8_t>(ch + 1)});  // rejection 2..
      case 19:
        return testing::Ok(19, {static_cast<std::uint8_t>(ch + 3)});  // impulse
      case 20:
        return testing::Ok(20, {static_cast<std::uint8_t>(ch + 1)});  // pause
      case 21:
        return testing::Ok(21, {static_cast<std::uint8_t>(ch)});  // window
      case 25:
        return testing::Ok(25, {static_cast<std::uint8_t>(ch + 5)});  // delay
      case 26:
        return testing::Ok(26, {1});  // alarm time
      case 28:
        return testing::Ok(28, {static_cast<std::uint8_t>(ch + 6)});  // cross lock time
      case 15:
        return testing::Ok(15, {static_cast<std::uint8_t>(ch)});  // strength 1..4
      case 18:
        return testing::Ok(18, {static_cast<std::uint8_t>(ch)});  // arp
      case 22:
        return testing::Ok(22, {static_cast<std::uint8_t>(ch)});  // impulse count
      // Any other channel request from 14 to 34 answers channel plus 10.
      default:
        return testing::Ok(f.cmd, {static_cast<std::uint8_t>(ch + 10)});
    }
  }
  // Other commands, or channel requests without a body, get an empty success.
  return testing::Ok(f.cmd);
}

TEST_F(VelmorQTest, OptionsRoundTrip) {
  ring.SetHandler(FullDevice);
  auto [set, err] = dev.GetOptions();
  ASSERT_FALSE(err) << err.String();
  const auto ports = set->Ports();
  ASSERT_EQ(ports.size(), 4u);
  // The raw 0x30 converted under firmware 5.5.
  EXPECT_EQ(set->Get("cross")->Value, 3);
  // OFF and reserved channels get neither the LF nor the HF keys.
  for (int k : {0, 3}) {
    EXPECT_FALSE(ports[k]->Get("rejection_value")) << k;
    EXPECT_FALSE(ports[k]->Get("threshold_cut")) << k;
  }
  // Rejection is an LF key and the threshold cut keys belong to HF, so only port 1 has the first
  // and only port 2 the others.
  EXPECT_TRUE(ports[1]->Get("rejection_value"));
  EXPECT_FALSE(ports[1]->Get("threshold_cut_time"));
  EXPECT_FALSE(ports[2]->Get("rejection_value"));
  EXPECT_TRUE(ports[2]->Get("threshold_cut"));
  EXPECT_TRUE(ports[2]->Get("threshold_cut_time"));
  // Answered by command 28, not by the delay command.
  EXPECT_EQ(ports[1]->Get("cross_lock_time")->Value, 8);
  // Channel 2 gives 2 + 5 = 7, inside 2..13, so it stays.
  EXPECT_EQ(ports[1]->Get("delay")->Value, 7);
  EXPECT_EQ(ports[0]->Get("strength")->Description, "коэффициент усиления");
  // Threshold num is read-only.
  EXPECT_EQ(ports[0]->Get("threshold_num")->SetMethod, "");

  // The order of the passes: one key at a time over the four channels.
  const auto sent = ring.Sent();
  std::vector<int> cmds;
  for (const auto& f : sent) cmds.push_back(f.cmd);
  // 16 is sent once, for the LF channel, and 33 and 34 once each for the HF channel; reading cross
  // (24) brings the version request 38 before the delay pass.
  const std::vector<int> want = {5,  15, 15, 15, 15, 16, 17, 17, 17, 17, 18, 18, 18, 18, 19, 19,
                                 19, 19, 20, 20, 20, 20, 21, 21, 21, 21, 22, 22, 22, 22, 26, 26,
                                 26, 26, 24, 38, 25, 25, 25, 25, 28, 28, 28, 28, 33, 34};
  EXPECT_EQ(cmds, want);

  ring.ClearSent();
  // Cross goes first, with no version request since it is already known.
  EXPECT_FALSE(dev.SetOptions(*options::OptionsFromMap(util::Json::parse(set->JSONBytes()))));
  const auto written = ring.Sent();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[0], (Frame{kAddr, 54, {0x00, 0x30}}));  // cross first, firmware known
  // Port 1's strength, read as 1, goes back through command 45.
  EXPECT_EQ(written[1], (Frame{kAddr, 45, {1, 1}}));
  // Channel configuration goes back through SetTypeChannel.
  EXPECT_NE(std::find(written.begin(), written.end(), Frame{kAddr, 56, {3, 2}}), written.end());
}

// The impulse pass fails at channel 3, so the earlier arp pass is complete, the impulse pass holds
// only the channels before 3, and later passes and cross are never read; all four ports exist
// because the configuration came first.
TEST_F(VelmorQTest, GetOptionsStopsAtTheFirstFailure) {
  ring.SetHandler([](const Frame& f) -> std::optional<std::string> {
    if (f.cmd == 19 && f.body[0] == 3) return std::nullopt;
    return FullDevice(f);
  });
  auto [set, err] = dev.GetOptions();
  ASSERT_TRUE(err);
  const auto ports = set->Ports();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_TRUE(ports[3]->Get("arp"));
  EXPECT_TRUE(ports[1]->Get("impulse"));
  EXPECT_FALSE(ports[2]->Get("impulse"));
  EXPECT_FALSE(ports[0]->Get("pause"));
  EXPECT_FALSE(set->Get("cross"));
}

// Firmware 5.4, so cross goes as one raw byte. Impulse 1, window 12, pause 0, delay 14 and
// rejection 0 are normalised before sending, but rejection 17 is refused; a refusal ends the
// write, so strength before it is sent and arp after it is not.
TEST_F(VelmorQTest, SetOptionsNormalisesAndStops) {
  ring.SetHandler([](const Frame& f) {
    if (f.cmd == 38) return testing::Ok(38, {5, 4});
    return testing::Ok(f.cmd);
  });
  struct Case {
    const char* json;
    std::vector<Frame> sent;
    const char* error;
  } cases[] = {
      {R"({"ports":[{"impulse":1}]})", {{kAddr, 49, {1, 2}}}, nullptr},
      {R"({"ports":[{},{"window":12}]})", {{kAddr, 51, {2, 0}}}, nullptr},
      {R"({"ports":[{"pause":0,"delay":14}]})",
       {{kAddr, 50, {1, 1}}, {kAddr, 55, {1, 2}}},
       nullptr},
      {R"({"ports":[{"rejection_value":0}]})", {{kAddr, 46, {1, 1}}}, nullptr},
      {R"({"ports":[{"rejection_value":17}]})", {}, "Rejection value should be 0..16: 17"},
      {R"({"ports":[{"strength":2,"rejection_value":17,"arp":1}]})",
       {{kAddr, 45, {1, 2}}},
       "Rejection value should be 0..16: 17"},
      {R"({"cross":5,"ports":[{"strength":2}]})",
       {{kAddr, 38, {}}, {kAddr, 54, {5}}, {kAddr, 45, {1, 2}}},
       nullptr},
  };
  for (const auto& c : cases) {
    ring.ClearSent();
    auto err = dev.SetOptions(*options::OptionsFromMap(util::Json::parse(c.json)));
    EXPECT_EQ(ring.Sent(), c.sent) << c.json;
    EXPECT_EQ(err.String(), c.error ? c.error : "") << c.json;
  }
}

// Fifty own commands plus 23 further entries, the same extra count as the KB catalogue.
TEST_F(VelmorQTest, Catalogue) {
  const auto& c = dev.Commands();
  const char* own[] = {"ARPRequest",
                       "AlarmTimeCompatibilityRequest",
                       "AlarmTimeRequest",
                       "AmplitudeHFRequest",
                       "AmplitudeLFRequest",
                       "AmplitudeMeasurementStart",
                       "AmplitudeMeasurementStop",
                       "BlockNumberRequest",
                       "ClearProtocol",
                       "CrossLockTimeRequest",
                       "CrossRequest",
                       "CurrentLevelRequest",
                       "CurrentTimeRequest",
                       "DelayRequest",
                       "FrequencyMeasurementStart",
                       "FrequencyMeasurementStop",
                       "ImpulseCountRequest",
                       "ImpulseRequest",
                       "IsFW5",
                       "LastRecordBufferRequest",
                       "PauseRequest",
                       "PresetRequest",
                       "RejectionRequest",
                       "RemoteControl",
                       "SetARP",
                       "SetAlarmTime",
                       "SetAlarmTimeCompatibility",
                       "SetCross",
                       "SetCrossLockTime",
                       "SetCurrentTime",
                       "SetDelay",
                       "SetImpulse",
                       "SetImpulseCount",
                       "SetPause",
                       "SetPreset",
                       "SetRejection",
                       "SetRejectionFilter",
                       "SetRejectionThreshold",
                       "SetStrength",
                       "SetThreshold",
                       "SetThresholdCut",
                       "SetThresholdCutTime",
                       "SetTypeChannel",
                       "SetWindow",
                       "StrengthRequest",
                       "ThresholdCutRequest",
                       "ThresholdCutTimeRequest",
                       "ThresholdNumRequest",
                       "ThresholdRequest",
                       "WindowRequest"};
  EXPECT_EQ(c.size(), 23u + std::size(own));
  for (const char* name : own) EXPECT_TRUE(c.contains(name)) << name;
  // SetCross takes the cross as one uint8 typed velmorq.Cross.
  EXPECT_EQ(c.at("SetCross").ArgumentsIn,
            (std::vector<types::ArgumentInfo>{{"velmorq.Cross", types::Kind::kUint8}}));
  EXPECT_EQ(c.at("SetCurrentTime").ArgumentsIn[0].Kind, types::Kind::kUint32);
  EXPECT_EQ(c.at("CurrentTimeRequest").ArgumentsOut[0].Kind, types::Kind::kUint32);
  // IsFW5 returns only a bool, which is why the error-last check skips it.
  EXPECT_EQ(c.at("IsFW5").ArgumentsOut,
            (std::vector<types::ArgumentInfo>{{"bool", types::Kind::kBool}}));
  EXPECT_EQ(c.at("LastRecordBufferRequest").ArgumentsOut[1].Kind, types::Kind::kMap);
  EXPECT_EQ(c.at("AmplitudeHFRequest").ArgumentsOut.size(), 6u);
  // Channel setters take the channel and the value as bytes; channel
  // requests take the channel; every error result comes last.
  const std::set<std::string> whole_device = {"SetCross", "SetCurrentTime",
                                              "SetAlarmTimeCompatibility"};
  // SetCross, SetCurrentTime and SetAlarmTimeCompatibility act on the whole device and are exempt
  // from the channel-and-value shape.
  for (const char* name : own) {
    const auto& info = c.at(name);
    const std::string n = name;
    if (n.starts_with("Set") && !whole_device.contains(n)) {
      EXPECT_EQ(info.ArgumentsIn,
                (std::vector<types::ArgumentInfo>{{"uint8", types::Kind::kUint8},
                                                  {"uint8", types::Kind::kUint8}}))
          << n;
      EXPECT_EQ(info.ArgumentsOut,
                (std::vector<types::ArgumentInfo>{{"error", types::Kind::kInterface}}))
          << n;
    }
    if (n != "IsFW5") {
      ASSERT_FALSE(info.ArgumentsOut.empty()) << n;
      EXPECT_EQ(info.ArgumentsOut.back(), (types::ArgumentInfo{"error", types::Kind::kInterface}))
          << n;
    }
  }
  // Requests whose replies pass through the normalising helpers return velmorq types.
  for (const char* name : {"ARPRequest", "ImpulseRequest", "PauseRequest", "WindowRequest",
                           "DelayRequest", "RejectionRequest"}) {
    EXPECT_EQ(c.at(name).ArgumentsIn,
              (std::vector<types::ArgumentInfo>{{"uint8", types::Kind::kUint8}}));
    EXPECT_TRUE(c.at(name).ArgumentsOut[0].Type.starts_with("velmorq.")) << name;
  }
}

}  // namespace
}  // namespace velmor::devices::velmorq

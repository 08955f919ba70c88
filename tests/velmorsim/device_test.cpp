// Each model answers its identification and reads back what was written,
// refuses what it does not know, and keeps its model's encodings.
#include <gtest/gtest.h>

#include "util/hex.h"
#include "velmorsim/config.h"

namespace velmor::sim {
namespace {

// Builds a device from a descriptor such as 5:generic, going through ParseDeviceArg and
// BuildDevice as the command line does.
std::unique_ptr<Device> Make(std::string_view desc) {
  auto s = ParseDeviceArg(desc);
  EXPECT_TRUE(s.has_value()) << desc;
  auto d = BuildDevice(*s);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
  return std::move(*d);
}

// One request to a device and what must come back: ok selects a success or failure reply, and
// reply, when set, fixes the success body exactly.
struct Step {
  std::uint8_t cmd;
  Bytes body;
  bool ok;
  std::optional<Bytes> reply;  // checked when given
};

struct Case {
  std::string desc;
  std::vector<Step> steps;
};

TEST(Device, ModelsAnswerTheirCommands) {
  // Command 100 is identification, answered with type code and address, and 4 reads status.
  // Settings after the model change answers, as type=22 and status=0/8 do for generic. In the Q
  // cases, firmware decides the cross byte's form: 5.4 and 6.0 take and return it plain, while 5.5
  // takes only the reversed form and refuses the plain one.
  const Case cases[] = {
      {"5:generic", {{100, {}, true, Bytes{21, 5}}, {4, {}, true, Bytes{0}}, {102, {}, false, {}}}},
      {"5:generic:type=22:status=0/8", {{100, {}, true, Bytes{22, 5}}, {4, {}, true, Bytes{0, 8}}}},
      {"1:KB",
       {{100, {}, true, Bytes{1, 1}},
        {4, {}, true, Bytes{0, 0, 0, 8}},
        {5, {}, true, Bytes{0x19}},
        {42, {1, 0xa0, 0x0f}, true, Bytes{}},  // lower bound 4000
        {42, {1, 150, 0}, false, {}},          // not a step of 100
        {6, {1}, true, Bytes{0xa0, 0x0f, 0xac, 0x0d, 0}},
        {40, {2, 100, 0, 100, 0}, true, Bytes{}},  // slot 2 is an output
        {40, {1, 100, 0, 100, 0}, false, {}},      // slot 1 is an input
        {102, {}, false, {}}}},
      {"2:S1",
       {{100, {}, true, Bytes{21, 2}},
        {4, {}, true, Bytes{0}},
        {112, {9}, true, Bytes{}},
        {102, {}, true, Bytes{9}},
        {112, {16}, false, {}},
        {115, {2}, true, Bytes{}},
        {105, {}, true, Bytes{2}},
        {47, {1, 1}, false, {}}}},
      {"3:S3", {{100, {}, true, Bytes{23, 3}}}},
      {"3:S4",
       {{100, {}, true, Bytes{31, 3}}, {114, {7}, true, Bytes{}}, {104, {}, true, Bytes{7}}}},
      {"4:T1",
       {{100, {}, true, Bytes{76, 4}},
        {4, {}, true, Bytes{0, 8}},
        {45, {2, 9}, true, Bytes{}},
        {15, {2}, true, Bytes{9}},
        {45, {2, 10}, false, {}},
        {15, {5}, false, {}},           // no channel 5
        {46, {0, 127}, true, Bytes{}},  // block number 128, sent less one
        {32, {}, true, Bytes{128}},
        {11, {0}, true, Bytes{0xe8, 0x03, 0xf4, 0x01, 5, 4, 1}},  // channels counted from 0
        {11, {1}, true, Bytes{0xdc, 0x05, 0xee, 0x02, 9, 4, 1}},
        {11, {4}, false, {}}}},
      {"4:T2", {{100, {}, true, Bytes{76, 4}}, {4, {}, true, Bytes{0, 0}}}},
      {"6:Q",
       {{100, {}, true, Bytes{43, 6}},
        {38, {}, true, Bytes{5, 4}},
        {45, {1, 8}, true, Bytes{}},
        {15, {1}, true, Bytes{8}},
        {45, {1, 9}, false, {}},
        {54, {0x03}, true, Bytes{}},  // firmware 5.4: the plain cross byte
        {24, {}, true, Bytes{0x03}},
        {54, {0x00, 0x30}, false, {}},
        {56, {4, 2}, true, Bytes{}},  // channel 4 becomes HF
        {5, {}, true, Bytes{0x99}},
        {11, {4}, true, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 4}},
        {11, {1}, true, Bytes{0xe8, 0x03, 0xf4, 0x01, 8}},  // strength 8 from above
        {35, {}, true, Bytes{0, 0, 0, 0, 0, 0, 0, 8}}}},
      {"6:Q:fw=5.5",
       {{38, {}, true, Bytes{5, 5}},
        {54, {0x00, 0x30}, true, Bytes{}},  // reversed on the wire: 0x30 is cross 3
        {24, {}, true, Bytes{0x30}},
        {54, {0x03}, false, {}}}},
      {"6:Q:fw=6.0", {{54, {0x03}, true, Bytes{}}, {24, {}, true, Bytes{0x03}}}},
  };
  for (const auto& c : cases) {
    auto d = Make(c.desc);
    for (const auto& s : c.steps) {
      const auto reply = d->Respond(s.cmd, s.body);
      ASSERT_TRUE(reply.has_value());
      // A failure reply is built from the command alone; a success reply is built from the command
      // and the expected body, empty when none is given.
      const std::string want =
          s.ok ? EncodeReply(true, s.cmd, s.reply.value_or(Bytes{})) : EncodeReply(false, s.cmd);
      // Steps marked ok without a reply check only that the answer is a success frame, which
      // starts with '!'.
      if (!s.ok || s.reply) {
        EXPECT_EQ(*reply, want) << c.desc << " command " << int(s.cmd) << " body "
                                << util::HexEncode(s.body);
      } else {
        EXPECT_EQ(reply->front(), '!') << c.desc << " command " << int(s.cmd);
      }
    }
  }
}

TEST(Device, FailsThenRecoversAndSilenceSuppressesReplies) {
  // fail=2 makes the next two requests get failure frames whatever the command; after that the
  // device answers normally.
  auto d = Make("5:generic:fail=2");
  EXPECT_EQ(d->Respond(100, {}), "?6464\r");
  EXPECT_EQ(d->Respond(4, {}), "?0404\r");
  EXPECT_EQ(d->Respond(100, {}), EncodeReply(true, 100, Bytes{21, 5}));
  // Once silent, Respond yields no reply at all, not even a failure frame.
  ASSERT_TRUE(d->Set("silent", true).has_value());
  EXPECT_FALSE(d->Respond(100, {}).has_value());
}

TEST(Device, RejectsBadSettings) {
  // These descriptors parse, so BuildDevice raises the error: an unknown model, an unknown
  // setting, a non-numeric firmware, or a setting the model lacks.
  for (const char* desc : {"5:nosuchmodel", "5:Q:nosuch=1", "5:Q:fw=five", "5:S1:strength=3"}) {
    auto s = ParseDeviceArg(desc);
    ASSERT_TRUE(s.has_value()) << desc;
    EXPECT_FALSE(BuildDevice(*s).has_value()) << desc;
  }
  // These already fail to parse: an address larger than one byte, a non-numeric address, and no
  // model.
  for (const char* desc : {"300:generic", "x:generic", "5"})
    EXPECT_FALSE(ParseDeviceArg(desc).has_value()) << desc;
}

TEST(Device, ParametersComeFromTheDeviceArgument) {
  // A setting can hold a slash-separated list; strength gives one value per channel, so channel 3
  // reads the third value, 3.
  auto d = Make("6:Q:fw=5.5:strength=1/2/3/4:cross=33:latency=20ms");
  EXPECT_EQ(d->Respond(15, Bytes{3}), EncodeReply(true, 15, Bytes{3}));
  EXPECT_EQ(d->Respond(24, {}), EncodeReply(true, 24, Bytes{33}));  // 33 reverses to itself
  EXPECT_EQ(d->latency, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace velmor::sim

// Request and reply frames: encoding, decoding, checks.
#include <gtest/gtest.h>

#include <string>

#include "converter/command.h"
#include "converter/frame.h"
#include "converter/reply.h"

namespace velmor::converter {
namespace {

// Text and B convert between byte vectors and strings, so that frames can be written and compared
// as plain text.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a reply to `cmd` whose raw bytes are exactly `frame`, so that Check, decoding and String
// all work on that text.
Reply ReplyFor(const Command& cmd, std::string_view frame) { return Reply({}, cmd).Data(B(frame)); }

TEST(CommandTest, EncodesRequestFrames) {
  struct Case {
    Command cmd;
    std::string want;
  };
  // A request frame is '$', then the address, the command ID and the body as hex pairs, then a
  // one-byte sum of those bytes, then CR. For example, 0x05+0x64 gives 0x69, and
  // 0x0a+0x1f+0x01+0xff is 297, which wraps to 41 (0x29); 0xff four times is 1020, which wraps to
  // 252 (0xfc).
  const Case cases[] = {
      {NewCommand(0x64, 0x05), "$056469\r"},                  // no body: seven characters and CR
      {NewCommand(0x0a, 0x1f, 0x01, 0xff), "$1f0a01ff29\r"},  // sum wraps past 255
      {NewCommand(0xff, 0xff, 0xff, 0xff), "$fffffffffc\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.cmd.Encode()), c.want);
    // String is the same text as the encoded frame, without the closing CR.
    EXPECT_EQ(c.cmd.String(), c.want.substr(0, c.want.size() - 1));
  }
}

TEST(CommandTest, CopiesTheBody) {
  Bytes body{1, 2};
  const Command cmd = NewCommand(1, 2, std::span<const std::uint8_t>(body));
  // Changing the caller's buffer after construction leaves the command unchanged, so the command
  // holds its own copy of the body.
  body[0] = 9;
  EXPECT_EQ(cmd.Body(), (Bytes{1, 2}));
}

TEST(CommandTest, RingCheckCommand) {
  const Command cmd = NewCheckBrokenCircleCommand();
  EXPECT_EQ(Text(cmd.Encode()), "%_cbc\r");
  EXPECT_EQ(cmd.String(), "%_cbc");
  // The ring check frame carries no hex address or ID: its accessors report 255 for both, while
  // its Fields record 0 for both and set check_broken_circle.
  EXPECT_EQ(cmd.CommandID(), 255);
  EXPECT_EQ(cmd.Addr(), 255);
  EXPECT_TRUE(cmd.IsCheckBrokenCircleCommand());
  const auto f = cmd.Fields();
  EXPECT_EQ(f.at("cmd_id"), 0);
  EXPECT_EQ(f.at("cmd_addr"), 0);
  EXPECT_EQ(f.at("check_broken_circle"), true);
}

TEST(CommandTest, FieldsCarryDurationOnlyOnceReplied) {
  Command cmd = NewCommand(0x0a, 0x1f, 0x01, 0xff);
  auto f = cmd.Fields();
  EXPECT_EQ(f.at("cmd_data"), "01ff");
  EXPECT_EQ(f.at("cmd_id"), 10);
  EXPECT_EQ(f.at("cmd_addr"), 31);
  EXPECT_FALSE(f.contains("duration"));
  // Before SetSentTime, the sent time is the zero time, shown as year one. The duration field
  // appears only once both the sent and the reply times are set.
  EXPECT_EQ(f.at("cmd_sent_at"), "0001-01-01T00:00:00Z");
  cmd.SetSentTime();
  cmd.SetReplyTime();
  f = cmd.Fields();
  ASSERT_TRUE(f.contains("duration"));
  EXPECT_GE(f.at("duration").get<std::int64_t>(), 0);
  EXPECT_FALSE(cmd.GetWORFlag());
  cmd.SetWORFlag(true);
  EXPECT_TRUE(Command(cmd).GetWORFlag());  // copies share one command
}

TEST(ReplyTest, DecodeAndCheck) {
  struct Case {
    std::string name;
    std::uint8_t cmd_id;
    std::string frame;
    std::string check_type;  // "" = Check succeeds
    std::string check_message;
    Bytes decoded;
  };
  // A reply frame is '!' on success or '?' on failure, then the command ID, the data and a sum
  // byte, with no address. For "!6415057e", 0x64+0x15+0x05 is 126 (0x7e), so a last byte of 7f
  // fails with "expected 126".
  const Case cases[] = {
      {"ok", 0x64, "!6415057e\r", "", "", {0x64, 0x15, 0x05}},
      {"upper case digits", 0x64, "!6415057E\r", "", "", {0x64, 0x15, 0x05}},
      {"bad check byte",
       0x64,
       "!6415057f\r",
       "bad CRC",
       "unexpected CRC 127, expected 126",
       {0x64, 0x15, 0x05}},
      {"failed reply",
       0x64,
       "?6415057e\r",
       "unsuccessful answer from device",
       "reply: (?6415057e)",
       {0x64, 0x15, 0x05}},
      {"other command",
       0x64,
       "!0a0a\r",
       "unexpected answer",
       "reply for command (10) not for our command (100)",
       {0x0a}},
      {"check byte only",
       0x00,
       "!00\r",
       "unexpected answer",
       "reply without command ID: (!00)",
       {}},
      {"odd digits",
       0x64,
       "!64150\r",
       "decode failed",
       "encoding/hex: odd length hex string",
       {0x64, 0x15}},
      {"non-hex digit",
       0x64,
       "!64zz05\r",
       "no reply",
       "encoding/hex: invalid byte: U+007A 'z'",
       {0x64}},
      {"empty", 0x64, "", "empty reply from device", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each command here has address 5. Since reply frames hold no address, only the ID is compared
    // (0x64 is the "(100)" in the message).
    const Reply r = ReplyFor(NewCommand(c.cmd_id, 5), c.frame);
    const auto err = r.Check();
    if (c.check_type.empty()) {
      EXPECT_FALSE(err) << err.String();
    } else {
      ASSERT_TRUE(err);
      ASSERT_NE(err.AsVelmorError(), nullptr);
      EXPECT_EQ(err.AsVelmorError()->ErrType(), c.check_type);
      EXPECT_EQ(err.String(), c.check_message);
      // Every failed check, whatever its type, carries the command's cmd_id field.
      EXPECT_EQ(err.AsVelmorError()->Fields().count("cmd_id"), 1u);
    }
    // Decoding is checked only for '!' frames. It keeps the bytes decoded before a fault: {0x64,
    // 0x15} for the odd-length "64150", and {0x64} when 'z' spoils the second pair.
    if (!c.frame.empty() && c.frame[0] == '!') {
      EXPECT_EQ(r.DecodeAsByteSlice().first, c.decoded);
    }
  }
}

// The decoder's messages are matched by the circle's error filter.
TEST(HexTest, FaultMessages) {
  // A bad byte is named by its code point as U+ and four hex digits, followed by the quoted
  // character when it is printable (0xE9 is shown in its UTF-8 form). "abz" reports its invalid
  // trailing byte rather than the odd length, and mixed-case digits decode without a message.
  const std::pair<std::string, std::string> cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"\x01"
       "0",
       "encoding/hex: invalid byte: U+0001"},
      {"\xe9"
       "0",
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"aB", ""},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(DecodeHex(text).message, message) << text;
}

// IsSuccessful is false for a '?' frame, for an empty reply, and for any reply marked with Fail.
TEST(ReplyTest, SuccessAndText) {
  const Command cmd = NewCommand(0x64, 5);
  EXPECT_TRUE(ReplyFor(cmd, "!6415057e\r").IsSuccessful());
  EXPECT_FALSE(ReplyFor(cmd, "?6415057e\r").IsSuccessful());
  EXPECT_FALSE(ReplyFor(cmd, "").IsSuccessful());
  EXPECT_FALSE(ReplyFor(cmd, "!6415057e\r").Fail(verrors::Error::Plain("x")).IsSuccessful());
  // String drops the leading space and the closing CR.
  EXPECT_EQ(ReplyFor(cmd, " !6415057e\r").String(), "!6415057e");
  const Reply failed = ReplyFor(cmd, "!6415057e\r").Fail(verrors::Error::Plain("broken"));
  ASSERT_TRUE(failed.Check());
  // Check on a failed reply reports the frame text, not the message that was given to Fail.
  EXPECT_EQ(failed.Check().String(), "reply: (!6415057e)");
}

TEST(ReplyTest, EncodesReplyFrames) {
  EXPECT_EQ(Text(Reply({}, NewCommand(0x64, 5)).Data(Bytes{0x15, 0x05}).Encode(true)),
            "!6415057e\r");
  EXPECT_EQ(Text(Reply({}, NewCommand(0x64, 5)).Data(Bytes{0x15, 0x05}).Encode(false)),
            "?6415057e\r");
  // The ring check reply encodes ID 0xff with no data, so its sum byte is also 0xff.
  EXPECT_EQ(Text(Reply({}, NewCheckBrokenCircleCommand()).Encode(true)), "!ffff\r");
}

TEST(FrameTest, MatchesPieces) {
  struct Case {
    std::string piece;
    bool match;
    std::string frame;
  };
  // MatchFrame skips junk before a start character ('!', '?', '$' or '%') and needs a CR at the
  // end. "!6" has too few digits, and a space inside, the start '#' or no start character at all
  // each reject the piece.
  const Case cases[] = {
      {"!6415057e\r", true, "!6415057e\r"},
      {"\x01\x02garbage!0a0a\r", true, "!0a0a\r"},
      {"$056469\r", true, "$056469\r"},
      {"%_cbc\r", true, "%_cbc\r"},
      {"?64\r", true, "?64\r"},
      {"!6\r", false, ""},
      {"!64 15\r", false, ""},
      {"#6415\r", false, ""},
      {"6415\r", false, ""},
      {"!6415", false, ""},
      {"\r", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    const auto m = MatchFrame(c.piece);
    ASSERT_EQ(m.has_value(), c.match);
    if (m) {
      EXPECT_EQ(m->frame, c.frame);
    }
  }
}

}  // namespace
}  // namespace velmor::converter

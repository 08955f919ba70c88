/*
 * Checks the ring protocol's text framing. ParsePiece sorts one CR-terminated piece into request,
 * bad request, ring check, reply or garbage and splits out address, command and body. EncodeReply
 * and EncodeRequest build frames, and LineSplitter cuts a byte stream into pieces.
 */
#include "velmorsim/frame.h"

#include <gtest/gtest.h>

namespace velmor::sim {
namespace {

TEST(Frame, ParsePieceKinds) {
  struct Case {
    std::string text;
    PieceKind kind;
    std::string frame;
  };
  // A bad request keeps its frame text so it can still be passed on, while garbage keeps none.
  const Case cases[] = {
      {"$056469\r", PieceKind::kRequest, "$056469\r"},
      {"$1f0a01ff29\r", PieceKind::kRequest, "$1f0a01ff29\r"},
      {"$1F0A01FF29\r", PieceKind::kRequest, "$1F0A01FF29\r"},   // either case
      {"\x7fnoise$056469\r", PieceKind::kRequest, "$056469\r"},  // noise before the start
      {"$05646a\r", PieceKind::kBadRequest, "$05646a\r"},        // wrong check byte
      {"$0564\r", PieceKind::kBadRequest, "$0564\r"},            // too short
      {"$05g469\r", PieceKind::kBadRequest, "$05g469\r"},        // not hex
      {"%_cbc\r", PieceKind::kRingCheck, "%_cbc\r"},
      {"!6415057e\r", PieceKind::kReply, "!6415057e\r"},
      {"hello\r", PieceKind::kGarbage, ""},
  };
  for (const auto& c : cases) {
    const Piece p = ParsePiece(c.text);
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.frame, c.frame) << c.text;
  }
  const Piece p = ParsePiece("$1f0a01ff29\r");
  EXPECT_EQ(p.addr, 0x1f);
  EXPECT_EQ(p.cmd, 0x0a);
  EXPECT_EQ(p.body, (Bytes{0x01, 0xff}));
}

TEST(Frame, Encode) {
  const Bytes body{0x15, 0x05};
  EXPECT_EQ(EncodeReply(true, 0x64, body), "!6415057e\r");
  // A failure reply starts with '?' and carries no body.
  EXPECT_EQ(EncodeReply(false, 0x64), "?6464\r");
  EXPECT_EQ(EncodeRequest(0x1f, 0x0a, Bytes{0x01, 0xff}), "$1f0a01ff29\r");
  EXPECT_EQ(EncodeRequest(0x05, 0x64), "$056469\r");
}

TEST(Frame, SplitterJoinsAndSplits) {
  LineSplitter s;
  EXPECT_TRUE(s.Feed("$0564").empty());
  // A piece is emitted only once its CR arrives; the trailing $07 stays pending for the next Feed.
  EXPECT_EQ(s.Feed("69\r%_cbc\r$07"), (std::vector<std::string>{"$056469\r", "%_cbc\r"}));
  // A runaway line without CR is dropped rather than kept for ever.
  s.Feed(std::string(LineSplitter::kMaxPending + 10, 'x'));
  const auto pieces = s.Feed("$056469\r");
  ASSERT_EQ(pieces.size(), 1u);
  // The short piece shows that the runaway x's were discarded rather than glued to the next frame.
  EXPECT_LT(pieces[0].size(), 64u);
  EXPECT_EQ(ParsePiece(pieces[0]).kind, PieceKind::kRequest);
}

}  // namespace
}  // namespace velmor::sim

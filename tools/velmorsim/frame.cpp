/*
 * Cuts incoming text into CR-terminated pieces (LineSplitter::Feed), classifies each one
 * (ParsePiece) and builds request and reply frames. The encoders and the parser use the same
 * modulo-256 check byte from Sum.
 */
#include "velmorsim/frame.h"

#include "util/hex.h"

namespace velmor::sim {
namespace {

// Wraps modulo 256: 0x80 + 0x90 = 0x110, which returns 0x10.
std::uint8_t Sum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum);
}

}  // namespace

Piece ParsePiece(std::string_view piece) {
  Piece out;
  const auto start = piece.find_first_of("$%!?");
  if (start == std::string_view::npos) return out;
  out.frame = std::string(piece.substr(start));
  switch (piece[start]) {
    case '%':
      out.kind = PieceKind::kRingCheck;
      return out;
    case '!':
    case '?':
      out.kind = PieceKind::kReply;
      return out;
    default:
      break;
  }
  // Only a "$" piece gets here, and it stays kBadRequest until every check below passes.
  out.kind = PieceKind::kBadRequest;
  std::string_view digits(out.frame);
  digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == '\r' || digits.back() == '\n'))
    digits.remove_suffix(1);
  auto bytes = util::HexDecode(digits);
  // Address, command and check byte need three bytes; the body may be empty.
  if (!bytes || bytes->size() < 3) return out;
  const std::uint8_t check = bytes->back();
  bytes->pop_back();
  if (Sum(*bytes) != check) return out;
  out.kind = PieceKind::kRequest;
  out.addr = (*bytes)[0];
  out.cmd = (*bytes)[1];
  out.body.assign(bytes->begin() + 2, bytes->end());
  return out;
}

std::string EncodeRequest(std::uint8_t addr, std::uint8_t cmd, std::span<const std::uint8_t> body) {
  Bytes all{addr, cmd};
  all.insert(all.end(), body.begin(), body.end());
  all.push_back(Sum(all));
  return "$" + util::HexEncode(all) + "\r";
}

std::string EncodeReply(bool ok, std::uint8_t cmd, std::span<const std::uint8_t> body) {
  Bytes all{cmd};
  all.insert(all.end(), body.begin(), body.end());
  all.push_back(Sum(all));
  return std::string(ok ? "!" : "?") + util::HexEncode(all) + "\r";
}

std::vector<std::string> LineSplitter::Feed(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (char c : bytes) {
    pending_.push_back(c);
    if (c == '\r') {
      pieces.push_back(std::move(pending_));
      // A moved-from string is in an unspecified state, so it is cleared before reuse.
      pending_.clear();
    } else if (pending_.size() > kMaxPending) {
      pending_.clear();
    }
  }
  return pieces;
}

}  // namespace velmor::sim

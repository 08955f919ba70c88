#pragma once
// The device side of the ASCII frame protocol: what a detector on the line
// makes of the text it receives, and the reply frames it sends back.
//
// Request: "$" address command body check CR, numbers as two hex digits, the
// check byte being the sum of address, command and body modulo 256.
// Reply: "!" (or "?" on failure) command body check CR, the check byte being
// the sum of command and body modulo 256. The ring check frame "%_cbc" CR is
// passed along untouched.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::sim {

using Bytes = std::vector<std::uint8_t>;

enum class PieceKind {
  kRequest,     // a well-formed request with a correct check byte
  kBadRequest,  // starts with "$" but is not hex or fails its check byte
  kRingCheck,   // starts with "%": passed round, never answered
  kReply,       // "!" or "?": another device's answer
  kGarbage,     // no start character at all
};

struct Piece {
  PieceKind kind = PieceKind::kGarbage;
  // From the start character up to and including the CR; empty for garbage.
  std::string frame;
  // Set for kRequest only.
  std::uint8_t addr = 0;
  std::uint8_t cmd = 0;
  Bytes body;
};

// Classifies one CR-terminated piece. Bytes before the first start character
// are line noise and are skipped, as a receiver on a real line would.
Piece ParsePiece(std::string_view piece);

std::string EncodeRequest(std::uint8_t addr, std::uint8_t cmd,
                          std::span<const std::uint8_t> body = {});
std::string EncodeReply(bool ok, std::uint8_t cmd, std::span<const std::uint8_t> body = {});

// Cuts a byte stream into CR-terminated pieces. Text that never meets a CR
// is dropped once it passes kMaxPending bytes, so a noisy peer cannot grow it.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxPending = 4096;
  std::vector<std::string> Feed(std::string_view bytes);
  void Reset() { pending_.clear(); }

 private:
  std::string pending_;
};

}  // namespace velmor::sim

// Link frames: the byte stream of a port, split at CR the way a read worker
// splits it, each piece matched as a frame and decoded as a reply to a
// command. Input: command ID, address, then the stream.
#include "converter/frame.h"
#include "converter/reply.h"
#include "fuzz.h"

using namespace velmor;

namespace {

converter::Bytes AsBytes(std::string_view text) { return {text.begin(), text.end()}; }

void Piece(const converter::Command& cmd, std::string_view piece) {
  const auto match = converter::MatchFrame(piece);
  if (!match) return;
  fuzz::Require(match->frame.size() >= 4 && match->frame.back() == '\r' && match->cmd.size() == 2);
  converter::Reply reply({}, cmd);
  reply.Data(AsBytes(match->frame));
  (void)reply.Check();
  (void)reply.String();
  auto [bytes, err] = reply.DecodeAsByteSlice();
  if (err || bytes.empty()) return;
  // What decodes must encode to a frame that decodes to the same bytes.
  const auto body = std::span(bytes).subspan(1);
  const auto again = converter::EncodeReply(match->kind == '!', bytes[0], body);
  converter::Reply echo({}, cmd);
  echo.Data(again);
  auto [same, echo_err] = echo.DecodeAsByteSlice();
  fuzz::Require(!echo_err && same == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  fuzz::Input in(data, size);
  const std::uint8_t cmd_id = in.Byte();
  const auto cmd = converter::NewCommand(cmd_id, in.Byte());
  const std::string_view stream = in.Rest();
  std::size_t from = 0;
  for (auto cr = stream.find('\r'); cr != std::string_view::npos; cr = stream.find('\r', from)) {
    Piece(cmd, stream.substr(from, cr + 1 - from));
    from = cr + 1;
  }
  (void)converter::DecodeHex(stream);
  // A request frame of the stream's bytes is matched whole.
  const auto request = converter::EncodeRequest(cmd_id, cmd.Addr(), AsBytes(stream));
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  const auto match = converter::MatchFrame(text);
  fuzz::Require(match && match->kind == '$' && match->start == 0);
  return 0;
}

/*
 * Reply's readers and checks over the frame bytes it holds. Check tests, in order, for empty data,
 * a failure or non-"!" start, a failed decode, and finally a command-ID mismatch.
 * DecodeAsByteSlice drops the start character, hex-decodes the rest, splits off the last byte and
 * compares it with the sum of the others. Every error carries the session's fields overlaid with
 * the command's.
 */
#include "converter/reply.h"

#include "converter/circle.h"

namespace velmor::converter {

namespace {
// The view borrows the vector's storage and is valid only while `b` is alive and unchanged.
std::string_view AsText(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
}  // namespace

std::string Reply::String() const { return std::string(TrimSpace(AsText(data_))); }

bool Reply::IsSuccessful() const { return !err_ && !data_.empty() && data_[0] == '!'; }

// Session fields come first, and the command's fields replace any with the same key. Once the
// session is gone, only the command's fields remain.
verrors::Fields Reply::SourceFields() const {
  verrors::Fields f;
  if (auto cnv = cnv_.lock()) f = cnv->Fields();
  for (auto& [k, v] : cmd_.Fields()) f[k] = std::move(v);
  return f;
}

verrors::Error Reply::Check() const {
  if (data_.empty()) {
    return verrors::VelmorError::New(SourceFields()).Type(verrors::kEmptyReply);
  }
  // A stored error fails the reply even when the frame itself starts with "!".
  if (err_ || data_[0] != '!') {
    return verrors::VelmorError::New(SourceFields())
        .Type(verrors::kUnsuccessfulAnswer)
        .Messagef("reply: (%s)", String());
  }
  auto [decoded, err] = DecodeAsByteSlice();
  if (err) return err;
  if (decoded.empty()) {
    return verrors::VelmorError::New(SourceFields())
        .Type(verrors::kUnexpectedAnswer)
        .Messagef("reply without command ID: (%s)", String());
  }
  if (decoded[0] != cmd_.CommandID()) {
    return verrors::VelmorError::New(SourceFields())
        .Type(verrors::kUnexpectedAnswer)
        .Messagef("reply for command (%d) not for our command (%d)", decoded[0], cmd_.CommandID());
  }
  return {};
}

std::pair<Bytes, verrors::Error> Reply::DecodeAsByteSlice() const {
  std::string_view text = AsText(data_);
  // Whatever the first character is, it is removed. Empty data decodes to no bytes and ends in "no
  // check byte".
  if (!text.empty()) text.remove_prefix(1);
  auto hex = DecodeHex(TrimSpace(text));
  switch (hex.fault) {
    case HexResult::Fault::kInvalidByte:
      return {
          std::move(hex.bytes),
          verrors::VelmorError::New(SourceFields()).Type(verrors::kNoReply).Message(hex.message)};
    case HexResult::Fault::kOddLength:
      return {std::move(hex.bytes), verrors::VelmorError::New(SourceFields())
                                        .Type(verrors::kDecodeFailed)
                                        .Message(hex.message)};
    case HexResult::Fault::kNone:
      break;
  }
  Bytes& bytes = hex.bytes;
  if (bytes.empty()) {
    return {Bytes{}, verrors::VelmorError::New(SourceFields())
                         .Type(verrors::kDecodeFailed)
                         .Message("no check byte in reply")};
  }
  // For example, "!0a010b\r" decodes to 0a 01 0b. The check byte 0b equals 0a + 01, so the result
  // is 0a 01.
  const std::uint8_t received = bytes.back();
  bytes.pop_back();
  const std::uint8_t computed = CheckSum(bytes);
  if (received != computed) {
    return {std::move(bytes), verrors::VelmorError::New(SourceFields())
                                  .Type(verrors::kBadCRC)
                                  .Messagef("unexpected CRC %d, expected %d", received, computed)};
  }
  return {std::move(bytes), {}};
}

// The stored bytes go in as the body exactly as held, without decoding.
Bytes Reply::Encode(bool success) const { return EncodeReply(success, cmd_.CommandID(), data_); }

}  // namespace velmor::converter

#include "processors/api/cp1251.h"

#include <cerrno>
#include <cstring>

namespace velmor::processors::api {
namespace {

// The length of the UTF-8 sequence that starts with `lead`, 1 for a byte
// that cannot start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

}  // namespace

verrors::Result<CP1251Encoder> CP1251Encoder::Open() {
  const iconv_t cd = ::iconv_open("WINDOWS-1251", "UTF-8");
  if (cd == kNone)
    return std::unexpected(verrors::Error::Errorf("iconv: %s", std::strerror(errno)));
  return CP1251Encoder(cd);
}

CP1251Encoder::~CP1251Encoder() {
  if (cd_ != kNone) ::iconv_close(cd_);
}

void CP1251Encoder::Append(std::string_view utf8, std::string& out) {
  // A Windows-1251 character is never longer than its UTF-8 form.
  const std::size_t start = out.size();
  out.resize(start + utf8.size());
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data() + start;
  std::size_t dst_left = utf8.size();
  while (in_left > 0) {
    if (::iconv(cd_, &in, &in_left, &dst, &dst_left) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // Unrepresentable, invalid or cut off: one "?" for the sequence.
    const std::size_t skip = std::min(SequenceLength(static_cast<unsigned char>(*in)), in_left);
    std::size_t valid = 1;
    while (valid < skip && (static_cast<unsigned char>(in[valid]) & 0xc0) == 0x80) ++valid;
    in += valid;
    in_left -= valid;
    *dst++ = '?';
    --dst_left;
  }
  ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  out.resize(out.size() - dst_left);
}

}  // namespace velmor::processors::api

#pragma once
// Archive bytes no well-behaved builder writes, for the tests of what reads them.
#include <cstdint>
#include <string>

namespace velmor::testing {

// Sets the recorded uncompressed size of every entry named `name` (local
// header and central directory) to `size`: an entry that inflates to more
// than its archive says.
inline void Understate(std::string& bytes, const std::string& name, std::uint32_t size) {
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  for (std::size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, name.size(), name) == 0) {
      put32(at + 22);
    } else if (bytes.compare(at, 4, std::string("PK\x01\x02", 4)) == 0 &&
               bytes.compare(at + 46, name.size(), name) == 0) {
      put32(at + 24);
    }
  }
}

}  // namespace velmor::testing

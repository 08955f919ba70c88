#pragma once
// Frames and sockets the simulator's own tests share.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "velmorsim/frame.h"

namespace velmor::sim::testing {

// The ring check frame, and a device's identification request and answer.
inline const std::string kCheck = "%_cbc\r";
inline std::string Id(std::uint8_t addr) { return EncodeRequest(addr, 100); }
inline std::string IdReply(std::uint8_t type, std::uint8_t addr) {
  return EncodeReply(true, 100, Bytes{type, addr});
}

// A socket that closes itself.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  operator int() const { return fd; }
};

}  // namespace velmor::sim::testing

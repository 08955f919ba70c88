#pragma once
// Runs the velmorsim program for a test and talks to it over loopback.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace velmor::sim::testing {

// The program, started with the given arguments; the constructor waits for
// its ready line. Stopped (SIGTERM, then SIGKILL) by pid at destruction. It
// is also killed when the thread that started it ends (the parent-death
// signal follows that thread), so start it on a thread that outlives it.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return !ready_line_.empty(); }
  pid_t pid() const { return pid_; }
  const std::string& ready_line() const { return ready_line_; }
  // The address of port n of a ring (by index), "127.0.0.1:40123", or a
  // serial port's link, from the ready line.
  std::string PortAddr(int n) const { return PortAddr(0, n); }
  std::string PortAddr(std::size_t ring, int n) const;
  std::string ControlAddr() const;
  // The ready line as JSON; null before it came.
  const util::Json& ready_json() const { return ready_json_; }
  // Sends SIGTERM and waits; the exit status, or -1 if it had to be killed.
  int Stop();
  util::Json Control(const util::Json& request);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string ready_line_;
  util::Json ready_json_;
};

std::string BinaryPath();

// A connected TCP socket, or -1.
int TcpConnect(const std::string& addr);
void WriteAll(int fd, std::string_view bytes);
// Reads until `frames` CRs have arrived or `timeout` passed; what arrived.
std::string ReadFrames(int fd, int frames,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velmor::sim::testing

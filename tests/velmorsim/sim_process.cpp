/*
 * Starts the velmorsim binary as a child with its stdout on a pipe, waits for the first line, and
 * keeps it only if it is a JSON object with "velmorsim" set to "ready". PortAddr and ControlAddr
 * read their answers from that saved ready line, so they return "" until the process has become
 * ready. Control opens a fresh TCP connection for each request, sends one JSON line and reads one
 * line back. TcpConnect, WriteAll and ReadFrames are the loopback helpers the tests use;
 * ReadFrames counts each CR as the end of a frame. The destructor calls Stop and then closes the
 * pipe.
 */
#include "sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace velmor::sim::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 so poll never receives a negative timeout, which would make it wait forever; past
// the deadline poll just checks once. Truncation rounds down, so 1.9 ms left becomes 1.
int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// VELMORSIM_BINARY comes from the build as a macro holding the program's path.
std::string BinaryPath() { return VELMORSIM_BINARY; }

SimProcess::SimProcess(const std::vector<std::string>& args) {
  int fds[2];
  // If the pipe cannot be made, pid_ stays -1 and ready() is false. Both ends are close-on-exec;
  // dup2 in the child gives fd 1 a copy without that flag, so stdout alone survives execv.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv_s{BinaryPath()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_s, which stays in scope through fork and execv.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before fork so the child can tell whether this process died before prctl armed the death
  // signal.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies (a crash, a time-out) takes the simulator with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Once the parent has gone, getppid returns another pid; the child exits instead of running
    // without an owner.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Stored even when fork failed, so the destructor still closes the read end.
  out_fd_ = fds[0];
  if (pid_ < 0) return;
  // The ready line, within a generous bound that only catches a hang.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string out;
  // Reads until the first newline. Bytes after it in the same read are dropped. A poll time-out or
  // EOF returns with ready_line_ empty.
  while (out.find('\n') == std::string::npos) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return;
    char buf[256];
    const auto n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = out.substr(0, out.find('\n'));
  // Parsed with exceptions off, so a line that is not JSON gives a non-object and counts as not
  // ready.
  auto json = util::Json::parse(line, nullptr, false);
  if (json.is_object() && json.value("velmorsim", "") == "ready") {
    ready_line_ = line;
    ready_json_ = std::move(json);
  }
}

SimProcess::~SimProcess() {
  Stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

int SimProcess::Stop() {
  // After one Stop, pid_ is -1, so the destructor's second call neither signals nor waits.
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Polls every 10 ms for up to 20 s, then falls back to SIGKILL and a blocking wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    ::usleep(10'000);
  }
  pid_ = -1;
  // The exit code; -1 when the child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SimProcess::PortAddr(std::size_t ring, int n) const {
  if (!ready()) return "";
  const auto& rings = ready_json_["rings"];
  // The ring index and n are checked against the ready line's arrays; anything out of range gives
  // "".
  if (ring >= rings.size() || n < 0 || static_cast<std::size_t>(n) >= rings[ring]["ports"].size())
    return "";
  return rings[ring]["ports"][static_cast<std::size_t>(n)]["addr"].get<std::string>();
}

std::string SimProcess::ControlAddr() const {
  return ready() ? ready_json_.value("control", "") : "";
}

// An empty Json comes back if there is no control address, the connect fails, or nothing arrives
// within 10 s. Only the text up to the first newline is parsed.
util::Json SimProcess::Control(const util::Json& request) {
  const int fd = TcpConnect(ControlAddr());
  if (fd < 0) return {};
  WriteAll(fd, request.dump() + "\n");
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return line.empty() ? util::Json() : util::Json::parse(line.substr(0, line.find('\n')));
}

int TcpConnect(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process; the loop then stops without reporting.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns everything read, which may run past the requested frames if one read brings more. With a
// timeout of 0 it takes only what has already arrived, e.g. frames=2 with just "A\r" waiting
// returns "A\r".
std::string ReadFrames(int fd, int frames, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = Clock::now() + timeout;
  auto count = [&] { return static_cast<int>(std::count(out.begin(), out.end(), '\r')); };
  while (count() < frames) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
    char buf[256];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velmor::sim::testing

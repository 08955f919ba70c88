// Throughput of link sessions against the simulator on loopback TCP with zero
// device latency.
//
// 1. One session sending identification commands back to back: commands per
//    second, and that as a fraction of the ceiling the 10 ms pause after each
//    command sets (100 per second).
// 2. Many sessions at once (200 by default), each against its own simulator,
//    each sending back to back: total commands per second as a fraction of
//    sessions x the single-session figure, and the CPU seconds this process
//    (the service side) spent per 1000 commands.
//
// With --peer inproc the converters are one in-process thread (epoll) instead
// of one simulator process per session, so that the figures show the service
// side alone when the machine has few cores.
//
// Usage: link_bench [--seconds N] [--sessions N] [--peer sim|inproc]
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "converter/frame.h"
#include "converter/transports.h"
#include "velmorsim/sim_process.h"

using namespace velmor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double CPUSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Converters on one thread: every accepted connection answers identification
// requests of any address as a generic device (type 21) would.
class InProcessConverters {
 public:
  InProcessConverters() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    Watch(listen_fd_);
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~InProcessConverters() {
    thread_.request_stop();
    thread_.join();
    for (auto& [fd, buf] : buffers_) ::close(fd);
    ::close(listen_fd_);
    ::close(epoll_fd_);
  }
  const std::string& Addr() const { return addr_; }

 private:
  void Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Loop(std::stop_token st) {
    epoll_event events[64];
    while (!st.stop_requested()) {
      const int n = ::epoll_wait(epoll_fd_, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            buffers_[c];
            Watch(c);
          }
          continue;
        }
        char tmp[256];
        const ssize_t got = ::read(fd, tmp, sizeof tmp);
        if (got <= 0) {
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          buffers_.erase(fd);
          continue;
        }
        std::string& buf = buffers_[fd];
        buf.append(tmp, static_cast<std::size_t>(got));
        for (auto cr = buf.find('\r'); cr != std::string::npos; cr = buf.find('\r')) {
          const std::string frame = buf.substr(0, cr);
          buf.erase(0, cr + 1);
          if (frame.size() < 5 || frame[0] != '$') continue;
          const auto addr = static_cast<std::uint8_t>(std::stoi(frame.substr(1, 2), nullptr, 16));
          const std::uint8_t body[] = {21, addr};
          const auto reply = converter::EncodeReply(true, 100, body);
          [[maybe_unused]] auto w = ::write(fd, reply.data(), reply.size());
        }
      }
    }
  }
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  std::string addr_;
  std::map<int, std::string> buffers_;  // only the loop thread touches it
  std::jthread thread_;
};

struct Rig {
  std::unique_ptr<sim::testing::SimProcess> sim;
  std::shared_ptr<converter::Circle> circle;
};

// Starts a converter (a simulator process, or the in-process one when given)
// and a connected session to it.
bool Start(Rig& rig, const InProcessConverters* inproc) {
  std::string addr;
  if (inproc) {
    addr = inproc->Addr();
  } else {
    rig.sim = std::make_unique<sim::testing::SimProcess>(
        std::vector<std::string>{"--tcp-server", "127.0.0.1:0", "--device", "5:generic"});
    if (!rig.sim->ready()) return false;
    addr = rig.sim->PortAddr(0);
  }
  rig.circle = converter::NewTCPServerCircle({addr, 1s, converter::PortType::kTRX, {}}, {});
  return !rig.circle->Connect();
}

struct Counts {
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
  std::atomic<long> reply_ns{0};  // sum of reply times (sent to reply delivered)
  std::atomic<long> gap_ns{0};    // sum of pauses (a reply to the next write)
  std::atomic<long> gaps{0};
  std::atomic<long> replies{0};
};

void SendLoop(converter::Circle& circle, const std::atomic<bool>& stop, Counts& counts) {
  util::Time last_reply;
  long n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto cmd = converter::NewCommand(100, 5);
    const auto r = circle.Send(cmd);
    if (!r.Error() && !r.Check()) {
      counts.ok.fetch_add(1, std::memory_order_relaxed);
      // Reading the stamps looks up the local zone under a process-wide lock:
      // sample every 16th command so the measurement stays out of the way.
      if (++n % 16 == 0) {
        counts.reply_ns.fetch_add((cmd.GetReplyTime().Point() - cmd.GetSentTime().Point()).count(),
                                  std::memory_order_relaxed);
        counts.replies.fetch_add(1, std::memory_order_relaxed);
        if (!last_reply.IsZero()) {
          counts.gap_ns.fetch_add((cmd.GetSentTime().Point() - last_reply.Point()).count(),
                                  std::memory_order_relaxed);
          counts.gaps.fetch_add(1, std::memory_order_relaxed);
        }
      }
      last_reply = n % 16 == 15 ? cmd.GetReplyTime() : util::Time();
    } else {
      counts.failed.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void DrainErrors(converter::Circle& circle, std::atomic<long>& reported) {
  auto errors = circle.Errors();
  while (auto e = errors->Receive()) reported.fetch_add(1);
}

struct Run {
  double seconds = 0;
  long ok = 0;
  long failed = 0;
  long reported = 0;
  double cpu = 0;
  double reply_ms = 0;  // mean time from write to reply
  double gap_ms = 0;    // mean time from a reply to the next write
};

// Runs `rigs` for `seconds` after a one-second warm-up.
Run Measure(std::vector<Rig>& rigs, int seconds) {
  std::atomic<bool> stop{false};
  Counts counts;
  std::atomic<long> reported{0};
  std::vector<std::jthread> workers;
  for (auto& rig : rigs) {
    workers.emplace_back([&, c = rig.circle] { SendLoop(*c, stop, counts); });
    workers.emplace_back([&, c = rig.circle] { DrainErrors(*c, reported); });
  }
  std::this_thread::sleep_for(1s);
  const long ok0 = counts.ok, failed0 = counts.failed, rep0 = reported, ns0 = counts.reply_ns, replies0 = counts.replies, gap0 = counts.gap_ns, gaps0 = counts.gaps;
  const double cpu0 = CPUSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Run run;
  run.ok = counts.ok - ok0;
  run.failed = counts.failed - failed0;
  run.reported = reported - rep0;
  run.cpu = CPUSeconds() - cpu0;
  const long replies = counts.replies - replies0;
  run.reply_ms = replies ? (counts.reply_ns - ns0) / 1e6 / replies : 0;
  const long gaps = counts.gaps - gaps0;
  run.gap_ms = gaps ? (counts.gap_ns - gap0) / 1e6 / gaps : 0;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& rig : rigs) rig.circle->Close();  // ends the error drains too
  workers.clear();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, sessions = 200;
  bool use_sim = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sessions")) sessions = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--peer")) use_sim = std::strcmp(argv[i + 1], "inproc") != 0;
  }
  constexpr double kCeiling = 100.0;  // one command per 10 ms pause
  std::unique_ptr<InProcessConverters> inproc;
  if (!use_sim) inproc = std::make_unique<InProcessConverters>();
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("converters: %s; load average before the run %.2f\n",
              use_sim ? "one velmorsim process per session" : "in-process (one thread)", load[0]);

  std::vector<Rig> one(1);
  if (!Start(one[0], inproc.get())) {
    std::fprintf(stderr, "could not start the simulator or connect\n");
    return 1;
  }
  const Run single = Measure(one, seconds);
  const double single_rate = single.ok / single.seconds;
  std::printf("single session: %ld commands in %.1f s = %.1f/s; fraction of the 100/s ceiling %.3f (goal >= 0.95); "
              "failed %ld, errors reported %ld; mean reply time %.3f ms, mean pause to the next write %.3f ms; CPU %.3f s per 1000 commands\n",
              single.ok, single.seconds, single_rate, single_rate / kCeiling, single.failed, single.reported,
              single.reply_ms, single.gap_ms,
              single.ok ? single.cpu * 1000 / single.ok : 0.0);
  one.clear();

  const double children0 = CPUSeconds(RUSAGE_CHILDREN);
  std::vector<Rig> many(sessions);
  for (int i = 0; i < sessions; ++i) {
    if (!Start(many[i], inproc.get())) {
      std::fprintf(stderr, "could not start simulator %d\n", i);
      return 1;
    }
  }
  const Run all = Measure(many, seconds);
  const double total_rate = all.ok / all.seconds;
  std::printf("%d sessions: %ld commands in %.1f s = %.1f/s; fraction of %d x single %.3f (goal >= 0.9); "
              "failed %ld, errors reported %ld; mean reply time %.3f ms, mean pause %.3f ms; service CPU %.3f s per 1000 commands\n",
              sessions, all.ok, all.seconds, total_rate, sessions, total_rate / (sessions * single_rate), all.failed,
              all.reported, all.reply_ms, all.gap_ms, all.ok ? all.cpu * 1000 / all.ok : 0.0);
  many.clear();  // stops and reaps the simulators
  if (use_sim) {
    std::printf("simulators' CPU over the whole %d-session phase (start-up included): %.1f s\n", sessions,
                CPUSeconds(RUSAGE_CHILDREN) - children0);
  }
  ::getloadavg(load, 3);
  std::printf("load average after the run %.2f\n", load[0]);
  return 0;
}

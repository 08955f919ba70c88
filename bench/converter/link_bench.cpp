// Throughput and service CPU of link sessions against the simulator on
// loopback TCP with zero device latency. Three phases:
//
// 1. One session sending identification commands back to back, replies not
//    paced: commands per second as a fraction of the ceiling the 10 ms pause
//    after each command sets (100 per second), and the service's CPU per
//    command.
// 2. The same at a real line's pace (the simulator sends its replies at
//    --baud, 19,200 by default): the single-session figure for phase 3.
// 3. Many sessions at once (200 by default), each against its own simulator
//    at that pace: total commands per second as a fraction of sessions x the
//    phase 2 figure, and the service's CPU per command.
//
// "Service CPU" is this process: the sessions and the threads that call Send,
// without the simulators (or the in-process converter thread).
//
// With --peer inproc the converters are one in-process thread (epoll) instead
// of one simulator process per session, so that the figures show the service
// side alone when the machine has few cores.
//
// Usage: link_bench [--seconds N] [--sessions N] [--baud N] [--peer sim|inproc]
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <optional>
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

double ThreadCPUSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Converters on one thread: every accepted connection answers identification
// requests of any address as a generic device (type 21) would, each reply
// leaving once the line (one per connection) has sent it at `baud` (0: at once).
class InProcessConverters {
 public:
  explicit InProcessConverters(int baud) {
    if (baud > 0)
      byte_time_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(11)) / baud;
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
    std::latch running(1);
    thread_ = std::jthread([this, &running](std::stop_token st) {
      ::pthread_getcpuclockid(::pthread_self(), &cpu_clock_);
      running.count_down();
      Loop(st);
    });
    running.wait();
  }
  ~InProcessConverters() {
    thread_.request_stop();
    thread_.join();
    for (auto& [fd, line] : lines_) ::close(fd);
    ::close(listen_fd_);
    ::close(epoll_fd_);
  }
  const std::string& Addr() const { return addr_; }
  double CPUSeconds() const { return ThreadCPUSeconds(cpu_clock_); }

 private:
  struct Line {
    std::string in;
    Clock::time_point free_at{};
  };
  void Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Loop(std::stop_token st) {
    epoll_event events[64];
    while (!st.stop_requested()) {
      int wait_ms = 100;
      if (!due_.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long>(left.count(), 0, 100));
      }
      const int n = ::epoll_wait(epoll_fd_, events, 64, wait_ms);
      for (int i = 0; i < n; ++i) Handle(events[i].data.fd);
      for (auto now = Clock::now(); !due_.empty() && due_.begin()->first <= now;) {
        auto& [fd, reply] = due_.begin()->second;
        if (lines_.contains(fd)) {
          [[maybe_unused]] auto w = ::write(fd, reply.data(), reply.size());
        }
        due_.erase(due_.begin());
      }
    }
  }
  void Handle(int fd) {
    if (fd == listen_fd_) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        lines_[c];
        Watch(c);
      }
      return;
    }
    char tmp[256];
    const ssize_t got = ::read(fd, tmp, sizeof tmp);
    if (got <= 0) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      lines_.erase(fd);
      return;
    }
    Line& line = lines_[fd];
    line.in.append(tmp, static_cast<std::size_t>(got));
    for (auto cr = line.in.find('\r'); cr != std::string::npos; cr = line.in.find('\r')) {
      const std::string frame = line.in.substr(0, cr);
      line.in.erase(0, cr + 1);
      if (frame.size() < 5 || frame[0] != '$') continue;
      const auto addr = static_cast<std::uint8_t>(std::stoi(frame.substr(1, 2), nullptr, 16));
      const std::uint8_t body[] = {21, addr};
      const auto reply = converter::EncodeReply(true, 100, body);
      if (byte_time_ == Clock::duration::zero()) {
        [[maybe_unused]] auto w = ::write(fd, reply.data(), reply.size());
        continue;
      }
      line.free_at = std::max(line.free_at, Clock::now()) + byte_time_ * reply.size();
      due_.emplace(line.free_at, std::pair(fd, std::string(reply.begin(), reply.end())));
    }
  }
  Clock::duration byte_time_{};
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  std::string addr_;
  clockid_t cpu_clock_{};
  // Only the loop thread touches these.
  std::map<int, Line> lines_;
  std::multimap<Clock::time_point, std::pair<int, std::string>> due_;
  std::jthread thread_;
};

struct Rig {
  std::unique_ptr<sim::testing::SimProcess> sim;
  std::shared_ptr<converter::Circle> circle;
};

// Starts a converter (a simulator process, or the in-process one when given)
// and a connected session to it.
bool Start(Rig& rig, const InProcessConverters* inproc, int baud) {
  std::string addr;
  if (inproc) {
    addr = inproc->Addr();
  } else {
    std::vector<std::string> args{"--tcp-server", "127.0.0.1:0", "--device", "5:generic"};
    if (baud > 0) args.insert(args.end(), {"--baud", std::to_string(baud)});
    rig.sim = std::make_unique<sim::testing::SimProcess>(args);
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
  double cpu = 0;              // service CPU seconds
  double reply_ms = 0;         // mean time from write to reply
  double gap_ms = 0;           // mean time from a reply to the next write
  converter::LinkStats stats;  // summed over the sessions, whole run
  double Rate() const { return seconds > 0 ? ok / seconds : 0; }
  double MicrosPerCommand() const { return ok ? cpu * 1e6 / ok : 0; }
};

// Runs `rigs` for `seconds` after a one-second warm-up.
Run Measure(std::vector<Rig>& rigs, int seconds, const InProcessConverters* inproc) {
  std::atomic<bool> stop{false};
  Counts counts;
  std::atomic<long> reported{0};
  std::vector<std::jthread> workers;
  for (auto& rig : rigs) {
    workers.emplace_back([&, c = rig.circle] { SendLoop(*c, stop, counts); });
    workers.emplace_back([&, c = rig.circle] { DrainErrors(*c, reported); });
  }
  std::this_thread::sleep_for(1s);
  const long ok0 = counts.ok, failed0 = counts.failed, rep0 = reported, ns0 = counts.reply_ns,
             replies0 = counts.replies, gap0 = counts.gap_ns, gaps0 = counts.gaps;
  const double cpu0 = CPUSeconds() - (inproc ? inproc->CPUSeconds() : 0);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Run run;
  run.ok = counts.ok - ok0;
  run.failed = counts.failed - failed0;
  run.reported = reported - rep0;
  run.cpu = CPUSeconds() - (inproc ? inproc->CPUSeconds() : 0) - cpu0;
  const long replies = counts.replies - replies0;
  run.reply_ms = replies ? (counts.reply_ns - ns0) / 1e6 / replies : 0;
  const long gaps = counts.gaps - gaps0;
  run.gap_ms = gaps ? (counts.gap_ns - gap0) / 1e6 / gaps : 0;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& rig : rigs) rig.circle->Close();  // ends the error drains too
  workers.clear();
  for (auto& rig : rigs) {
    const auto s = rig.circle->Stats();
    run.stats.commands += s.commands;
    run.stats.retries += s.retries;
    run.stats.no_reply += s.no_reply;
    run.stats.late_replies += s.late_replies;
    run.stats.errors += s.errors;
  }
  return run;
}

void PrintDetails(const Run& run) {
  std::printf(
      "    %ld commands in %.1f s; failed %ld, errors reported %ld; mean reply time %.3f ms, "
      "mean pause to the next write %.3f ms\n"
      "    session counters: commands %lu, retries %lu, no reply %lu, late replies %lu, "
      "errors %lu\n",
      run.ok, run.seconds, run.failed, run.reported, run.reply_ms, run.gap_ms,
      static_cast<unsigned long>(run.stats.commands), static_cast<unsigned long>(run.stats.retries),
      static_cast<unsigned long>(run.stats.no_reply),
      static_cast<unsigned long>(run.stats.late_replies),
      static_cast<unsigned long>(run.stats.errors));
}

// One session against a converter replying at `baud`.
std::optional<Run> Single(bool use_sim, int baud, int seconds) {
  std::unique_ptr<InProcessConverters> inproc;
  if (!use_sim) inproc = std::make_unique<InProcessConverters>(baud);
  std::vector<Rig> one(1);
  if (!Start(one[0], inproc.get(), baud)) return std::nullopt;
  return Measure(one, seconds, inproc.get());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, sessions = 200, baud = 19200;
  bool use_sim = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sessions")) sessions = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--baud")) baud = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--peer")) use_sim = std::strcmp(argv[i + 1], "inproc") != 0;
  }
  constexpr double kCeiling = 100.0;  // one command per 10 ms pause
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("converters: %s; %d s per phase; load average before the run %.2f\n",
              use_sim ? "one velmorsim process per session" : "in-process (one thread)", seconds,
              load[0]);

  const auto fast = Single(use_sim, 0, seconds);
  if (!fast) {
    std::fprintf(stderr, "could not start the simulator or connect\n");
    return 1;
  }
  std::printf(
      "1. single session, replies not paced: %.1f/s = %.3f of the 100/s ceiling (goal >= 0.95); "
      "service CPU %.1f us per command (goal <= 50)\n",
      fast->Rate(), fast->Rate() / kCeiling, fast->MicrosPerCommand());
  PrintDetails(*fast);

  const auto paced = Single(use_sim, baud, seconds);
  if (!paced) {
    std::fprintf(stderr, "could not start the simulator or connect\n");
    return 1;
  }
  std::printf("2. single session at %d baud: %.1f/s; service CPU %.1f us per command\n", baud,
              paced->Rate(), paced->MicrosPerCommand());
  PrintDetails(*paced);

  std::unique_ptr<InProcessConverters> inproc;
  if (!use_sim) inproc = std::make_unique<InProcessConverters>(baud);
  const double children0 = CPUSeconds(RUSAGE_CHILDREN);
  std::vector<Rig> many(sessions);
  for (int i = 0; i < sessions; ++i) {
    if (!Start(many[i], inproc.get(), baud)) {
      std::fprintf(stderr, "could not start simulator %d\n", i);
      return 1;
    }
  }
  const Run all = Measure(many, seconds, inproc.get());
  std::printf(
      "3. %d sessions at %d baud: %.1f/s = %.3f of %d x single (goal >= 0.95); "
      "service CPU %.1f us per command, %.2f CPU seconds per second\n",
      sessions, baud, all.Rate(), all.Rate() / (sessions * paced->Rate()), sessions,
      all.MicrosPerCommand(), all.cpu / all.seconds);
  PrintDetails(all);
  many.clear();  // stops and reaps the simulators
  if (use_sim) {
    std::printf("simulators' CPU over the whole %d-session phase (start-up included): %.1f s\n",
                sessions, CPUSeconds(RUSAGE_CHILDREN) - children0);
  }
  ::getloadavg(load, 3);
  std::printf("load average after the run %.2f\n", load[0]);
  return 0;
}

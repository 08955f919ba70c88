// The session engine over real loopback sockets, against in-process converters.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "converter/connection.h"
#include "converter/peer.h"
#include "converter/transports.h"

namespace velmor::converter {
namespace {

using namespace std::chrono_literals;
using testing::TCPPeer;
using Clock = std::chrono::steady_clock;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string TypeOf(const verrors::Error& err) {
  const auto* v = err.AsVelmorError();
  return v ? v->ErrType() : "plain: " + err.String();
}

// Takes errors from the queue until one of `type` arrives; returns all taken.
std::vector<verrors::Error> ErrorsUntil(Circle& c, std::string_view type,
                                        std::chrono::milliseconds limit = 3000ms) {
  std::vector<verrors::Error> seen;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto r = c.Errors()->Receive(deadline - Clock::now());
    if (r.status != util::ChannelStatus::kOk) break;
    seen.push_back(*r.item);
    if (TypeOf(*r.item) == type) break;
  }
  return seen;
}

std::vector<std::string> Types(const std::vector<verrors::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(TypeOf(e));
  return out;
}

// A "tcp-server" circle whose two ports reach two in-process converter ports.
struct Ring {
  TCPPeer p0, p1;
  std::shared_ptr<Circle> circle;

  explicit Ring(PortType t0 = PortType::kTX, PortType t1 = PortType::kRX,
                util::Duration timeout = 300ms) {
    circle = NewTCPServerCircle({p0.Addr(), timeout, t0, std::nullopt},
                                {p1.Addr(), timeout, t1, std::nullopt});
    circle->SetID("7");
    auto err = circle->Connect();
    EXPECT_FALSE(err) << err.String();
    if (t0 != PortType::kNone) {
      EXPECT_TRUE(p0.Accept());
    }
    if (t1 != PortType::kNone) {
      EXPECT_TRUE(p1.Accept());
    }
  }
  ~Ring() { circle->Close(); }
  testing::FrameSocket& tx() { return p0.conn; }
  testing::FrameSocket& rx() { return p1.conn; }
};

TEST(SessionTest, ReplyOnTheRXPortIsReturned) {
  Ring ring;
  std::jthread converter([&] {
    if (ring.tx().ReadFrame() == "$056469\r") ring.rx().Write("!6415057e\r");
  });
  const Command cmd = NewCommand(0x64, 0x05);
  const Reply r = ring.circle->Send(cmd);
  EXPECT_FALSE(r.Error()) << r.Error().String();
  EXPECT_EQ(Text(r.Raw()), "!6415057e\r");
  EXPECT_FALSE(r.Check());
  EXPECT_TRUE(r.Command() == cmd);
  EXPECT_EQ(r.Cnv(), ring.circle);
  EXPECT_FALSE(cmd.GetSentTime().IsZero());
  EXPECT_FALSE(cmd.GetReplyTime().IsZero());
}

TEST(SessionTest, ParserSkipsOrReportsWhatIsNotTheAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // written one after another on the RX port
    std::vector<std::string> errors;  // reported on the error queue, in order
  };
  const Case cases[] = {
      {"own request echo", {"$056469\r", "!6415057e\r"}, {}},
      {"orphan reply", {"!0a0a\r", "!6415057e\r"}, {"wrong device command"}},
      {"two frames in one read", {"!0a0a\r!6415057e\r"}, {"wrong device command"}},
      {"frame split across reads", {"!64150", "57e\r"}, {}},
      {"garbage line", {"\x01garbage line\r", "!6415057e\r"}, {"unexpected answer"}},
      {"bad check byte", {"!6415057f\r", "!6415057e\r"}, {"bad CRC"}},
      {"bad command ID digits", {"!zz00\r", "!6415057e\r"}, {"decode failed"}},
      {"bytes before the start", {"\xff\xfe!6415057e\r"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring;
    std::jthread converter([&] {
      if (!ring.tx().ReadFrame()) return;
      for (const auto& w : c.writes) {
        ring.rx().Write(w);
        std::this_thread::sleep_for(20ms);
      }
    });
    const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
    EXPECT_FALSE(r.Error()) << r.Error().String();
    EXPECT_EQ(Text(r.Raw()), "!6415057e\r");
    converter.join();
    std::vector<std::string> got;
    while (got.size() < c.errors.size()) {
      auto e = ring.circle->Errors()->Receive(1s);
      if (e.status != util::ChannelStatus::kOk) break;
      got.push_back(TypeOf(*e.item));
    }
    EXPECT_EQ(got, c.errors);
    EXPECT_EQ(ring.circle->Errors()->Size(), 0u);
  }
}

// A device that keeps repeating its answer fills the finished command's
// queues; the read worker must go on to the next command's answer.
TEST(SessionTest, RepeatedAnswersDoNotStallTheReader) {
  Ring ring(PortType::kTRX, PortType::kNone);
  const Bytes next = EncodeReply(true, 0x65, std::vector<std::uint8_t>{0x15});
  std::jthread converter([&] {
    if (!ring.tx().ReadFrame()) return;
    std::string repeated;
    for (int i = 0; i < 250; ++i) repeated += "!6415057e\r";
    ring.tx().Write(repeated);
    if (ring.tx().ReadFrame()) ring.tx().Write(Text(next));
  });
  EXPECT_FALSE(ring.circle->Send(NewCommand(0x64, 0x05)).Error());
  const auto start = Clock::now();
  const Reply r = ring.circle->Send(NewCommand(0x65, 0x05));
  EXPECT_FALSE(r.Error()) << r.Error().String();
  EXPECT_EQ(r.Raw(), next);
  EXPECT_LT(Clock::now() - start, 2s);
}

// Port time-outs at the ends of their range: the deadlines neither overflow
// nor lie in the past.
TEST(SessionTest, ExtremePortTimeoutsStillWork) {
  const util::Duration timeouts[] = {util::Duration::max(), 1ns};
  for (const auto timeout : timeouts) {
    SCOPED_TRACE(timeout.count());
    Ring ring(PortType::kTRX, PortType::kNone, timeout);
    ring.circle->SetMaxRetryCount(255);  // a 10 ms reply wait may pass before the peer runs
    std::jthread converter([&] {
      if (ring.tx().ReadFrame()) ring.tx().Write("!6415057e\r");
    });
    const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
    EXPECT_FALSE(r.Error()) << r.Error().String();
  }
  const auto before = Clock::now();
  const Deadline past = DeadlineAfter(-1h);
  EXPECT_GE(past, before);
  EXPECT_LE(past, Clock::now());
  EXPECT_EQ(DeadlineAfter(util::Duration::max()), kNoDeadline);
  EXPECT_EQ(IOTimeout(1ns), kMinIOTimeout);
  EXPECT_EQ(IOTimeout(util::Duration::max()), kMaxIOTimeout);
  EXPECT_EQ(IOTimeout(300ms), 300ms);
  EXPECT_EQ(IOTimeout(0ns), 0ns);
}

TEST(SessionTest, CloseWhileSendWaitsOnASilentConverter) {
  Ring ring(PortType::kTRX, PortType::kNone);
  std::atomic<bool> returned = false;
  std::jthread sender([&] {
    const auto start = Clock::now();
    const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
    EXPECT_TRUE(r.Error());
    EXPECT_LT(Clock::now() - start, 5s);  // about 3 s at most: catches a hang
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  ring.circle->Close();
  EXPECT_LT(Clock::now() - start, 7s);  // two worker waits of at most 3 s each
  sender.join();
  EXPECT_TRUE(returned);
}

// Many senders at once: each gets the answer to its own command.
TEST(SessionTest, ConcurrentSendersGetTheirOwnReplies) {
  Ring ring(PortType::kTRX, PortType::kNone);
  constexpr int kThreads = 8, kPerThread = 20;
  std::atomic<bool> done = false;
  std::jthread converter([&] {
    while (!done) {  // a repeated request is answered again
      auto f = ring.tx().ReadFrame(100ms);
      if (!f || f->size() < 5) continue;
      const int id = std::stoi(f->substr(3, 2), nullptr, 16);
      ring.tx().Write(
          Text(EncodeReply(true, static_cast<std::uint8_t>(id), std::vector<std::uint8_t>{0x01})));
    }
  });
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const Reply r =
              ring.circle->Send(NewCommand(static_cast<std::uint8_t>(t * kPerThread + i), 0x05));
          if (!r.Error() && !r.Check()) ++ok;
        }
      });
    }
  }
  done = true;
  EXPECT_EQ(ok, kThreads * kPerThread);
}

// An answer to an earlier command that comes while the next one is in flight
// is not taken as the next one's answer.
TEST(SessionTest, LateAnswerDoesNotCompleteTheNextCommand) {
  Ring ring(PortType::kTRX, PortType::kNone);
  ring.circle->SetMaxRetryCount(1);
  const Bytes next = EncodeReply(true, 0x65, std::vector<std::uint8_t>{0x15});
  std::jthread converter([&] {
    if (!ring.tx().ReadFrame()) return;  // the first command goes unanswered
    if (!ring.tx().ReadFrame()) return;
    ring.tx().Write("!6415057e\r");  // too late
    std::this_thread::sleep_for(50ms);
    ring.tx().Write(Text(next));
  });
  EXPECT_EQ(TypeOf(ring.circle->Send(NewCommand(0x64, 0x05)).Error()), "no reply");
  ring.circle->SetMaxRetryCount(20);  // the converter may be slow to run on a loaded machine
  const Reply r = ring.circle->Send(NewCommand(0x65, 0x05));
  EXPECT_FALSE(r.Error()) << r.Error().String();
  EXPECT_EQ(r.Raw(), next);
}

// A command written twice may be answered twice: the late answer to its first
// write completes it, and the answer to the repetition, which carries no
// address either, must not complete the next device's poll.
TEST(SessionTest, SecondAnswerOfARepeatedCommandDoesNotCompleteTheNextCommand) {
  // At the stored default port time-out: the repetition goes out after 1 s.
  Ring ring(PortType::kTRX, PortType::kNone, 1000ms);
  const Bytes mine = EncodeReply(true, 0x64, std::vector<std::uint8_t>{0x15});
  const Bytes next = EncodeReply(true, 0x64, std::vector<std::uint8_t>{0x16});
  std::jthread converter([&] {
    if (!ring.tx().ReadFrame()) return;  // device 5's poll: its answer is slow
    if (!ring.tx().ReadFrame()) return;  // the repetition
    ring.tx().Write(Text(mine));         // the answer to the first write
    std::this_thread::sleep_for(20ms);
    ring.tx().Write(Text(mine));                                // the answer to the repetition
    while (ring.tx().ReadFrame()) ring.tx().Write(Text(next));  // device 6's poll
  });
  auto first =
      std::async(std::launch::async, [&] { return ring.circle->Send(NewCommand(0x64, 5)); });
  std::this_thread::sleep_for(100ms);  // device 6's poll waits behind device 5's
  const Reply second = ring.circle->Send(NewCommand(0x64, 6));
  EXPECT_EQ(first.get().Raw(), mine);
  EXPECT_FALSE(second.Error()) << second.Error().String();
  EXPECT_EQ(second.Raw(), next);
  EXPECT_GE(ring.circle->Stats().late_replies, 1u);
}

TEST(SessionTest, FailedAnswersAreRepeatedUntilSuccess) {
  Ring ring;
  std::atomic<int> writes = 0;
  std::jthread converter([&] {
    while (auto f = ring.tx().ReadFrame(2000ms)) {
      ring.rx().Write(++writes < 4 ? "?6415057e\r" : "!6415057e\r");
    }
  });
  const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
  EXPECT_FALSE(r.Error()) << r.Error().String();
  EXPECT_EQ(Text(r.Raw()), "!6415057e\r");
  EXPECT_EQ(writes, 4);
  const auto errs = ErrorsUntil(*ring.circle, "none", 500ms);
  EXPECT_EQ(Types(errs), std::vector<std::string>(3, "unsuccessful answer from device"));
  EXPECT_EQ(errs[0].String(), "unsuccessful reply: (?6415057e)");
}

TEST(SessionTest, UnansweredCommandIsWrittenMaxRetryTimes) {
  struct Case {
    std::optional<std::uint8_t> set;  // none: the default
    int writes;
  };
  for (const Case c : {Case{std::nullopt, 5}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.writes);
    Ring ring(PortType::kTX, PortType::kRX, 200ms);
    if (c.set) ring.circle->SetMaxRetryCount(*c.set);
    std::atomic<int> writes = 0;
    std::jthread converter([&] {
      while (ring.tx().ReadFrame(1500ms)) ++writes;
    });
    const auto start = Clock::now();
    const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
    EXPECT_EQ(TypeOf(r.Error()), "no reply");
    EXPECT_EQ(r.Error().String(), "no reply on command");
    EXPECT_LT(Clock::now() - start, 3500ms);
    converter.join();
    EXPECT_EQ(writes, c.writes);
    const LinkStats stats = ring.circle->Stats();
    EXPECT_EQ(stats.commands, 1u);
    EXPECT_EQ(stats.retries, static_cast<std::uint64_t>(c.writes - 1));
    EXPECT_EQ(stats.no_reply, 1u);
  }
}

// A command queued behind a line held by a silent device: its sender waits
// 3 s for the line plus its own retry budget. The writer writes nothing that
// could not be answered within that wait, and a command that never got the
// line says so ("unable to send command by timeout"), so a busy line never
// passes for a silent device.
TEST(SessionTest, BusyLineIsToldApartFromASilentDevice) {
  struct Case {
    std::uint8_t tries;
    std::string type;
    int min_writes, max_writes;
  };
  for (const Case& c :
       {Case{1, "unable to send command by timeout", 0, 0}, Case{20, "no reply", 1, 19}}) {
    SCOPED_TRACE(static_cast<int>(c.tries));
    Ring ring(PortType::kTRX, PortType::kNone, 200ms);
    std::atomic<int> held = 0, queued = 0;
    std::jthread converter([&] {  // never answers
      while (auto f = ring.tx().ReadFrame(2000ms)) ++(f->substr(3, 2) == "64" ? held : queued);
    });
    auto holder = NewCommand(0x64, 0x05);
    holder.SetTries(25);  // about 5 s of line time
    std::jthread first([&] { ring.circle->Send(holder); });
    std::this_thread::sleep_for(100ms);
    auto cmd = NewCommand(0x65, 0x05);
    cmd.SetTries(c.tries);
    const auto start = Clock::now();
    const Reply r = ring.circle->Send(cmd);
    EXPECT_EQ(TypeOf(r.Error()), c.type) << r.Error().String();
    EXPECT_LT(Clock::now() - start, 4s + c.tries * 250ms);  // its own budget; catches a hang
    first.join();
    converter.join();
    EXPECT_EQ(held, 25);
    EXPECT_GE(queued, c.min_writes);
    EXPECT_LE(queued, c.max_writes);
  }
}

// Each command may ask for its own number of writes.
TEST(SessionTest, CommandTriesOverrideTheSessionCount) {
  Ring ring(PortType::kTRX, PortType::kNone, 100ms);
  std::atomic<int> writes = 0;
  std::jthread converter([&] {
    while (ring.tx().ReadFrame(1000ms)) ++writes;
  });
  auto cmd = NewCommand(0x64, 0x05);
  cmd.SetTries(2);
  EXPECT_EQ(TypeOf(ring.circle->Send(cmd).Error()), "no reply");
  converter.join();
  EXPECT_EQ(writes, 2);
}

// A port without a time-out (0, as a port JSON without "timeout" reads)
// waits the default second for the answer, not no time at all.
TEST(SessionTest, PortWithoutTimeoutWaitsTheDefaultForTheAnswer) {
  Ring ring(PortType::kTRX, PortType::kNone, 0ns);
  std::atomic<int> writes = 0;
  std::jthread converter([&] {
    if (!ring.tx().ReadFrame()) return;
    ++writes;
    std::this_thread::sleep_for(300ms);
    ring.tx().Write("!6415057e\r");
    while (ring.tx().ReadFrame(300ms)) ++writes;
  });
  const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
  EXPECT_FALSE(r.Error()) << r.Error().String();
  converter.join();
  EXPECT_EQ(writes, 1);
}

TEST(SessionTest, RingCheck) {
  {
    SCOPED_TRACE("whole ring");
    Ring ring;
    std::jthread converter([&] {
      while (auto f = ring.tx().ReadFrame(1000ms)) ring.rx().Write(*f);  // passed round unchanged
    });
    EXPECT_FALSE(ring.circle->CheckBrokenCircle());
  }
  {
    SCOPED_TRACE("line noise before the frame");
    Ring ring;
    std::jthread converter([&] {
      if (ring.tx().ReadFrame()) ring.rx().Write("\xff%_cbc\r");
    });
    EXPECT_FALSE(ring.circle->CheckBrokenCircle());
    EXPECT_EQ(ring.circle->Errors()->Size(), 0u);
  }
  {
    SCOPED_TRACE("cut ring");
    Ring ring;
    const auto start = Clock::now();
    const auto err = ring.circle->CheckBrokenCircle();
    EXPECT_EQ(TypeOf(err), "no reply");
    EXPECT_LT(Clock::now() - start, 3500ms);
  }
  {
    SCOPED_TRACE("not a ring");
    Ring ring(PortType::kTRX, PortType::kNone);
    EXPECT_FALSE(ring.circle->ConnectionIsCircle());
    const auto err = ring.circle->CheckBrokenCircle();
    EXPECT_EQ(TypeOf(err), "connection is not circle");
    EXPECT_EQ(err.String(), "unable to check broken circle");
  }
}

// When the kernel received the next bytes on a TCP socket (immune to how
// late the test's own threads are scheduled).
std::optional<std::chrono::nanoseconds> ReceiveStamp(int fd) {
  char data[64];
  char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) <= 0 || ::recvmsg(fd, &msg, 0) <= 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  return std::nullopt;
}

// The kernel switches receive stamps on with a deferred worker a moment after
// the first socket asks for them, and TCP data that arrives before that has no
// stamp. Waits until a loopback probe is stamped; the sockets that asked
// already keep the stamps on afterwards.
bool AwaitReceiveStamps() {
  TCPPeer server;
  testing::FrameSocket client = testing::DialTCP(server.Port());
  if (client.fd() < 0 || !server.Accept()) return false;
  const int one = 1;
  if (::setsockopt(server.conn.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
    return false;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    if (!client.Write("?")) return false;
    if (ReceiveStamp(server.conn.fd())) return true;
  }
  return false;
}

TEST(SessionTest, TwoTXPortsAreWrittenTenMillisecondsApart) {
  Ring ring(PortType::kTX, PortType::kTX);
  const int one = 1;
  for (int fd : {ring.p0.conn.fd(), ring.p1.conn.fd()}) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one), 0);
  }
  ASSERT_TRUE(AwaitReceiveStamps());
  ring.circle->SetMaxRetryCount(1);
  const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
  EXPECT_EQ(TypeOf(r.Error()), "no reply");  // nothing is read, so nothing can answer
  const auto at0 = ReceiveStamp(ring.p0.conn.fd());
  const auto at1 = ReceiveStamp(ring.p1.conn.fd());
  ASSERT_TRUE(at0 && at1);
  EXPECT_GE(*at1 - *at0, 10ms);
}

TEST(SessionTest, CloseStopsEverything) {
  Ring ring(PortType::kTRX, PortType::kNone, 300ms);
  auto errors = ring.circle->Errors();
  const auto start = Clock::now();
  ring.circle->Close();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 2s);  // about 10 ms plus one port time-out
  std::printf(
      "Close took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(errors->Receive(0s).status, util::ChannelStatus::kClosed);
  EXPECT_EQ(ring.circle->Events()->Receive(0s).status, util::ChannelStatus::kClosed);

  const auto sent = Clock::now();
  const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
  EXPECT_EQ(TypeOf(r.Error()), "circle connection is nil");
  EXPECT_EQ(r.Error().String(), "connection was stopped");
  EXPECT_LT(Clock::now() - sent, 100ms);
  ring.circle->Close();  // a second Close does nothing
}

TEST(SessionTest, DebugQueuesCopyCommandsAndReplies) {
  Ring ring(PortType::kTRX, PortType::kNone);
  ring.circle->SetDebugMode(true);
  std::jthread converter([&] {
    if (ring.tx().ReadFrame()) ring.tx().Write("!6415057e\r");
  });
  const Command cmd = NewCommand(0x64, 0x05);
  const Reply r = ring.circle->Send(cmd);
  EXPECT_FALSE(r.Error());
  auto c = ring.circle->DebugCommands()->Receive(1s);
  ASSERT_EQ(c.status, util::ChannelStatus::kOk);
  EXPECT_TRUE(*c.item == cmd);
  auto d = ring.circle->DebugReplies()->Receive(1s);
  ASSERT_EQ(d.status, util::ChannelStatus::kOk);
  EXPECT_EQ(Text(d.item->Raw()), "!6415057e\r");
}

TEST(SessionTest, WithoutReplyOnlyWrites) {
  Ring ring(PortType::kTRX, PortType::kNone);
  std::jthread converter([&] { EXPECT_EQ(ring.tx().ReadFrame(), "$05640069\r"); });
  const auto start = Clock::now();
  EXPECT_FALSE(ring.circle->SendWithoutReply(NewCommand(0x64, 0x05, 0x00)));
  EXPECT_LT(Clock::now() - start, 2s);  // no wait for an answer (generous: catches a hang only)
}

TEST(SessionTest, FaultyPeersAreReportedAndTheSessionGoesOn) {
  {
    SCOPED_TRACE("bytes without CR for ever");
    Ring ring(PortType::kTRX, PortType::kNone);
    ring.tx().Write(std::string(3000, 'x'));
    const auto errs = ErrorsUntil(*ring.circle, "unexpected answer");
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(TypeOf(errs.back()), "unexpected answer");
    std::jthread converter([&] {
      if (ring.tx().ReadFrame()) ring.tx().Write("\r!6415057e\r");
    });
    EXPECT_FALSE(ring.circle->Send(NewCommand(0x64, 0x05)).Error());
  }
  {
    SCOPED_TRACE("peer closes mid-frame");
    Ring ring(PortType::kTRX, PortType::kNone);
    ring.tx().Write("!641");
    ring.tx().Reset();
    const auto errs = ErrorsUntil(*ring.circle, "read from connection failed");
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs.back().String(), "unable to read from connection: EOF");
    // The same failure again is reported ever more slowly (about 7 times in
    // the first second instead of 100).
    std::this_thread::sleep_for(1s);
    EXPECT_LT(ring.circle->Errors()->Size(), 20u);
    const Reply r = ring.circle->Send(NewCommand(0x64, 0x05));
    EXPECT_TRUE(r.Error());
  }
}

TEST(SessionTest, FieldsNameTheCircleAndItsPorts) {
  Ring ring(PortType::kTX, PortType::kRX);
  const auto f = ring.circle->Fields();
  EXPECT_EQ(f.at("circle_id"), "7");
  EXPECT_EQ(f.at("circle_type"), "tcp-server");
  EXPECT_EQ(f.at("circle_uuid").get<std::string>().size(), 36u);
  EXPECT_EQ(f.at("addr_1"), ring.p0.Addr());
  EXPECT_EQ(f.at("type_1"), "TX");
  EXPECT_EQ(f.at("type_2"), "RX");
  EXPECT_TRUE(ring.circle->ConnectionIsCircle());
  EXPECT_EQ(ring.circle->Port(1)->Type, PortType::kRX);
  EXPECT_FALSE(ring.circle->Port(2));
  EXPECT_NE(NewTCPServerCircle({}, {})->UUID(), ring.circle->UUID());
}

}  // namespace
}  // namespace velmor::converter

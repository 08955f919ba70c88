#include "converter/session.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "converter/command_state.h"
#include "recovery/recovery.h"
#include "util/format.h"

namespace velmor::converter {
namespace {

using std::chrono::steady_clock;
using verrors::VelmorError;

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

steady_clock::time_point FromTicks(steady_clock::rep ticks) {
  return steady_clock::time_point(steady_clock::duration(ticks));
}

// How long a sender waits for the answer read on a port, and a read for data.
util::Duration ReplyWait(util::Duration port_timeout) {
  if (port_timeout <= util::Duration::zero()) return BaseCircle::kDefaultReplyWait;
  return IOTimeout(port_timeout);
}

// What woke a read worker: input on its stream, the stream's Close, the session's.
constexpr std::uint32_t kInput = 1, kClosing = 2, kStopping = 3;

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

std::string NewUUID() {
  thread_local std::mt19937_64 rng{
      std::random_device{}() ^
      static_cast<std::uint64_t>(steady_clock::now().time_since_epoch().count())};
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex;
  AppendHex(hex, b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

BaseCircle::BaseCircle(CircleType type)
    : uuid_(NewUUID()),
      circle_type_(std::move(type)),
      events_(std::make_shared<util::Channel<Event>>(kQueueCapacity)),
      errors_(std::make_shared<util::Channel<verrors::Error>>(kQueueCapacity)),
      debug_commands_(std::make_shared<util::Channel<Command>>(kQueueCapacity)),
      debug_replies_(std::make_shared<util::Channel<Reply>>(kQueueCapacity)),
      read_buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BaseCircle::~BaseCircle() {
  // Workers hold the session, so none runs here; release what Connect opened.
  for (auto& c : connections_) {
    if (c) c->Close();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void BaseCircle::SetConnections(std::shared_ptr<CircleConnection> port0,
                                std::shared_ptr<CircleConnection> port1) {
  std::unique_lock lock(mu_);
  connections_ = {std::move(port0), std::move(port1)};
}

bool BaseCircle::Stopped() const {
  std::shared_lock lock(mu_);
  return is_stopped_;
}

VelmorError BaseCircle::Err(std::string_view type, const Command* cmd) const {
  VelmorError e = VelmorError::New(Fields());
  if (cmd) {
    for (auto& [k, v] : cmd->Fields()) e.With(k, std::move(v));
  }
  e.Type(type);
  return e;
}

// --- Plain accessors -------------------------------------------------------

bool BaseCircle::ConnectionIsCircle() const {
  std::shared_lock lock(mu_);
  if (!connections_[0] || !connections_[1]) return false;
  const PortType a = connections_[0]->CirclePort().Type, b = connections_[1]->CirclePort().Type;
  return (a == PortType::kTX && b == PortType::kRX) || (a == PortType::kRX && b == PortType::kTX);
}

bool BaseCircle::DebugMode() const {
  std::shared_lock lock(mu_);
  return debug_mode_;
}

void BaseCircle::SetDebugMode(bool debug) {
  std::unique_lock lock(mu_);
  debug_mode_ = debug;
}

verrors::Fields BaseCircle::Fields() const {
  std::shared_lock lock(mu_);
  verrors::Fields f{{"circle_id", id_}, {"circle_uuid", uuid_}, {"circle_type", circle_type_}};
  for (int i = 0; i < 2; ++i) {
    const CirclePort port = connections_[i] ? connections_[i]->CirclePort() : CirclePort{};
    f[util::Sprintf("addr_%d", i + 1)] = port.Addr;
    f[util::Sprintf("type_%d", i + 1)] = std::string(String(port.Type));
  }
  return f;
}

std::string BaseCircle::ID() const {
  std::shared_lock lock(mu_);
  return id_;
}

void BaseCircle::SetID(std::string id) {
  std::unique_lock lock(mu_);
  id_ = std::move(id);
}

std::string BaseCircle::UUID() const {
  std::shared_lock lock(mu_);
  return uuid_;
}

CircleType BaseCircle::Type() const { return circle_type_; }

std::optional<CirclePort> BaseCircle::Port(int index) const {
  if (index < 0 || index > 1) return std::nullopt;
  std::shared_lock lock(mu_);
  if (!connections_[index]) return std::nullopt;
  return connections_[index]->CirclePort();
}

std::array<CirclePort, 2> BaseCircle::Ports() const {
  return {Port(0).value_or(CirclePort{}), Port(1).value_or(CirclePort{})};
}

util::Duration BaseCircle::TryTime() const {
  util::Duration reply_wait{};
  int writers = 0;
  std::shared_lock lock(mu_);
  for (const auto& c : connections_) {
    if (!c) continue;
    const CirclePort port = c->CirclePort();
    if (IsWritePort(port.Type)) ++writers;
    if (IsReadPort(port.Type)) reply_wait = std::max(reply_wait, ReplyWait(port.Timeout));
  }
  if (writers == 2) reply_wait += 4 * kPause;
  return reply_wait + kPause;
}

int BaseCircle::TriesOf(const Command& cmd) const {
  if (const std::uint8_t tries = cmd.Tries()) return tries;
  std::shared_lock lock(mu_);
  // A count of 0 repetitions wraps round to 256 writes in byte arithmetic.
  return max_retry_no_reply_command_count_ + 1;
}

void BaseCircle::SetMaxRetryCount(std::uint8_t n) {
  std::unique_lock lock(mu_);
  max_retry_no_reply_command_count_ = static_cast<std::uint8_t>(n - 1);
}

LinkStats BaseCircle::Stats() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  return {counters_.commands.load(kRelaxed), counters_.retries.load(kRelaxed),
          counters_.no_reply.load(kRelaxed), counters_.late_replies.load(kRelaxed),
          counters_.errors.load(kRelaxed)};
}

verrors::Error BaseCircle::PanicHandler(const std::function<verrors::Error()>& step) {
  try {
    return step();
  } catch (...) {
    SendError(Err(verrors::kPanic)
                  .Messagef("Have panic on connect circle connection: %v",
                            FaultText(std::current_exception())));
    return {};
  }
}

// --- Queue hand-overs ------------------------------------------------------

template <typename T>
void BaseCircle::Offer(const Queue<T>& queue, T item, std::string_view timeout_message,
                       const Command* cmd) {
  const auto status = queue->TrySend(item);
  if (status != util::ChannelStatus::kTimeout) return;  // delivered, or closed: dropped
  if (pending_offers_.fetch_add(1) >= kMaxPendingOffers) {
    pending_offers_.fetch_sub(1);
    return;  // too many waiting already: the queue's consumer is stuck
  }
  std::optional<Command> about;
  if (cmd) about = *cmd;
  auto self = std::static_pointer_cast<BaseCircle>(shared_from_this());
  recovery::Go(
      recovery::Guard::kRecover, "circle-offer",
      [self, queue, item = std::move(item), message = std::string(timeout_message),
       about]() mutable {
        const auto st = queue->Send(std::move(item), kChanTimeout);
        self->pending_offers_.fetch_sub(1);
        if (st == util::ChannelStatus::kTimeout && !message.empty()) {
          self->SendError(
              self->Err(verrors::kSendTimeout, about ? &*about : nullptr).Message(message));
        }
      });
}

void BaseCircle::SendError(verrors::Error err) {
  if (Stopped()) return;
  counters_.errors.fetch_add(1, std::memory_order_relaxed);
  Offer(errors_, std::move(err), "", nullptr);
}

// --- Send ------------------------------------------------------------------

Reply BaseCircle::Send(const Command& cmd) {
  const std::weak_ptr<Circle> self = weak_from_this();
  if (Stopped()) {
    return Reply(self, cmd).Fail(
        Err(verrors::kCircleConnectionNil, &cmd).Message("connection was stopped"));
  }
  // A reply left over from an earlier Send of the same command is stale.
  while (cmd.s_->reply_chan.Receive(std::chrono::seconds(0)).status == util::ChannelStatus::kOk) {
  }
  // The sender waits for the line, then for every write the command may take;
  // nothing is written that could not be answered within that.
  const util::Duration try_time = TryTime();
  const auto deadline = steady_clock::now() + kChanTimeout + TriesOf(cmd) * try_time;
  cmd.s_->deadline = deadline.time_since_epoch().count();
  if (!TakeLine(deadline - try_time)) {
    // The line stayed busy, or the session stopped first: never written.
    return Reply(self, cmd).Fail(
        Err(verrors::kSendTimeout, &cmd).Message("command not written in time"));
  }
  {
    const LineHeld held{this};
    {
      std::unique_lock lock(mu_);
      current_command_ = cmd;
    }
    Command on_line = cmd;
    WriteAndWait(on_line);
  }
  auto got = cmd.s_->reply_chan.Receive(std::chrono::seconds(0));
  Reply reply(self, cmd);
  if (got.status == util::ChannelStatus::kOk) {
    reply.Data(std::move(got.item->data)).Fail(std::move(got.item->err));
  } else {
    reply.Fail(Err(verrors::kNoReply, &cmd).Message("no reply on command"));
  }
  if (DebugMode() && !Stopped())
    Offer(debug_replies_, reply, "unable to send reply for debug", &cmd);
  return reply;
}

verrors::Error BaseCircle::SendWithoutReply(const Command& cmd) {
  Command c = cmd;
  c.SetWORFlag(true);
  return Send(c).Error();
}

verrors::Error BaseCircle::CheckBrokenCircle() {
  if (!ConnectionIsCircle()) {
    return Err(verrors::kNotCircle).Message("unable to check broken circle");
  }
  // Nobody there to answer is not a cut ring: a converter that has not dialled
  // in is a lost link, and the ring check says so instead of "no reply".
  if (!AwaitConverter(kConverterDialWait)) {
    return Err(verrors::kCircleConnectionNil).Message("converter not connected");
  }
  auto check = NewCheckBrokenCircleCommand();
  check.SetTries(kRingCheckTries);
  return Send(check).Error();
}

bool BaseCircle::AwaitConverter(util::Duration limit) const {
  if (circle_type_ != kTCPClient) return true;
  std::array<std::shared_ptr<CircleConnection>, 2> connections;
  {
    std::shared_lock lock(mu_);
    connections = connections_;
  }
  const auto until = steady_clock::now() + limit;
  bool all = true;
  for (const auto& conn : connections) {
    if (!conn || conn->CirclePort().Type == PortType::kNone) continue;
    if (!conn->AwaitReadConnection(std::max<util::Duration>(until - steady_clock::now(), {})))
      all = false;
  }
  return all;
}

// --- Connect and Close -----------------------------------------------------

verrors::Error BaseCircle::Connect() {
  // One Connect at a time; a failed one may be tried again.
  std::lock_guard connecting(connect_mu_);
  std::array<std::shared_ptr<CircleConnection>, 2> conns;
  {
    std::shared_lock lock(mu_);
    if (is_stopped_) {
      return VelmorError::New()
          .Type(verrors::kCircleConnectionNil)
          .Message("connection was stopped");
    }
    if (connected_) return {};
    conns = connections_;
  }
  auto close_all = [&] {
    for (auto& c : conns) {
      if (c) c->Close();
    }
  };
  for (auto& c : conns) {
    if (!c) continue;
    if (auto err = c->Connect(*this)) {
      close_all();  // nothing half-open stays behind
      return err;
    }
  }
  auto self = std::static_pointer_cast<BaseCircle>(shared_from_this());
  std::vector<int> readers;
  for (int i = 0; i < 2; ++i) {
    if (conns[i] && IsReadPort(conns[i]->CirclePort().Type)) readers.push_back(i);
  }
  {
    std::unique_lock lock(mu_);
    if (is_stopped_) {
      // Close ran meanwhile and found no workers to wait for.
      lock.unlock();
      close_all();
      return VelmorError::New()
          .Type(verrors::kCircleConnectionNil)
          .Message("connection was stopped");
    }
    connected_ = true;
    // Counted before Close can see the session stopped, so it waits for them.
    std::lock_guard workers(workers_mu_);
    readers_running_ = static_cast<int>(readers.size());
  }
  std::latch started(static_cast<std::ptrdiff_t>(readers.size()));
  for (int i : readers) {
    recovery::Go(recovery::Guard::kRestart, "circle-reader", [self, i, c = conns[i], &started] {
      started.count_down();
      self->ReadWorker(i, c);
    });
  }
  started.wait();
  return {};
}

void BaseCircle::Close() {
  std::array<std::shared_ptr<CircleConnection>, 2> conns;
  {
    std::unique_lock lock(mu_);
    if (is_stopped_) return;
    is_stopped_ = true;
    conns = connections_;
  }
  std::this_thread::sleep_for(kPause);
  {
    // Senders waiting for the line give up; the one on it finishes its
    // command, with its repetitions.
    std::unique_lock lock(line_mu_);
    line_closing_ = true;
    line_cv_.notify_all();
    line_cv_.wait_for(lock, kChanTimeout, [&] { return !line_busy_; });
  }
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  {
    std::unique_lock lock(workers_mu_);
    workers_cv_.wait_for(lock, kChanTimeout, [&] { return readers_running_ == 0; });
  }
  for (auto& c : conns) {
    if (c) c->Close();
  }
  events_->Close();
  errors_->Close();
  debug_commands_->Close();
  debug_replies_->Close();
}

// --- The line --------------------------------------------------------------

std::size_t BaseCircle::Backlog() const {
  std::lock_guard lock(line_mu_);
  return line_waiters_.size();
}

bool BaseCircle::TakeLine(steady_clock::time_point until) {
  std::unique_lock lock(line_mu_);
  if (line_closing_) return false;
  if (!line_busy_ && line_waiters_.empty()) {
    line_busy_ = true;
    ArmReaders(false);
    return true;
  }
  const std::uint64_t ticket = line_tickets_++;
  line_waiters_.push_back(ticket);
  const bool turn = line_cv_.wait_until(lock, until, [&] {
    return line_closing_ || (!line_busy_ && line_waiters_.front() == ticket);
  });
  std::erase(line_waiters_, ticket);
  if (turn && !line_closing_) {
    line_busy_ = true;
    ArmReaders(false);
    return true;
  }
  // Leaving may make another waiter the first.
  if (!line_busy_ && !line_waiters_.empty()) line_cv_.notify_all();
  return false;
}

bool BaseCircle::TryTakeLine() {
  std::lock_guard lock(line_mu_);
  if (line_busy_ || !line_waiters_.empty() || line_closing_) return false;
  line_busy_ = true;
  ArmReaders(false);
  return true;
}

void BaseCircle::ReleaseLine() {
  std::lock_guard lock(line_mu_);
  line_busy_ = false;
  ArmReaders(true);
  if (!line_waiters_.empty() || line_closing_) line_cv_.notify_all();
}

void BaseCircle::ArmReaders(bool armed) {
  for (const ReadPort& port : read_ports_) {
    if (port.epoll < 0 || !port.stream) continue;
    // One-shot: a worker woken by input has its descriptor parked until it
    // arms it again. Parked, a hang-up still wakes it once.
    epoll_event ev{};
    ev.events = EPOLLONESHOT | (armed ? EPOLLIN : 0u);
    ev.data.u32 = kInput;
    port.stream->WithHandles(
        [&](Stream::WaitHandles h) { ::epoll_ctl(port.epoll, EPOLL_CTL_MOD, h.data, &ev); });
  }
}

// --- The command on the line -----------------------------------------------

// Leaves behind the line's pause after the command: 10 ms counted from the
// answer's arrival, or from the write when no answer is awaited, and a quiet
// interval after a command that got none or was written more than once. The
// next holder waits out what is left of them.
void BaseCircle::WriteAndWait(Command& cmd) {
  // A command sent again starts afresh: all its repetitions, no answer yet.
  cmd.s_->retry_count = 0;
  cmd.s_->answered_at = 0;
  AwaitLineFree();
  for (;;) {
    std::vector<std::shared_ptr<CircleConnection>> writers;
    util::Duration reply_wait{};
    std::uint8_t max_retries;
    bool debug;
    {
      std::shared_lock lock(mu_);
      for (const auto& c : connections_) {
        if (!c) continue;
        const CirclePort port = c->CirclePort();
        if (IsWritePort(port.Type)) writers.push_back(c);
        if (IsReadPort(port.Type)) reply_wait = std::max(reply_wait, ReplyWait(port.Timeout));
      }
      max_retries = max_retry_no_reply_command_count_;
      debug = debug_mode_;
    }
    if (const std::uint8_t tries = cmd.Tries()) max_retries = static_cast<std::uint8_t>(tries - 1);
    if (writers.size() == 2) reply_wait += 2 * kPause;
    if (OutOfTime(cmd, reply_wait)) return;
    if (writers.empty()) {
      SendError(Err(verrors::kCircleConnectionNil, &cmd).Message("no more TX ports available"));
      line_free_at_ = steady_clock::now() + kPause;
      return;
    }
    if (cmd.s_->retry_count == 0) counters_.commands.fetch_add(1, std::memory_order_relaxed);
    for (const auto& w : writers) {
      if (auto err = WritePort(*w, cmd, debug)) {
        SendError(std::move(err));
      } else if (writers.size() == 2) {
        std::this_thread::sleep_for(kPause);
      }
    }
    if (cmd.GetWORFlag()) {
      cmd.s_->reply_chan.TrySend(ReplyPayload{});
      line_free_at_ = steady_clock::now() + kPause;
      return;
    }
    ReadUntil(steady_clock::now() + reply_wait, [&] { return cmd.s_->answered_at.load() != 0; });
    if (const auto answered = cmd.s_->answered_at.load()) {
      line_free_at_ = FromTicks(answered) + kPause;
      // Every write may bring its own answer, and answers carry no address:
      // after a repeated command, what still comes is its own, not the next
      // command's (the next device's status would take this one's).
      if (cmd.s_->retry_count > 0) BeginQuiet(line_free_at_);
      return;
    }
    if (cmd.s_->retry_count < max_retries) {
      ++cmd.s_->retry_count;
      counters_.retries.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters_.no_reply.fetch_add(1, std::memory_order_relaxed);
    cmd.s_->reply_chan.TrySend(
        ReplyPayload{{}, Err(verrors::kNoReply, &cmd).Message("no reply on command")});
    BeginQuiet(steady_clock::now());
    return;
  }
}

bool BaseCircle::OutOfTime(Command& cmd, util::Duration reply_wait) {
  const auto deadline = cmd.s_->deadline.load();
  const bool in_time = deadline == 0 || steady_clock::now() + reply_wait <= FromTicks(deadline);
  if (in_time) return false;
  if (cmd.s_->retry_count == 0) {
    cmd.s_->reply_chan.TrySend(
        ReplyPayload{{}, Err(verrors::kSendTimeout, &cmd).Message("command not written in time")});
    return true;
  }
  counters_.no_reply.fetch_add(1, std::memory_order_relaxed);
  cmd.s_->reply_chan.TrySend(
      ReplyPayload{{}, Err(verrors::kNoReply, &cmd).Message("no reply on command")});
  BeginQuiet(steady_clock::now());
  return true;
}

void BaseCircle::BeginQuiet(steady_clock::time_point since) {
  quiet_since_ = since;
  last_late_ = 0;
  discarding_ = true;
}

void BaseCircle::AwaitLineFree() {
  const auto never = [] { return false; };
  if (steady_clock::now() < line_free_at_) ReadUntil(line_free_at_, never);
  if (!quiet_since_) return;
  const auto start = *quiet_since_;
  for (;;) {
    const auto last = std::max(start, FromTicks(last_late_.load()));
    const auto until = std::min(last + kQuietAfterNoReply, start + kMaxQuiet);
    if (steady_clock::now() >= until) break;
    ReadUntil(until, never);
  }
  discarding_ = false;
  quiet_since_.reset();
}

void BaseCircle::ReadUntil(steady_clock::time_point until, const std::function<bool()>& done) {
  std::array<std::shared_ptr<CircleConnection>, 2> conns;
  {
    std::shared_lock lock(mu_);
    conns = connections_;
  }
  while (!done()) {
    const auto now = steady_clock::now();
    if (now >= until) return;
    // The streams are looked up each round: a converter that dials in again
    // brings a new one. A closed one is read at once: the read says so.
    std::array<std::shared_ptr<Stream>, 2> streams;
    for (int i = 0; i < 2; ++i) {
      if (!conns[i] || !IsReadPort(conns[i]->CirclePort().Type)) continue;
      if (now < read_ports_[i].failed_until) continue;
      streams[i] = conns[i]->ReadConnection();
      if (streams[i] && !streams[i]->WithHandles([](Stream::WaitHandles) {})) {
        ReadOnce(i, *streams[i]);
        streams[i].reset();
      }
    }
    // A failed port is looked at again when its pause ends.
    auto wake = until;
    for (const ReadPort& p : read_ports_) {
      if (p.failed_until > now) wake = std::min(wake, p.failed_until);
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
    timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    // The wait runs inside each stream's WithHandles, so no descriptor is
    // closed under it; Close makes the stream's `closed` readable first.
    std::array<pollfd, 4> fds{};
    std::array<int, 4> port_of{};
    nfds_t n = 0;
    int ready = 0;
    std::function<void(int)> wait_from = [&](int i) {
      if (i == 2) {
        ready = n > 0 ? ::ppoll(fds.data(), n, &ts, nullptr) : ::ppoll(nullptr, 0, &ts, nullptr);
        return;
      }
      const bool watched = streams[i] && streams[i]->WithHandles([&](Stream::WaitHandles h) {
        port_of[n] = i;
        fds[n++] = {h.data, POLLIN, 0};
        port_of[n] = i;
        fds[n++] = {h.closed, POLLIN, 0};
        wait_from(i + 1);
      });
      if (!watched) wait_from(i + 1);
    };
    wait_from(0);
    if (ready < 0 && errno != EINTR) {
      SendError(Err(verrors::kReadFailed)
                    .Messagef("unable to read from connection: poll: %s", std::strerror(errno)));
      PauseUnlessStopped(kPause);
      continue;
    }
    if (ready <= 0) continue;
    std::array<bool, 2> read{};
    for (nfds_t k = 0; k < n; ++k) {
      const int i = port_of[k];
      if (!fds[k].revents || read[i]) continue;
      read[i] = true;
      ReadOnce(i, *streams[i]);
    }
  }
}

void BaseCircle::ReadOnce(int index, Stream& stream) {
  ReadPort& port = read_ports_[index];
  if (stream.HasDeadlines()) stream.SetReadDeadline(steady_clock::now());
  const IOResult r = stream.Read(std::span(read_buffer_.get(), kReadSize));
  if (r.timeout) return;
  if (r.err) return ReportReadFailure(index, r.err);
  port.last_failure.clear();
  std::string& pending = port.pending;
  const std::size_t scanned = pending.size();
  pending.append(reinterpret_cast<const char*>(read_buffer_.get()), r.count);
  std::size_t from = 0;
  for (std::size_t cr = pending.find('\r', scanned); cr != std::string::npos;
       cr = pending.find('\r', from)) {
    ParsePiece(std::string_view(pending).substr(from, cr + 1 - from));
    from = cr + 1;
  }
  pending.erase(0, from);
  if (pending.size() > kMaxPendingText) {
    std::string hex;
    AppendHex(hex, AsBytes(pending));
    SendError(
        Err(verrors::kUnexpectedAnswer).Messagef("unexpected reply: (%s) (%s)", hex, pending));
    pending.clear();
  }
}

void BaseCircle::ReportReadFailure(int index, const verrors::Error& err) {
  ReadPort& port = read_ports_[index];
  std::string text = err.String();
  port.backoff = text == port.last_failure
                     ? std::min<util::Duration>(2 * port.backoff, kMaxReadBackoff)
                     : util::Duration(kPause);
  port.last_failure = std::move(text);
  port.failed_until = steady_clock::now() + port.backoff;
  SendError(Err(verrors::kReadFailed).Messagef("unable to read from connection: %s", err));
}

verrors::Error BaseCircle::WritePort(CircleConnection& conn, const Command& cmd, bool debug) {
  const auto stream = conn.WriteConnection();
  if (!stream) return Err(verrors::kCircleConnectionNil, &cmd).Message("no writer connection");
  if (stream->HasDeadlines()) {
    const util::Duration timeout = IOTimeout(conn.CirclePort().Timeout);
    const Deadline deadline =
        timeout > util::Duration::zero() ? DeadlineAfter(timeout) : kNoDeadline;
    if (auto err = stream->SetWriteDeadline(deadline)) {
      // Written nowhere; the command still goes on to its wait.
      return Err(verrors::kSetDeadlineFailed, &cmd)
          .Messagef("unable to set write deadline on connection : %s", err);
    }
  }
  const Bytes frame = cmd.Encode();
  // Stamped before the write: the answer may be read before this returns.
  Command::State::Instant before;
  {
    std::unique_lock lock(cmd.s_->mu);
    before = std::exchange(cmd.s_->sent_at, NowInstant());
  }
  const IOResult r = stream->Write(frame);
  if (r.err || r.count != frame.size()) {
    {
      std::unique_lock lock(cmd.s_->mu);
      cmd.s_->sent_at = before;
    }
    if (r.err) {
      return Err(verrors::kUnsuccessfulAnswer, &cmd).Messagef("%s%s", kWriteFailedMessage, r.err);
    }
    return Err(verrors::kUnsuccessfulAnswer, &cmd)
        .Message("written data length not equal source length");
  }
  if (debug && !Stopped()) Offer(debug_commands_, cmd, "unable to send command for debug", &cmd);
  return {};
}

// --- Read workers -----------------------------------------------------------

void BaseCircle::ReadWorker(int index, std::shared_ptr<CircleConnection> conn) {
  try {
    ReadLoop(index, *conn);
  } catch (...) {
    SendError(Err(verrors::kPanic)
                  .Messagef("Have panic in read worker: %v", FaultText(std::current_exception())));
  }
  std::lock_guard lock(workers_mu_);
  --readers_running_;
  workers_cv_.notify_all();
}

// Waits in an epoll set for input between commands. While a sender holds the
// line the port's descriptor is parked there, so the answer wakes the sender
// alone; what comes between commands is read and parsed here, on the line.
void BaseCircle::ReadLoop(int index, CircleConnection& conn) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    SendError(Err(verrors::kReadFailed)
                  .Messagef("unable to read from connection: epoll: %s", std::strerror(errno)));
    return;
  }
  struct Closer {
    BaseCircle& session;
    int index, epoll;
    ~Closer() {
      std::lock_guard lock(session.line_mu_);
      session.read_ports_[index].epoll = -1;
      session.read_ports_[index].stream.reset();
      ::close(epoll);
    }
  } closer{*this, index, epoll};
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u32 = kStopping;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, stop_fd_, &stop);
  // A port's description does not change while it is connected. Without a
  // time-out, waits still end now and then to look for the stop.
  const util::Duration timeout = ReplyWait(conn.CirclePort().Timeout);
  const int wait_ms =
      static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                           std::min<util::Duration>(timeout, std::chrono::seconds(1)))
                           .count());
  // The stream in the set (held, so its `closed` descriptor stays open until
  // it leaves the set), and whether it is to be looked up again.
  std::shared_ptr<Stream> watched;
  int watched_closed = -1;
  bool look_again = true;
  while (!Stopped()) {
    // Without a stream yet, the stop is looked at as often as a read's deadline would.
    const auto stream = conn.AwaitReadConnection(timeout);
    if (!stream) continue;
    if (stream != watched || look_again) {
      std::lock_guard lock(line_mu_);
      // A closed stream's data descriptor has left the set by itself.
      if (watched) {
        watched->WithHandles(
            [&](Stream::WaitHandles h) { ::epoll_ctl(epoll, EPOLL_CTL_DEL, h.data, nullptr); });
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, watched_closed, nullptr);
      }
      watched = stream;
      watched_closed = -1;
      look_again = false;
      const bool open = stream->WithHandles([&](Stream::WaitHandles h) {
        epoll_event ev{};
        ev.events = EPOLLONESHOT | (line_busy_ ? 0u : EPOLLIN);
        ev.data.u32 = kInput;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, h.data, &ev);
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u32 = kClosing;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, h.closed, &ev) == 0) watched_closed = h.closed;
      });
      read_ports_[index].epoll = epoll;
      read_ports_[index].stream = open ? stream : nullptr;
      if (!open) look_again = true;
    }
    if (look_again) {
      // A stream closed before it could be watched: its read fails at once.
      if (!ReadBetweenCommands(index, *stream)) PauseUnlessStopped(kPause);
      continue;
    }
    epoll_event events[3];
    const int n = ::epoll_wait(epoll, events, 3, wait_ms);
    bool input = false;
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u32 == kInput) input = true;
      if (events[k].data.u32 == kClosing) input = look_again = true;  // closed, or replaced
    }
    if (input && !Stopped()) ReadBetweenCommands(index, *stream);
  }
}

bool BaseCircle::ReadBetweenCommands(int index, Stream& stream) {
  // A sender on the line reads for itself, and arms the port again when done.
  if (!TryTakeLine()) return false;
  util::Duration pause;
  {
    const LineHeld held{this};
    // It may have taken the input meanwhile, and a serial read would then
    // wait. A closed stream runs nothing here, and its read fails at once.
    bool readable = true;
    stream.WithHandles([&](Stream::WaitHandles h) {
      pollfd ready{h.data, POLLIN, 0};
      readable = ::poll(&ready, 1, 0) > 0;
    });
    if (readable) ReadOnce(index, stream);
    pause = read_ports_[index].failed_until - steady_clock::now();
  }
  PauseUnlessStopped(pause);
  return true;
}

void BaseCircle::PauseUnlessStopped(util::Duration pause) {
  for (auto until = steady_clock::now() + pause; !Stopped() && steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::min<util::Duration>(kPause, until - steady_clock::now()));
  }
}

// --- The frame parser -------------------------------------------------------

void BaseCircle::ParsePiece(std::string_view piece) {
  if (piece.empty()) return;
  const auto match = MatchFrame(piece);
  if (!match) {
    std::string hex;
    AppendHex(hex, AsBytes(piece));
    SendError(Err(verrors::kUnexpectedAnswer).Messagef("unexpected reply: (%s) (%s)", hex, piece));
    return;
  }
  if (match->kind == '$') return;  // our own request coming round the ring
  if (discarding_.load()) {
    // The answer of a command that was given up, or another late frame.
    const auto now = steady_clock::now();
    counters_.late_replies.fetch_add(1, std::memory_order_relaxed);
    last_late_ = now.time_since_epoch().count();
    return;
  }
  if (match->kind == '%') return ParseRingCheck(match->frame);

  const auto id = DecodeHex(match->cmd);
  if (id.fault != HexResult::Fault::kNone) {
    std::string hex;
    AppendHex(hex, AsBytes(match->cmd));
    SendError(Err(verrors::kDecodeFailed)
                  .Messagef("unable to decode command ID from (0x%s): %s", hex, id.message));
    return;
  }
  std::optional<Command> current;
  {
    std::shared_lock lock(mu_);
    current = current_command_;
  }
  if (!current || current->CommandID() != id.bytes[0]) {
    std::string hex;
    AppendHex(hex, AsBytes(match->frame));
    SendError(
        Err(verrors::kWrongDeviceCommand).Messagef("orphan reply: %s (%s)", match->frame, hex));
    return;
  }
  Command& cmd = *current;
  Reply reply(weak_from_this(), cmd);
  reply.Data(AsBytes(match->frame));
  if (auto [bytes, err] = reply.DecodeAsByteSlice(); err) {
    SendError(err);
    return;
  }
  if (match->kind == '!') {
    MarkAnswered(cmd);
    Deliver(cmd, AsBytes(match->frame), "unable to send reply to channel", true);
    return;
  }
  SendError(Err(verrors::kUnsuccessfulAnswer, &cmd)
                .Messagef("unsuccessful reply: (%s)", TrimSpace(match->frame)));
}

// `frame` is the matched frame: line noise before "%" is not part of it.
void BaseCircle::ParseRingCheck(std::string_view frame) {
  std::optional<Command> current;
  {
    std::shared_lock lock(mu_);
    current = current_command_;
  }
  if (!current || !current->IsCheckBrokenCircleCommand()) return;
  const std::string expected = current->String();
  if (TrimSpace(frame) != expected) {
    SendError(Err(verrors::kUnexpectedAnswer, &*current)
                  .Messagef("unexpected check broken circle reply, expected=(%s) actual=(%s)",
                            expected, TrimSpace(frame)));
    return;
  }
  MarkAnswered(*current);
  Deliver(*current, AsBytes(frame), "unable to send check circle reply", false);
}

void BaseCircle::Deliver(Command& cmd, Bytes data, std::string_view timeout_message,
                         bool set_reply_time) {
  // Stamped before the hand-over, so the sender always sees the reply time.
  if (set_reply_time) cmd.SetReplyTime();
  // Never waits: a command stays current after it is done, and a device that
  // repeats its answer must not stall the read worker once the queue is full.
  if (cmd.s_->reply_chan.TrySend(ReplyPayload{std::move(data), {}}) != util::ChannelStatus::kOk) {
    SendError(Err(verrors::kSendTimeout, &cmd).Message(std::string(timeout_message)));
  }
}

void BaseCircle::MarkAnswered(Command& cmd) {
  cmd.s_->answered_at = steady_clock::now().time_since_epoch().count();
}

}  // namespace velmor::converter

#pragma once
// The session engine shared by every kind of circle: the line, which a sender
// holds for its whole command (it writes the frame and reads the answer on its
// own thread), one read worker per read port for what arrives between
// commands, the frame parser, the ring check, and the error and debug queues.
// The transports (transports.h) only supply the port connections.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "converter/circle.h"
#include "converter/connection.h"

namespace velmor::converter {

class BaseCircle : public Circle {
 public:
  static constexpr std::chrono::seconds kChanTimeout{3};
  static constexpr std::chrono::milliseconds kPause{10};
  static constexpr std::size_t kQueueCapacity = 1000;
  // One read takes what is there up to this: a whole UDP datagram at most.
  static constexpr std::size_t kReadSize = 65536;
  // The reply wait of a read port whose time-out is 0 or less.
  static constexpr std::chrono::seconds kDefaultReplyWait{1};
  // After a command got no answer, or was answered after a repetition, the
  // line must stay quiet this long before the next command is written; what
  // arrives meanwhile is a late answer (replies carry no address, so it could
  // complete the next command).
  static constexpr std::chrono::milliseconds kQuietAfterNoReply{40};
  // A line that never falls quiet does not hold the next command longer.
  static constexpr std::chrono::seconds kMaxQuiet{1};
  // Longest pause after a read failure that repeats the one before.
  static constexpr std::chrono::seconds kMaxReadBackoff{1};
  static constexpr std::uint8_t kDefaultRetries = 4;
  // The ring check frame comes back within milliseconds on a whole ring; a
  // second write covers one lost frame, more would only hold the line.
  static constexpr std::uint8_t kRingCheckTries = 2;
  // The ring check waits this long for the converter of a "tcp-client" circle,
  // which dials the service and is not back yet right after a (re)connect.
  static constexpr std::chrono::seconds kConverterDialWait{3};
  // A read worker's text without a CR is dropped beyond this many bytes
  // (no frame comes near it), so a peer that never sends CR cannot grow it.
  static constexpr std::size_t kMaxPendingText = 1024;
  // Queue offers that wait for room on their own short-lived worker, per
  // session; beyond this a full queue drops the item at once.
  static constexpr int kMaxPendingOffers = 16;

  explicit BaseCircle(CircleType type);
  ~BaseCircle() override;

  // Installs both port connections (before Connect).
  void SetConnections(std::shared_ptr<CircleConnection> port0,
                      std::shared_ptr<CircleConnection> port1);

  verrors::Error CheckBrokenCircle() override;
  void Close() override;
  verrors::Error Connect() override;
  bool ConnectionIsCircle() const override;
  // Until every used port of a "tcp-client" circle has its converter (true),
  // or `limit` has passed (false).
  bool AwaitConverter(util::Duration limit) const override;
  Queue<Command> DebugCommands() const override { return debug_commands_; }
  Queue<Reply> DebugReplies() const override { return debug_replies_; }
  Queue<verrors::Error> Errors() const override { return errors_; }
  Queue<Event> Events() const override { return events_; }
  bool DebugMode() const override;
  void SetDebugMode(bool debug) override;
  verrors::Fields Fields() const override;
  std::string ID() const override;
  void SetID(std::string id) override;
  std::string UUID() const override;
  CircleType Type() const override;
  verrors::Error PanicHandler(const std::function<verrors::Error()>& step) override;
  std::optional<CirclePort> Port(int index) const override;
  std::array<CirclePort, 2> Ports() const override;
  Reply Send(const Command& cmd) override;
  void SendError(verrors::Error err) override;
  verrors::Error SendWithoutReply(const Command& cmd) override;
  void SetLegacyParseMode(bool) override {}
  void SetMaxRetryCount(std::uint8_t n) override;
  LinkStats Stats() const override;
  std::size_t Backlog() const override;
  util::Duration TryTime() const override;

 private:
  // What the line holder keeps of one read port between reads.
  struct ReadPort {
    // The port's read worker watches `stream` in its epoll set `epoll`; the
    // stream's descriptor is armed there only while nobody holds the line.
    int epoll = -1;
    std::shared_ptr<Stream> stream;
    // Text after the last CR, waiting for the rest of its frame.
    std::string pending;
    // A failing stream is not read again before `failed_until`; the same
    // failure again doubles the pause, so its reports stay few.
    std::string last_failure;
    util::Duration backoff{};
    std::chrono::steady_clock::time_point failed_until{};
  };

  bool Stopped() const;
  // How often `cmd` is written at most.
  int TriesOf(const Command& cmd) const;
  // A VelmorError with the session's fields (and the command's, if given).
  verrors::VelmorError Err(std::string_view type, const Command* cmd = nullptr) const;

  // The line: one holder at a time, a sender for its whole command or a read
  // worker for what arrived between commands. Senders take it in arrival
  // order, until `until` (false: not in time, or the session stops).
  bool TakeLine(std::chrono::steady_clock::time_point until);
  // Only when the line is free and no sender waits for it.
  bool TryTakeLine();
  void ReleaseLine();
  // Lets the line go when it leaves scope, also when a fault unwinds it.
  struct LineHeld {
    BaseCircle* session;
    ~LineHeld() { session->ReleaseLine(); }
  };
  // Arms (or parks) the read workers' descriptors; line_mu_ held.
  void ArmReaders(bool armed);

  // Runs `cmd` on the line: the pause and quiet interval left by the command
  // before, the writes and the reads of its answer, all on the caller's thread.
  void WriteAndWait(Command& cmd);
  // Hands the sender its last answer when no further write could be answered
  // before it stops waiting (true).
  bool OutOfTime(Command& cmd, util::Duration reply_wait);
  // From `since` the line must fall quiet before the next write; what arrives
  // meanwhile is a late frame, counted and stamped.
  void BeginQuiet(std::chrono::steady_clock::time_point since);
  // Waits out the pause after the previous command, and after one that got
  // no answer (or more than one) the quiet interval, reading what comes.
  void AwaitLineFree();
  // Reads the read ports until `until`, or until `done` holds; each frame read
  // goes through the parser.
  void ReadUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& done);
  // One read from port `index`'s stream and the parse of its whole frames;
  // a failure is reported (and paused) as the port's rule says.
  void ReadOnce(int index, Stream& stream);
  void ReportReadFailure(int index, const verrors::Error& err);
  verrors::Error WritePort(CircleConnection& conn, const Command& cmd, bool debug);
  void ReadWorker(int index, std::shared_ptr<CircleConnection> conn);
  void ReadLoop(int index, CircleConnection& conn);
  // A read worker's read of what came between commands, on the line, then the
  // port's pause after a failed read; false when a sender holds the line.
  bool ReadBetweenCommands(int index, Stream& stream);
  // Sleeps `pause`, waking early when the session stops.
  void PauseUnlessStopped(util::Duration pause);
  void ParsePiece(std::string_view piece);
  void ParseRingCheck(std::string_view frame);
  void Deliver(Command& cmd, Bytes data, std::string_view timeout_message, bool set_reply_time);
  // Stamps the answer's arrival.
  void MarkAnswered(Command& cmd);

  // Puts `item` on `queue` without blocking the caller: at once when there is
  // room, else on a short-lived worker that waits up to kChanTimeout and then
  // reports `timeout_message` (none: drop silently).
  template <typename T>
  void Offer(const Queue<T>& queue, T item, std::string_view timeout_message, const Command* cmd);

  std::mutex connect_mu_;         // held through Connect
  mutable std::shared_mutex mu_;  // guards the fields down to debug_mode_
  std::string id_;
  std::string uuid_;
  std::array<std::shared_ptr<CircleConnection>, 2> connections_;
  bool is_stopped_ = false;
  bool connected_ = false;
  std::optional<Command> current_command_;
  std::uint8_t max_retry_no_reply_command_count_ = kDefaultRetries;
  bool debug_mode_ = false;
  const CircleType circle_type_;

  const Queue<Event> events_;
  const Queue<verrors::Error> errors_;
  const Queue<Command> debug_commands_;
  const Queue<Reply> debug_replies_;

  mutable std::mutex line_mu_;  // guards the line's owner, waiters and the ports' epoll
  std::condition_variable line_cv_;
  bool line_busy_ = false;
  bool line_closing_ = false;
  std::deque<std::uint64_t> line_waiters_;
  std::uint64_t line_tickets_ = 0;
  // Touched only by the line's holder.
  std::array<ReadPort, 2> read_ports_;
  // Left uninitialised: only the bytes a read brings are ever touched.
  const std::unique_ptr<std::uint8_t[]> read_buffer_;
  // No write before this (the pause after the last answer or write).
  std::chrono::steady_clock::time_point line_free_at_{};
  // Set when the line must fall quiet, from this instant on, before the next write.
  std::optional<std::chrono::steady_clock::time_point> quiet_since_;

  // Readable once Close has let the line go: ends the read workers' waits.
  const int stop_fd_;

  // Read workers still running, waited for by Close.
  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  int readers_running_ = 0;

  std::atomic<int> pending_offers_{0};

  // While the line must fall quiet, each late frame is counted and stamped
  // (steady clock ticks) by whoever reads it.
  std::atomic<bool> discarding_{false};
  std::atomic<std::chrono::steady_clock::rep> last_late_{0};

  struct Counters {
    std::atomic<std::uint64_t> commands{0}, retries{0}, no_reply{0}, late_replies{0}, errors{0};
  };
  Counters counters_;
};

// A random version 4 UUID in its text form.
std::string NewUUID();

}  // namespace velmor::converter

// The circle's side of its link session: handing the session over, closing
// it, the commands logger and the four listeners of the session's queues.
#include <mutex>
#include <string>
#include <vector>

#include "converter/circle.h"
#include "devices/device.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "logging/registry.h"
#include "options/options.h"
#include "recovery/recovery.h"
#include "types/circle.h"
#include "types/link_errors.h"
#include "util/hex.h"

namespace velmor::types {
namespace {

using converter::Queue;

// The circle's fields for a listener's line; none once the circle is gone.
verrors::Fields FieldsOf(const std::weak_ptr<Circle>& weak) {
  // The listeners hold the circle only weakly, so a line can still be written after the circle is
  // destroyed; it then carries no circle fields rather than failing.
  const auto circle = weak.lock();
  return circle ? circle->Fields() : verrors::Fields{};
}

std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Text made only of whitespace gives an empty string. Otherwise both ends are cut, so a reply
  // "OK\r\n" becomes "OK".
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

void ListenEvents(std::weak_ptr<Circle> circle, Queue<converter::Event> queue) {
  // The loop runs until Receive yields nothing. Only then is the closing line written.
  while (auto event = queue->Receive()) {
    logging::Main()
        .WithFields(FieldsOf(circle))
        .WithField("device_index", event->DeviceIndex)
        .WithField("message", event->Message)
        .Info("Event");
  }
  // Events are logged on the main logger, unlike the other three queues, which use the commands
  // logger.
  logging::Main().Info("Circle events channel closed");
}

void ListenErrors(std::weak_ptr<Circle> circle, std::weak_ptr<converter::Circle> link,
                  std::shared_ptr<logging::Logger> logger, Queue<verrors::Error> queue) {
  while (auto err = queue->Receive()) {
    // One classification decides two separate things. An error may request a restart, be logged,
    // both or neither.
    const LinkErrorAction action = ClassifyLinkError(*err);
    if (action.restart) {
      // A restart is requested only while the circle still exists. The link is passed weakly, so
      // this listener does not keep the link alive.
      if (const auto c = circle.lock()) RequestRestart(*c, link);
    }
    if (action.log)
      logger->WithFields(FieldsOf(circle)).WithField("error", err->String()).Error("Circle error");
  }
  logger->Info("Circle errors channel closed");
}

void ListenCommands(std::weak_ptr<Circle> circle, std::shared_ptr<logging::Logger> logger,
                    Queue<converter::Command> queue) {
  while (auto command = queue->Receive()) {
    // The command is still taken from the queue when Debug is off, so the queue keeps draining.
    // Only the formatting and hex encoding of its bytes are skipped.
    if (!logger->IsLevelEnabled(logging::Level::kDebug)) continue;
    logger->WithFields(FieldsOf(circle))
        .WithFields(command->Fields())
        .WithField("command", command->String())
        .WithField("bytes", util::HexEncode(command->Encode()))
        .Debug("Command");
  }
}

void ListenReplies(std::weak_ptr<Circle> circle, std::shared_ptr<logging::Logger> logger,
                   Queue<converter::Reply> queue) {
  while (auto reply = queue->Receive()) {
    // Replies are printed at Info, while commands need Debug. A level of Info therefore shows
    // replies but not the commands behind them.
    if (!logger->IsLevelEnabled(logging::Level::kInfo)) continue;
    const converter::Bytes raw = reply->Raw();
    const converter::Command& command = reply->Command();
    logger->WithFields(FieldsOf(circle))
        .WithFields(command.Fields())
        .WithField("reply", Trim(std::string(raw.begin(), raw.end())))
        .WithField("bytes", util::HexEncode(raw))
        .WithField("command", command.String())
        .WithField("command_bytes", util::HexEncode(command.Encode()))
        .Info("Reply");
  }
}

}  // namespace

void Circle::Close() {
  std::shared_ptr<converter::Circle> link;
  std::vector<RequestQueue> queues;
  {
    // The closed flag, the link and the three request queues are taken under one lock.
    // SetConnection reads closed_ under the same lock, so a link handed over concurrently is
    // closed either here or there.
    std::unique_lock lock(*mu_);
    closed_ = true;
    link = link_;
    queues = {need_restart_, need_update_, need_status_update_};
  }
  {
    // The notification is sent while closed_mu_ is held, so a waiter that checks the closed state
    // under that mutex cannot miss it.
    std::lock_guard lock(closed_mu_);
    closed_cv_.notify_all();
  }
  // The queues and the link are closed after mu_ is released, so no record lock is held during
  // those calls. Null queues are skipped.
  for (const auto& q : queues) {
    if (q) q->Close();
  }
  if (link) link->Close();
}

void Circle::SetConnection(std::shared_ptr<converter::Circle> link) {
  bool closed;
  {
    // Handing the link to a driver only stores a reference there.
    std::unique_lock lock(*mu_);
    // Each device's driver gets the new link, including a null one, under the same lock that
    // stores link_.
    for (const auto& [addr, device] : devices_) {
      if (device->driver_) device->driver_->SetCircle(link);
    }
    link_ = link;
    closed = closed_;
  }
  // A null link only detaches the drivers; no listeners are started for it.
  if (!link) return;
  // Each call starts four new listeners on the link's own queues.
  StartListeners(link);
  // Close() took whatever link it found: one handed over later is closed
  // here, so a replaced circle never keeps a link open.
  if (closed) link->Close();
}

void Circle::StartListeners(const std::shared_ptr<converter::Circle>& link) {
  // Needs the circle to be owned by a shared_ptr. The weak reference lets the listeners run
  // without keeping the circle alive.
  const std::weak_ptr<Circle> self = weak_from_this();
  const std::string id = ID();
  // One commands logger is shared by the errors, commands and replies listeners.
  auto logger = CommandsLogger();
  recovery::Go(recovery::Guard::kRestart, "circle events " + id,
               [self, q = link->Events()] { ListenEvents(self, q); });
  recovery::Go(recovery::Guard::kRestart, "circle errors " + id,
               [self, weak_link = std::weak_ptr<converter::Circle>(link), logger,
                q = link->Errors()] { ListenErrors(self, weak_link, logger, q); });
  recovery::Go(recovery::Guard::kRestart, "circle commands " + id,
               [self, logger, q = link->DebugCommands()] { ListenCommands(self, logger, q); });
  recovery::Go(recovery::Guard::kRestart, "circle replies " + id,
               [self, logger, q = link->DebugReplies()] { ListenReplies(self, logger, q); });
}

// The logger is built once and cached under logger_mu_. Later calls return it at once, without
// reading options or touching the link's debug mode.
std::shared_ptr<logging::Logger> Circle::CommandsLogger() {
  std::shared_ptr<logging::Logger> logger;
  verrors::Error level_error;
  logging::Level level = logging::Level::kInfo;
  {
    std::lock_guard lock(logger_mu_);
    if (commands_logger_) return commands_logger_;
    logger = std::make_shared<logging::Logger>();
    logger->SetLevel(logging::Level::kInfo);
    // The logger is registered under "commands" at Info. The level from the options is applied
    // below, still under the lock.
    logging::Register("commands", logger);
    if (const options::Options* config = options::Get()) {
      if (auto parsed = logging::ParseLevel(config->CommandLogLevel)) {
        level = *parsed;
      } else {
        // If the configured level cannot be parsed, the logger stays at Info and the error is kept
        // to be logged after the lock is released.
        level_error = parsed.error();
      }
    }
    logger->SetLevel(level);
    commands_logger_ = logger;
  }
  if (level_error) {
    logging::Main()
        .WithFields(Fields())
        .WithError(level_error)
        .Error("Unable to parse log level for commands");
  }
  // The debug queues are filled only while someone may print them.
  if (const auto link = GetConnection()) {
    // Only Info and Debug print commands or replies, so debug mode is on for exactly those two
    // levels. A level above Info turns it off.
    link->SetDebugMode(level == logging::Level::kInfo || level == logging::Level::kDebug);
  }
  return logger;
}

}  // namespace velmor::types

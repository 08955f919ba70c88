/*
 * Exercises the logger's level filter, its sink (hook) dispatch, the channel-backed sink, fatal
 * exit, level parsing, the named-logger registry and InitLog. A Logger writes each entry that
 * passes its level to the output set with SetOutput, then fires its hooks in the order they were
 * added. A hook that fails or throws stops the later hooks and is reported on stderr, while the
 * line itself is still written. Hooks may log through the same logger, or ask it for its settings
 * from another thread, without deadlocking.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "logging/channel_hook.h"
#include "logging/init_log.h"
#include "logging/registry.h"

using namespace velmor;
using logging::Level;

namespace {

// Appends "name:message" to a list the test owns, so a test can see which sinks fired and in what
// order; when built with fail set it returns the "db down" error after recording the call.
class RecordingHook : public logging::Hook {
 public:
  RecordingHook(std::vector<std::string>* calls, std::string name, bool fail)
      : calls_(calls), name_(std::move(name)), fail_(fail) {}
  verrors::Error Fire(const logging::Entry& e) override {
    calls_->push_back(name_ + ":" + e.Message());
    if (fail_) return verrors::Error::Plain("db down");
    return {};
  }

 private:
  // Not owned: the vector belongs to the test and must outlive the logger that holds this hook.
  std::vector<std::string>* calls_;
  std::string name_;
  bool fail_;
};

}  // namespace

TEST(Logger, LevelFiltersStderrAndSinksAlike) {
  logging::Logger logger;
  std::vector<std::string> calls;
  std::string out;
  logger.SetOutput([&](std::string_view s) { out += s; });
  logger.AddHook(std::make_shared<RecordingHook>(&calls, "sink", false));
  // Info is below Warn, so the next line must reach neither the output nor the hook: the level
  // gates the sinks as well as the written line.
  logger.SetLevel(Level::kWarn);
  logger.Info("hidden");
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(calls.empty());
  logger.Warn("shown");
  EXPECT_NE(out.find("msg=shown"), std::string::npos);
  EXPECT_EQ(calls, std::vector<std::string>{"sink:shown"});
}

TEST(Logger, FailingSinkSkipsLaterSinksButLineIsStillWritten) {
  logging::Logger logger;
  std::vector<std::string> calls;
  std::string out;
  logger.SetOutput([&](std::string_view s) { out += s; });
  // The first sink fails, so the second is never called; the failure goes to stderr, not to the
  // output.
  logger.AddHook(std::make_shared<RecordingHook>(&calls, "first", true));
  logger.AddHook(std::make_shared<RecordingHook>(&calls, "second", false));
  // Hook failures are printed on the process's stderr, so it is captured to compare the exact
  // message.
  testing::internal::CaptureStderr();
  logger.Info("entry");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, std::vector<std::string>{"first:entry"});
  EXPECT_EQ(err, "Failed to fire hook: db down\n");
  EXPECT_NE(out.find("msg=entry"), std::string::npos);
}

TEST(Logger, SinkThatThrowsOrLogsItselfNeitherEscapesNorDeadlocks) {
  struct Throwing : logging::Hook {
    verrors::Error Fire(const logging::Entry&) override { throw std::runtime_error("sink broke"); }
  };
  struct SelfLogging : logging::Hook {
    logging::Logger* logger;
    explicit SelfLogging(logging::Logger* l) : logger(l) {}
    verrors::Error Fire(const logging::Entry&) override {
      logger->Warn("connection lost");  // written, but without re-entering the sinks
      return {};
    }
  };
  logging::Logger logger;
  std::string out;
  logger.SetOutput([&](std::string_view s) { out += s; });
  // SelfLogging fires first and its nested Warn appears on stderr. Throwing's exception is then
  // caught and reported there too, and the original line still reaches out.
  logger.AddHook(std::make_shared<SelfLogging>(&logger));
  logger.AddHook(std::make_shared<Throwing>());
  testing::internal::CaptureStderr();
  logger.Info("entry");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("msg=\"connection lost\""), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to fire hook: sink broke"), std::string::npos) << err;
  EXPECT_NE(out.find("msg=entry"), std::string::npos);
}

TEST(ChannelHook, OffersEntriesAndDropsWhenFull) {
  // Capacity one: the first entry fills the queue, so the second has nowhere to go.
  auto queue = std::make_shared<util::Channel<logging::Entry>>(1);
  logging::Logger logger;
  logger.SetOutput([](std::string_view) {});
  auto hook = std::make_shared<logging::ChannelHook>(queue);
  logger.AddHook(hook);
  logger.Info("first");
  logger.Info("second");  // the queue is full: dropped and counted, no error
  EXPECT_EQ(queue->Size(), 1u);
  EXPECT_EQ(hook->Dropped(), 1u);
  // A zero timeout takes the entry already queued without waiting; it is the first one, not the
  // second.
  EXPECT_EQ(queue->Receive(std::chrono::seconds(0)).item->Message(), "first");
}

// Nobody reads the queue: every writer still gets through, from many threads
// at once, and each line that did not fit is counted once.
TEST(ChannelHook, AQueueNobodyReadsNeverHoldsTheWriters) {
  // Eight slots fill with the first eight lines and every later one is dropped, so the drop count
  // is 4 × 2000 − 8 = 7992.
  auto queue = std::make_shared<util::Channel<logging::Entry>>(8);
  logging::Logger logger;
  std::atomic<int> written{0};
  logger.SetOutput([&](std::string_view) { ++written; });
  auto hook = std::make_shared<logging::ChannelHook>(queue);
  logger.AddHook(hook);
  constexpr int kThreads = 4, kLines = 2000;
  // The writers run inside an async task so that a hang shows up as a timed-out future instead of
  // a stuck test. The jthreads join when the vector is destroyed at the end of the lambda, so
  // "ready" means every writer has finished.
  auto flood = std::async(std::launch::async, [&] {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kLines; ++i) logger.Info("flood");
      });
    }
  });
  ASSERT_EQ(flood.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // All 8000 calls reached the output even though the hook could queue only eight of them.
  EXPECT_EQ(written.load(), kThreads * kLines);
  EXPECT_EQ(queue->Size(), 8u);
  EXPECT_EQ(hook->Dropped(), std::uint64_t{kThreads * kLines - 8});
}

// A sink hands entries to a reader on another thread, which may ask the
// logger for its settings (the live log streams format each line): that must
// not wait for the entry being written, or sink and reader wait for each other.
TEST(Logger, ReadersOfASinkNeverWaitForTheEntryBeingWritten) {
  struct AskingHook : logging::Hook {
    std::weak_ptr<logging::Logger> logger;
    std::vector<bool> answered;
    verrors::Error Fire(const logging::Entry& entry) override {
      // A reader that does not get its answer is left behind, holding the logger.
      auto answer = std::make_shared<std::promise<logging::TextFormatter>>();
      auto reply = answer->get_future();
      std::thread([l = logger.lock(), answer] { answer->set_value(l->Formatter()); }).detach();
      // A reply that has not arrived within ten seconds counts as blocked, which is what happens
      // if Formatter waits for the write in progress.
      const bool ok = reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      // The reply must also carry the formatter set below, checked by comparing its full_timestamp
      // with the one the entry reports.
      answered.push_back(ok && reply.get().full_timestamp == entry.Format().full_timestamp);
      return {};
    }
  };
  // Held by shared_ptr so the hook can keep a weak_ptr and the reader thread can lock it.
  auto logger = std::make_shared<logging::Logger>();
  logger->SetOutput([](std::string_view) {});
  logger->SetFormatter({.colors = false, .full_timestamp = true});
  auto hook = std::make_shared<AskingHook>();
  hook->logger = logger;
  logger->AddHook(hook);
  logger->Info("one");
  logger->Info("two");
  // One true per entry: both entries were answered while their write was still inside the hook.
  EXPECT_EQ(hook->answered, (std::vector<bool>{true, true}));
}

TEST(Logger, FatalWritesThenExitsWithOne) {
  // EXPECT_EXIT runs the block in a child process. Fatal must write its line to stderr, where the
  // regex looks for it, and then exit with status 1.
  EXPECT_EXIT(
      {
        logging::Logger logger;
        logger.SetFormatter({});
        logger.Fatal("last words");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"last words\"");
}

TEST(ParseLevel, AcceptsEveryNameInAnyCase) {
  const std::pair<const char*, Level> cases[] = {
      {"PANIC", Level::kPanic}, {"fatal", Level::kFatal},  {"Error", Level::kError},
      {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"info", Level::kInfo},
      {"DeBuG", Level::kDebug}, {"trace", Level::kTrace},
  };
  // ParseLevel gives a value that is dereferenced for a known name and is falsy for an unknown one
  // such as "verbose".
  for (const auto& [name, level] : cases) EXPECT_EQ(*logging::ParseLevel(name), level) << name;
  EXPECT_FALSE(logging::ParseLevel("verbose"));
  // The text form of Warn is "warning", even though "warn" also parses to it.
  EXPECT_EQ(logging::LevelText(Level::kWarn), "warning");
}

TEST(ChangeLevel, ChangesTheNamedLoggersOnly) {
  auto http = std::make_shared<logging::Logger>();
  auto c1 = std::make_shared<logging::Logger>();
  auto c2 = std::make_shared<logging::Logger>();
  // Registering the same type twice keeps both loggers under it, so one ChangeLevel call reaches
  // each of them.
  logging::Register("http", http);
  logging::Register("commands", c1);
  logging::Register("commands", c2);

  // Type names match regardless of case ("HTTP" finds "http"), and success is a falsy error.
  EXPECT_FALSE(logging::ChangeLevel("HTTP", "debug"));
  EXPECT_EQ(http->GetLevel(), Level::kDebug);
  EXPECT_FALSE(logging::ChangeLevel("commands", "error"));
  EXPECT_EQ(c1->GetLevel(), Level::kError);
  EXPECT_EQ(c2->GetLevel(), Level::kError);

  // An unregistered type yields a typed error whose text names the type.
  auto wrong_type = logging::ChangeLevel("disk", "info");
  ASSERT_TRUE(wrong_type.AsVelmorError());
  EXPECT_TRUE(wrong_type.AsVelmorError()->IsType("wrong type"));
  EXPECT_EQ(wrong_type.String(), "Wrong log type: disk");
  auto wrong_level = logging::ChangeLevel("commands", "loud");
  ASSERT_TRUE(wrong_level.AsVelmorError());
  EXPECT_TRUE(wrong_level.AsVelmorError()->IsType("wrong level"));
  // A bad level name changes nothing: c1 keeps the error level set earlier.
  EXPECT_EQ(c1->GetLevel(), Level::kError);
}

TEST(InitLog, BadSettings) {
  logging::Logger http;
  // A bad level in either field is returned as an error.
  EXPECT_TRUE(logging::InitLog(http, {.level = "loud", .http_level = "info", .syslog = ""}));
  EXPECT_TRUE(logging::InitLog(http, {.level = "info", .http_level = "loud", .syslog = ""}));
  // On success the logger passed in takes http_level, here error.
  EXPECT_FALSE(logging::InitLog(http, {.level = "info", .http_level = "error", .syslog = ""}));
  EXPECT_EQ(http.GetLevel(), Level::kError);
  // This syslog value is not returned as an error. InitLog exits the process with status 1 and
  // prints the allowed forms, so the call runs in a child process.
  EXPECT_EXIT(logging::InitLog(
                  http, {.level = "info", .http_level = "info", .syslog = "127.0.0.1:514/http"}),
              testing::ExitedWithCode(1),
              "\\[log\\]syslog can be either 'local' or 'host:port/protocol'");
}

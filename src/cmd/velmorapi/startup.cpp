#include "cmd/velmorapi/startup.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "api/routes.h"
#include "api/server.h"
#include "cmd/velmorapi/flags.h"
#include "cmd/velmorapi/metrics_sources.h"
#include "cmd/velmorapi/signals.h"
#include "cmd/velmorapi/stop.h"
#include "cmd/velmorapi/version.h"
#include "db/db.h"
#include "db/log_table_hook.h"
#include "events/events.h"
#include "i18n/i18n.h"
#include "logging/init_log.h"
#include "logging/registry.h"
#include "logging/syslog_hook.h"
#include "metrics/metrics.h"
#include "options/options.h"
#include "processors/alarms/alarms.h"
#include "processors/logcleaners/logcleaners.h"
#include "processors/scheme/scheme.h"
#include "recovery/recovery.h"
#include "request/request.h"
#include "shutdown/shutdown.h"
#include "types/model/data_model.h"
#include "util/channel.h"

namespace velmor::cmd {
namespace {

std::string Program(const std::vector<std::string>& args) {
  return args.empty() ? std::string("velmorapi") : args.front();
}

// Counts a fault caught by a worker guard, on a worker of its own: the guard
// does not wait for it.
void PanicHandler() { std::thread(metrics::AddPanic).detach(); }

// A stored alarm of a circle that is no longer stored (deleted while this
// process was stopped, or left out of a restored backup) is never polled again.
void ClearAlarmsOfRemovedCircles() {
  auto* alarms = processors::alarms::Get();
  const auto scheme = processors::scheme::Get();
  if (!alarms || !scheme) return;
  // Read first: the list asks with its own lock held.
  const auto stored = scheme->GetCircles();
  alarms->ClearRemoved([&](const types::AlarmPoint& p) { return !stored.contains(p.CircleID); },
                       util::Time::Now());
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  auto& log = logging::Main();
  const std::string program = Program(args);
  logging::SetProgramName(program);

  const std::string version_text =
      util::Sprintf("%s: git commit=%s on branch=%s build date=%s version=%s", program, kGitCommit,
                    kGitBranch, kBuildDate, kVersion);
  log.Warn(version_text);
  auto format = log.Formatter();
  format.full_timestamp = true;
  log.SetFormatter(format);

  const auto parsed = ParseFlags({args.begin() + (args.empty() ? 0 : 1), args.end()});
  if (parsed.outcome == FlagsResult::Outcome::kHelp) {
    std::fputs(Usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagsResult::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), Usage(program).c_str());
    return 2;
  }
  if (parsed.flags.routes) {
    std::fputs(api::BuildRouter({}).Table().c_str(), stdout);
    return 0;
  }
  recovery::SetPanicHandler(PanicHandler);

  auto http_log = std::make_shared<logging::Logger>();
  http_log->SetFormatter({});
  http_log->SetLevel(logging::Level::kInfo);
  log.SetLevel(logging::Level::kDebug);

  if (auto err = options::LoadConfig(parsed.flags.config)) {
    log.WithField("error", err.String())
        .WithField("config_name", parsed.flags.config)
        .Fatal("Unable to load configuration file");
  }
  const auto& opts = *options::Get();
  if (auto err = logging::InitLog(
          *http_log,
          {.level = opts.LogLevel, .http_level = opts.HTTPLogLevel, .syslog = opts.Syslog})) {
    log.WithField("error", err.String()).Fatal("Unable to initialize log system");
  }
  options::SetVersion(std::string(kVersion));

  // HTTP request log and metrics.
  request::SetLogger(http_log);
  request::SetRequestHook(metrics::AddHTTPRequest);
  request::SetResponseHook(metrics::AddHTTPResponse);
  metrics::Init();

  if (auto err = db::Init(opts.DBType, opts.DBDSN, opts.DBTimeout)) {
    log.WithField("error", err.String()).Fatal("Unable to initialize databases");
  }
  types::model::Init(opts.AuthAdminPassword);
  auto* model = types::model::Get();
  if (!model) {
    log.WithField("error", "no data model for database type " + opts.DBType)
        .Fatal("Unable to initialize database models");
  }
  if (auto err = model->InitDatabase()) {
    log.WithField("error", err.String()).Fatal("Unable to initialize database models");
  }
  if (auto err = processors::logcleaners::Init(model)) {
    log.WithField("error", err.String()).Fatal("Unable to initialize cleaners");
  }
  auto sink = db::LogTableHook::New(db::Get(), "logs", opts.DBTimeout);
  if (!sink) {
    log.WithField("error", sink.error().String()).Fatal("Unable to create the database log sink");
  }
  log.AddHook(*sink);

  // The alarm list is read before the first event can change it.
  if (auto err = processors::alarms::Init(types::model::Shared())) {
    log.WithField("error", err.String()).Fatal("Unable to initialize alarms");
  }
  // The bus accepts events before the scheme starts: the first discovery
  // publishes "device found" for every device, and those must be stored.
  events::Init(types::model::Shared(), opts.DBEventBacklog, processors::alarms::Observer());
  if (auto err = processors::scheme::Init()) {
    auto entry = log.WithError(err);
    if (const auto* v = err.AsVelmorError()) entry = v->LoggerEntry(log);
    entry.Fatal("Unable to initialize scheme");
  }
  ClearAlarmsOfRemovedCircles();
  shutdown::SetStopHook(StopSchemeAndEvents);
  WireMetricsSources(*sink);

  // Translation.
  if (auto err = i18n::Init()) {
    log.WithField("error", err.String()).Fatal("Unable to initialize i18n");
  }

  logging::Register("main", std::shared_ptr<logging::Logger>(&log, [](logging::Logger*) {}));
  logging::Register("http", http_log);

  // HTTP API: serves on a worker of its own; kept until the process ends so
  // that the signal worker can stop it.
  auto server = api::Server::Init(version_text);
  if (!server) log.WithField("error", server.error().String()).Fatal("Unable to server HTTP API");
  static api::Server* api_server = server->release();
  recovery::Go(recovery::Guard::kRestart, "http-serve", [] {
    auto err = api_server->ListenAndServe();
    if (api::Server::IsServerClosed(err)) {
      logging::Main().Info("HTTP server closed");
    } else {
      logging::Main().WithField("error", err.String()).Fatal("Unable to server HTTP API");
    }
  });
  // The entry point blocks on this hand-over until the signal worker is done;
  // it outlives both, since the process ends without destroying it. The stop
  // is taken over as soon as the server runs: a client that sees the API
  // answer may stop the service at once, and gets the graceful stop.
  static auto* done = new util::Channel<int>(0);
  StartSignalWorker([] {
    // Health answers 503 from here on; running requests finish (at most 120 s).
    (void)api_server->Stop();
    shutdown::RunStopHook();
    done->Send(0, std::chrono::hours(24 * 365));
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log.WithField("addr", opts.APIAddr).Info("HTTP API server started");
  done->Receive();
  db::Close();
  return 0;
}

}  // namespace velmor::cmd

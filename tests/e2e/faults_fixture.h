#pragma once
// Faults end to end: the real service, a velmorsim ring stored with the
// shipped defaults (port time-out 1 s, status period 2 s) and a PostgreSQL
// cluster, which may be one of the test's own so that the test can kill it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "cmd/velmorapi/service.h"
#include "db/pool.h"
#include "types/circle.h"
#include "types/model/pgsql.h"
#include "util/json.h"
#include "velmorsim/sim_process.h"

namespace velmor::e2e::faults {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = util::Json;

// What an installation stores unless an operator changes it.
inline constexpr auto kPortTimeout = 1s;
inline constexpr auto kStatusPeriod = 2s;
inline constexpr const char* kCircle = "faults";
inline constexpr const char* kAdminPassword = "faults-admin-pass";

inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// The first column of the first row of `sql` as an integer, or -1. A pool of
// its own each time: the cluster may have been restarted since the last call.
inline std::int64_t Count(const std::string& dsn, const std::string& sql) {
  auto pool = db::Pool::Open(dsn, {.max_connections = 1, .timeout = 10s, .setup = {}});
  if (!pool) return -1;
  auto rows = (*pool)->Query(db::After(10s), sql);
  if (!rows || rows->Size() == 0) return -1;
  return (*rows)[0].Get<std::int64_t>(0).value_or(-1);
}

inline bool Exec(const std::string& dsn, const std::string& sql) {
  auto pool = db::Pool::Open(dsn, {.max_connections = 1, .timeout = 10s, .setup = {}});
  return pool && !(*pool)->Exec(db::After(10s), sql);
}

// Entries of /proc/<pid>/<what>: "task" (threads) or "fd" (descriptors).
inline int ProcEntries(pid_t pid, const char* what) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Resident memory of the process in KiB, from /proc/<pid>/status.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A throw-away PostgreSQL cluster in a temporary directory on a free
// loopback port, run as the "postgres" user when the test runs as root. The
// postmaster is a child of the test, so the test can kill it by pid.
class Cluster {
 public:
  // Nothing, with the reason in `why`, when the server programs are missing
  // or the cluster does not come up.
  static std::unique_ptr<Cluster> Make(std::string& why) {
    std::unique_ptr<Cluster> c(new Cluster());
    if (c->bin_.empty()) {
      why = "no PostgreSQL server programs under /usr/lib/postgresql";
      return nullptr;
    }
    fs::create_directories(c->dir_);
    if (!c->Own(c->dir_)) {
      why = "cannot hand " + c->dir_.string() + " to the postgres user";
      return nullptr;
    }
    const int rc = c->Run({(c->bin_ / "initdb").string(), "-D", c->Data(), "-U", "velmor",
                           "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8", "-N"},
                          false);
    if (rc != 0) {
      why = "initdb failed:\n" + c->Log();
      return nullptr;
    }
    if (!c->Start()) {
      why = "the cluster did not start:\n" + c->Log();
      return nullptr;
    }
    if (!Exec(c->DSN("postgres"), "CREATE DATABASE velmor")) {
      why = "cannot create the database";
      return nullptr;
    }
    return c;
  }

  ~Cluster() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string DSN(const std::string& db = "velmor") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db +
           " user=velmor connect_timeout=5";
  }
  pid_t Pid() const { return pid_; }
  std::string Log() const {
    std::ifstream in(dir_ / "server.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Starts the postmaster on the cluster's port and waits until it takes
  // connections. After a kill, the old server's backends may hold its shared
  // memory for a moment: a start refused for that is tried again.
  bool Start() {
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
      pid_ = Spawn({(bin_ / "postgres").string(), "-D", Data(), "-p", std::to_string(port_), "-k",
                    dir_.string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                    "max_connections=100"},
                   true);
      for (auto up = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < up;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (Count(DSN("postgres"), "SELECT 1") == 1) return true;
        std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) return false;  // runs but takes no connections
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // SIGKILL to the postmaster alone, as a crash or the OOM killer would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Fast shutdown, waiting for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         ::waitpid(pid_, &status, WNOHANG) == 0;) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

 private:
  Cluster()
      : dir_(fs::temp_directory_path() /
             ("velmor-faults-pg-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
        port_(velmor::testing::FreePort()) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (fs::exists(it->path() / "bin/postgres")) found.push_back(it->path() / "bin");
    }
    std::ranges::sort(found, [](const fs::path& a, const fs::path& b) {
      return std::stoi(a.parent_path().filename()) < std::stoi(b.parent_path().filename());
    });
    if (!found.empty()) bin_ = found.back();
    if (::getuid() == 0) {
      if (const passwd* pw = ::getpwnam("postgres")) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
      }
    }
  }

  std::string Data() const { return (dir_ / "data").string(); }

  bool Own(const fs::path& p) const {
    if (::getuid() != 0) return true;
    return uid_ != 0 && ::chown(p.c_str(), uid_, gid_) == 0;
  }

  // Starts `argv` as the cluster's owner with its output in server.log; with
  // `tied`, the child dies with the test.
  pid_t Spawn(const std::vector<std::string>& argv, bool tied) const {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::getuid() == 0 && (::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
    // After the change of user, which clears it.
    if (tied) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int Run(const std::vector<std::string>& argv, bool tied) const {
    const pid_t pid = Spawn(argv, tied);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static inline int counter_ = 0;
  fs::path dir_;
  fs::path bin_;
  int port_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
};

// A velmorsim ring stored as one circle with its devices enabled, and the
// service started on it. Made on the test's main thread: the simulator and
// the service die with the thread that started them.
class Site {
 public:
  // `devices` S1 detectors at addresses 1..devices; `db_settings`, more lines
  // of the configuration's [db] section.
  Site(std::string dsn, int devices, std::string db_settings = {},
       util::Duration restore_broken_period = 60s)
      : dsn_(std::move(dsn)),
        devices_(devices),
        db_settings_(std::move(db_settings)),
        restore_broken_period_(restore_broken_period),
        api_port_(velmor::testing::FreePort()) {
    std::vector<std::string> args{"--tcp-server", "127.0.0.1:0", "--tcp-server", "127.0.0.1:0",
                                  "--control",    "127.0.0.1:0", "--latency",    "1ms"};
    for (int a = 1; a <= devices_; ++a) {
      args.push_back("--device");
      args.push_back(std::to_string(a) + ":S1");
    }
    sim_ = std::make_unique<sim::testing::SimProcess>(args);
  }

  // Stores the ring and starts the service; the reason when that failed.
  std::string Start() {
    if (!sim_->ready()) return "velmorsim did not start";
    auto pool = db::Pool::Open(dsn_, {.max_connections = 2, .timeout = 20s, .setup = {}});
    if (!pool) return "database: " + pool.error().String();
    types::model::Pgsql model(*pool, kAdminPassword);
    if (auto err = model.InitDatabase()) return "schema: " + err.String();
    // Another test of this process may have used the database.
    if (!Exec(dsn_, "TRUNCATE events, devices, circles")) return "cannot empty the tables";
    types::BaseCircle ring;
    ring.ID = kCircle;
    ring.Type = "tcp-server";
    // As many places as detectors: the start pass asks no silent address.
    ring.MaxDevicesCount = static_cast<std::uint8_t>(devices_);
    ring.Ports = {
        converter::CirclePort{sim_->PortAddr(0), kPortTimeout, converter::PortType::kTX, {}},
        converter::CirclePort{sim_->PortAddr(1), kPortTimeout, converter::PortType::kRX, {}}};
    auto circle = types::Circle::New(ring);
    circle->Enable();
    circle->SetUpdatePeriod(60s);
    circle->SetStatusUpdatePeriod(kStatusPeriod);
    circle->SetRestoreBrokenPeriod(restore_broken_period_);
    if (auto err = model.PutCircle(*circle)) return "circle: " + err.String();
    for (int a = 1; a <= devices_; ++a) {
      if (auto err = model.PutDeviceData({DeviceID(a), "device", "", "", true}))
        return "device: " + err.String();
    }
    return StartService();
  }

  // Starts the service (again) and waits until every device answers.
  std::string StartService() {
    const std::string config =
        "[log]\nlevel = \"info\"\ncommands_log_level = \"warn\"\n[api]\naddr = \"127.0.0.1:" +
        std::to_string(api_port_) + "\"\n[auth]\nsecret = \"faults-secret\"\nadmin_password = \"" +
        kAdminPassword + "\"\n[db]\ndsn = \"" + dsn_ + "\"\ntimeout = \"5s\"\n" + db_settings_;
    service_.reset();
    service_ = std::make_unique<velmor::testing::Service>(
        std::vector<std::string>{"-config", "site"},
        std::map<std::string, std::string>{{"site.toml", config}});
    if (!service_->WaitForStderr("HTTP API server started", 60s)) return "no HTTP server";
    token_ = Login();
    if (token_.empty()) return "admin cannot log in";
    if (!WaitUntil([&] { return ActiveDevices() == devices_; }, 60s))
      return "the devices were not found";
    return {};
  }

  // A failed test keeps the whole log of the service for a look afterwards.
  ~Site() {
    if (!service_ || !::testing::Test::HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path kept = fs::temp_directory_path() /
                          ("velmorapi-" + std::string(info ? info->name() : "faults") + ".log");
    std::ofstream(kept) << service_->Stderr();
    std::cerr << "service log kept in " << kept.string() << "\n";
  }

  velmor::testing::Service& service() { return *service_; }
  sim::testing::SimProcess& sim() { return *sim_; }
  pid_t Pid() const { return service_->Pid(); }
  int devices() const { return devices_; }
  static std::string DeviceID(int addr) {
    return std::string(kCircle) + "." + std::to_string(addr);
  }

  velmor::testing::HttpResponse Call(const std::string& method, const std::string& target,
                                     const std::string& body = {}) {
    std::vector<std::string> headers;
    if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    velmor::testing::HttpClient c(api_port_);
    return c.Do(method, target, body, headers);
  }
  std::string Login() {
    velmor::testing::HttpClient c(api_port_);
    auto r =
        c.Do("POST", "/v1/login", Json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
             {"Content-Type: application/json"});
    if (r.status != 200) return "";
    return Json::parse(r.body, nullptr, false).value("token", "");
  }
  const std::string& token() const { return token_; }
  int api_port() const { return api_port_; }

  // The circle as the scheme shows it, or null.
  Json Circle() {
    const auto scheme = Json::parse(Call("GET", "/v1/scheme").body, nullptr, false);
    if (!scheme.is_object() || !scheme.contains("circles")) return Json();
    const auto& circles = scheme["circles"];
    return circles.contains(kCircle) ? circles[kCircle] : Json();
  }
  int ActiveDevices() {
    const auto circle = Circle();
    if (!circle.is_object() || !circle.contains("devices")) return -1;
    int n = 0;
    for (const auto& [addr, d] : circle["devices"].items()) n += d.value("active", false) ? 1 : 0;
    return n;
  }

  // A metric of the process (a counter without labels), or -1.
  double Metric(const std::string& name) {
    const auto page = Call("GET", "/metrics").body;
    std::smatch m;
    const std::regex re("\\nmt_template_" + name + " ([0-9.e+]+)\\n");
    return std::regex_search(page, m, re) ? std::stod(m[1].str()) : -1;
  }

  // Switches bit 0 (alarm on an S1) of the device's status byte.
  bool SetAlarm(int addr, bool on) {
    const auto r =
        sim_->Control({{"cmd", "status"}, {"addr", addr}, {"port", 0}, {"value", on ? 1 : 0}});
    return r.is_object() && r.value("ok", false);
  }

  // Lines of the service's log with the message `msg` for the device.
  int LoggedFor(const std::string& msg, int addr) const {
    const std::string log = service_->Stderr();
    const std::string want =
        "msg=\"" + msg + "\" circle_id=" + kCircle + " device_id=" + std::to_string(addr) + " ";
    int n = 0;
    for (auto at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) ++n;
    return n;
  }

  // The last part of the service's log, for a failure message.
  std::string LogTail(std::size_t bytes = 16384) const {
    const auto log = service_->Stderr();
    return log.substr(log.size() > bytes ? log.size() - bytes : 0);
  }

 private:
  std::string dsn_;
  int devices_;
  std::string db_settings_;
  util::Duration restore_broken_period_;
  int api_port_;
  std::unique_ptr<sim::testing::SimProcess> sim_;
  std::unique_ptr<velmor::testing::Service> service_;
  std::string token_;
};

// Flips the alarm of every device of the site in turn on its own worker,
// until destroyed; the flips it made, per device.
class AlarmToggler {
 public:
  AlarmToggler(Site& site, std::chrono::milliseconds pause) : flips_(site.devices() + 1) {
    worker_ = std::jthread([this, &site, pause](std::stop_token stop) {
      std::vector<bool> on(site.devices() + 1, false);
      while (!stop.stop_requested()) {
        for (int a = 1; a <= site.devices() && !stop.stop_requested(); ++a) {
          if (site.SetAlarm(a, !on[a])) {
            on[a] = !on[a];
            ++flips_[a];
          }
          std::this_thread::sleep_for(pause);
        }
      }
    });
  }
  void Stop() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }
  ~AlarmToggler() { Stop(); }
  int Flips() const {
    int n = 0;
    for (const auto& f : flips_) n += f.load();
    return n;
  }

 private:
  std::vector<std::atomic<int>> flips_;
  std::jthread worker_;
};

}  // namespace velmor::e2e::faults

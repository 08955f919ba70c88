// Backup, restore, self-update and the host endpoints through the real binary
// on a loopback port, with a velmorsim ring and the test database.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/http_client.h"
#include "cmd/velmorapi/service.h"
#include "db/test_database.h"
#include "processors/api/backup.h"
#include "processors/api/backup_zip.h"
#include "util/json.h"
#include "velmorsim/sim_process.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = util::Json;

// The password the admin logs in with before a restore; the config also sets kRestorePassword, and
// the restored users answer only to that one.
constexpr const char* kAdminPassword = "maintenance-admin-pass";
constexpr const char* kRestorePassword = "restored-users-pass";
constexpr const char* kCircle = "ring";
// 256 MiB, that is 268435456 bytes; the upload tests announce or stream more than this and expect
// 413.
constexpr std::size_t kUploadCap = std::size_t{256} << 20;
// The boundary here must match the one Form writes.
const std::string kFormType = "Content-Type: multipart/form-data; boundary=Bnd7x";

// Builds a one-part multipart body whose file field is named "file".
std::string Form(const std::string& file_name, const std::string& content) {
  return "--Bnd7x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--Bnd7x--\r\n";
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip wrapper instead of a zlib one.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack lets the single Z_FINISH call below finish the whole stream in one
  // buffer.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Query(const std::string& sql) {
  // Opens a new one-connection pool for each query. It returns the first column of the first row
  // as text, the error text when the query fails, and "no pool" when no pool opens; a NULL value
  // comes back as "".
  auto pool = db::Pool::Open(TestDatabase::Get()->DSN(),
                             {.max_connections = 1, .timeout = 20s, .setup = {}});
  if (!pool) return "no pool";
  auto rows = (*pool)->Query(db::After(20s), sql);
  if (!rows) return rows.error().String();
  return (*rows)[0].Get<std::string>(0).value_or("");
}

// What a restore replaces: groups, users with their password digests,
// circles and the event count.
std::string Snapshot() {
  // Folds the whole replaceable state into one string, so a test can compare it before and after
  // with a single string equality.
  return Query(
      "SELECT concat_ws('|', (SELECT string_agg(name, ',' ORDER BY name) FROM groups), "
      "(SELECT string_agg(name || encode(hash, 'hex'), ',' ORDER BY name) FROM users), "
      "(SELECT string_agg(id, ',' ORDER BY id) FROM circles), (SELECT count(*) FROM events))");
}

// The peak resident memory of a process, in KiB.
long PeakRSS(pid_t pid) {
  // The VmHWM line of /proc/<pid>/status gives the peak resident set in kB; atol skips the spaces
  // after the colon. The function returns -1 when the line is absent.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class Maintenance : public ::testing::Test {
 protected:
  // A failure here must fail every test: gtest would report the suite's
  // tests as skipped, and ctest would count them so.
  static void SetUpTestSuite() {
    // Without a test database nothing is prepared and setup_error_ stays empty; SetUp then leaves
    // each test to VELMOR_REQUIRE_DATABASE.
    if (TestDatabase::Get()) setup_error_ = Prepare();
  }
  static std::string Prepare() {
    // The pid in the directory name keeps concurrent runs apart.
    dir_ = fs::temp_directory_path() / ("velmor-maintenance-" + std::to_string(::getpid()));
    for (const char* sub : {"tmp", "opt", "systemd"}) fs::create_directories(dir_ / sub);
    // The port is chosen before the config is written, because the config carries the listen
    // address.
    port_ = FreePort();
    config_ = "[log]\nlevel = \"info\"\n[api]\naddr = \"127.0.0.1:" + std::to_string(port_) +
              "\"\nexecutable_directory = \"" + (dir_ / "opt").string() +
              "\"\nsystemd_directory = \"" + (dir_ / "systemd").string() +
              "\"\n[auth]\nsecret = \"maintenance-secret\"\nadmin_password = \"" + kAdminPassword +
              "\"\nrestore_password = \"" + kRestorePassword + "\"\n[db]\ndsn = \"" +
              TestDatabase::Get()->DSN() + "\"\ntimeout = \"20s\"\n";
    // Each step needs the one before it: the service, then the admin token, a group, a user in
    // that group, and finally the reader token. The first failure's text becomes the suite error.
    if (auto err = StartService(); !err.empty()) return err;
    token_ = Login("admin", kAdminPassword);
    if (token_.empty()) return "admin cannot log in";
    // The readers group can read, so reader_ is enough for the system endpoints tested below.
    auto g = Call("POST", "/v1/groups", Json{{"name", "readers"}, {"can_read", true}}.dump());
    if (g.status != 200) return "group: " + g.body;
    auto u = Call("POST", "/v1/users",
                  Json{{"name", "reader"},
                       {"password", "reader-pass"},
                       {"group_id", Json::parse(g.body)["id"]},
                       {"enabled", true}}
                      .dump());
    if (u.status != 200) return "user: " + u.body;
    reader_ = Login("reader", "reader-pass");
    return reader_.empty() ? "reader cannot log in" : "";
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete sim_;
    sim_ = nullptr;
    ::unsetenv("TMPDIR");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    // Each test first requires the database and then fails on any suite preparation error, so a
    // failed Prepare fails the tests instead of skipping them.
    VELMOR_REQUIRE_DATABASE();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // A service on the test database whose temporary files go to dir_/tmp;
  // its log when it does not come up.
  static std::string StartService() {
    // Also called to start the service again after a restore has stopped it, so the previous
    // Service object is deleted first.
    delete service_;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    service_ = new Service({"-config", "site"}, {{"site.toml", config_}});
    ::unsetenv("TMPDIR");
    // An empty string means the start-up line appeared within 60 s; otherwise the service's stderr
    // is returned for the report.
    return service_->WaitForStderr("HTTP API server started", 60s) ? "" : service_->Stderr();
  }
  // A velmorsim ring with a T1 device at address 5, found by the service.
  // velmorsim listens before the circle exists, so the first ring check finds
  // the ring whole; its converter page is on port 80 of a loopback address of
  // this run (when that port is taken, whatever serves it stands in).
  static void StartRing() {
    const std::string host = "127.0.0." + std::to_string(2 + ::getpid() % 250);
    const std::vector<std::string> ring = {"--tcp-server", host + ":0", "--tcp-server", host + ":0",
                                           "--latency",    "1ms",       "--device",     "5:T1"};
    auto with_page = ring;
    with_page.insert(with_page.end(), {"--web", host + ":80"});
    sim_ = new sim::testing::SimProcess(with_page);
    // When velmorsim does not come up with the web page on port 80, the ring is started again
    // without --web.
    if (!sim_->ready()) {
      delete sim_;
      sim_ = new sim::testing::SimProcess(ring);
    }
    ASSERT_TRUE(sim_->ready());
    auto port = [](const std::string& addr, int role) {
      return Json{{"addr", addr}, {"timeout", 20'000'000}, {"type", role}};
    };
    const Json circle{
        {"id", kCircle},
        {"type", "tcp-server"},
        {"ports", Json::array({port(sim_->PortAddr(0), 3), port(sim_->PortAddr(1), 2)})},
        {"enabled", true},
        {"update_period", 600'000'000'000LL},
        {"status_update_period", 200'000'000LL},
        {"restore_broken_period", 60'000'000'000LL}};
    // The circle is created with the simulator's two port addresses; 204 means it was accepted.
    ASSERT_EQ(Call("POST", "/v1/scheme/circle", circle.dump()).status, 204);
    // A short search beside the circle's own long one.
    ASSERT_EQ(
        Call("GET", std::string("/v1/scheme/circle/") + kCircle + "/update?begin=1&end=8").status,
        204);
    bool found = false;
    // Polls once a second, for up to 60 s, until device 5 appears under the circle. Parsing with
    // exceptions off makes a non-JSON body fail is_object instead of throwing.
    for (int i = 0; !found && i < 60; ++i) {
      std::this_thread::sleep_for(1s);
      const auto scheme = Json::parse(Call("GET", "/v1/scheme").body, nullptr, false);
      found = scheme.is_object() && scheme["circles"][kCircle]["devices"].contains("5");
    }
    ASSERT_TRUE(found) << service_->Stderr();
  }
  // Each call uses a new connection. The token default is evaluated at every call, so reassigning
  // token_ changes later calls.
  static HttpResponse Call(const std::string& method, const std::string& target,
                           const std::string& body = {}, std::vector<std::string> headers = {},
                           const std::string& token = token_) {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    // The JSON Content-Type is added only when the caller passed no headers besides the token. For
    // example, Upload passes kFormType, which makes two headers with a token, so no JSON type is
    // added.
    if (!body.empty() && headers.size() == (token.empty() ? 0u : 1u)) {
      headers.push_back("Content-Type: application/json");
    }
    HttpClient c(port_);
    return c.Do(method, target, body, headers);
  }
  static HttpResponse Upload(const std::string& route, const std::string& file_name,
                             const std::string& content) {
    return Call("POST", route, Form(file_name, content), {kFormType});
  }
  static std::string Login(const std::string& user, const std::string& password) {
    // The empty token keeps the Authorization header out of the login request.
    auto r =
        Call("POST", "/v1/login", Json{{"username", user}, {"password", password}}.dump(), {}, "");
    return r.status == 200 ? Json::parse(r.body)["token"].get<std::string>() : "";
  }
  static Json Body(const HttpResponse& r) { return Json::parse(r.body, nullptr, false); }
  // A member of the error body; empty when the body is no JSON object.
  static std::string ErrorPart(const HttpResponse& r, const char* member) {
    const auto j = Body(r);
    // value() falls back to "" when the member is missing.
    return j.is_object() ? j.value(member, "") : "";
  }
  // Upload files the service left behind.
  static int LeftUploads() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
      // Counts only the service's upload temporaries in dir_/tmp; other files there are ignored.
      n += e.path().filename().string().starts_with("velmorapi_upload_");
    }
    return n;
  }
  static std::string JournalActions() {
    // All journal actions joined by commas, or "" when the journal is empty.
    return Query("SELECT coalesce(string_agg(action, ','), '') FROM users_log");
  }

  static inline Service* service_ = nullptr;
  static inline sim::testing::SimProcess* sim_ = nullptr;
  static inline int port_ = 0;
  static inline fs::path dir_;
  static inline std::string config_, token_, reader_;
  static inline std::string setup_error_;
};

TEST_F(Maintenance, SystemInformationAndSerialPorts) {
  // Which answer is expected depends on whether /usr/bin/sensors exists on the test host.
  const bool has_sensors = fs::exists("/usr/bin/sensors");
  auto info = Call("GET", "/v1/system/info", {}, {}, reader_);
  if (has_sensors) {
    ASSERT_EQ(info.status, 200) << info.body;
    for (const char* key : {"temperatures", "memory", "swap", "partitions"}) {
      EXPECT_TRUE(Body(info).contains(key)) << key;
    }
    EXPECT_GT(Body(info)["memory"].value("total", 0LL), 0);
  } else {
    ASSERT_EQ(info.status, 500) << info.body;
    EXPECT_EQ(ErrorPart(info, "error_type"), "parse data error");
    EXPECT_EQ(ErrorPart(info, "message").rfind("unable to fetch temperature", 0), 0u);
  }
  auto serial = Call("GET", "/v1/system/serial", {}, {}, reader_);
  ASSERT_EQ(serial.status, 200) << serial.body;
  // An empty list of serial ports may come back as null rather than an empty array.
  EXPECT_TRUE(Body(serial).is_null() || Body(serial).is_array()) << serial.body;
}

TEST_F(Maintenance, RefusedUploadsChangeNothing) {
  // A real archive taken without devices serves as the material for the refused restores below.
  auto backup = Call("GET", "/v1/service/backup?without_devices=1");
  ASSERT_EQ(backup.status, 200);
  const std::string before = Snapshot();
  struct Case {
    std::string name, route, body;
    std::vector<std::string> headers;
    int status;
    std::string type, message;  // message: its beginning
  } cases[] = {
      {"restore, not a form",
       "/v1/service/restore",
       backup.body,
       {"Content-Type: application/zip"},
       400,
       "parse data error",
       "unable to parse multipart form: no multipart boundary param in Content-Type"},
      {"restore, form without a file",
       "/v1/service/restore",
       "--Bnd7x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--Bnd7x--\r\n",
       {kFormType},
       400,
       "parse data error",
       "unable to get multipart form file: "},
      {"restore, cut form",
       "/v1/service/restore",
       Form("b.zip", backup.body).substr(0, backup.body.size() / 2),
       {kFormType},
       400,
       "parse data error",
       "unable to parse multipart form: "},
      {"restore, not a ZIP archive",
       "/v1/service/restore",
       Form("b.zip", "just text"),
       {kFormType},
       400,
       "wrong file",
       "unable to make new ZIP reader: "},
      {"restore, truncated archive",
       "/v1/service/restore",
       Form("b.zip", backup.body.substr(0, backup.body.size() - 30)),
       {kFormType},
       400,
       "wrong file",
       "unable to make new ZIP reader: "},
      {"update, gzip name without version",
       "/v1/service/update",
       Form("update.gz", Gzip("x")),
       {kFormType},
       400,
       "parse data error",
       "wrong file name, use 'velmorapi-vX.X.X.gz'"},
      {"update, not gzip",
       "/v1/service/update",
       Form("velmorapi-v1.0.0.gz", "plain"),
       {kFormType},
       400,
       "parse data error",
       "unable to read GZIP file: "},
      {"update, unknown form",
       "/v1/service/update",
       Form("update.tar", "x"),
       {kFormType},
       500,
       "wrong file",
       "Unknown file format"},
  };
  // Each case checks the status, the error type and the beginning of the message; rfind(prefix, 0)
  // == 0 is a prefix test.
  for (const auto& c : cases) {
    auto r = Call("POST", c.route, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorPart(r, "error_type"), c.type) << c.name;
    EXPECT_EQ(ErrorPart(r, "message").rfind(c.message, 0), 0u) << c.name << ": " << r.body;
  }
  // After every refusal the state is unchanged, nothing is journalled, no temporary file is left
  // behind and no restart is scheduled.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(JournalActions().find("restore"), std::string::npos);
  EXPECT_EQ(JournalActions().find("firmware update"), std::string::npos);
  EXPECT_EQ(LeftUploads(), 0);
  EXPECT_EQ(service_->Stderr().find("Ready to restart"), std::string::npos);
}

TEST_F(Maintenance, UploadsAreCappedNeverHeldAndReadOnlyWhenAllowed) {
  // The session check comes first: without a token the upload is refused
  // before a byte of it is read.
  HttpClient anonymous(port_);
  // The announced 1000000 bytes are never sent. A 403 arriving at all shows the service answered
  // without waiting for them, because otherwise Read would time out and return status 0.
  ASSERT_TRUE(anonymous.SendRaw("POST /v1/service/restore HTTP/1.1\r\nHost: x\r\n" + kFormType +
                                "\r\nContent-Length: 1000000\r\n\r\n"));
  EXPECT_EQ(anonymous.Read().status, 403);

  // Announced: refused before a byte of the body is read.
  for (const char* route : {"/v1/service/restore", "/v1/service/update"}) {
    HttpClient c(port_);
    // Only the head is sent, announcing one byte more than the cap.
    ASSERT_TRUE(c.SendRaw(
        std::string("POST ") + route + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
        "\r\n" + kFormType + "\r\nContent-Length: " + std::to_string(kUploadCap + 1) + "\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 413) << route;
  }
  // Chunked: the body grows past the cap (no part ever starts, so nothing is
  // written to disk); the answer comes once it does.
  const long rss_before = PeakRSS(service_->Pid());
  HttpClient c(port_);
  ASSERT_TRUE(c.SendRaw("POST /v1/service/restore HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        token_ + "\r\n" + kFormType + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    // A chunk is its size in hex, CRLF, the data and CRLF; 1 MiB is written as "100000".
    return size + data + "\r\n";
  };
  const std::string mib = chunk(std::string(1 << 20, 'z'));
  // Keeps sending 1 MiB chunks while sent is at most the cap and the send succeeds. That is at
  // most 257 chunks, 1 MiB past the cap, and fewer if the service closes early.
  for (std::size_t sent = 0; sent <= kUploadCap && c.SendRaw(mib); sent += 1 << 20) {
  }
  auto r = c.Read();
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(ErrorPart(r, "error_type"), "parse data error");
  // The limit is 64 × 1024 KiB, that is 64 MiB of peak growth.
  EXPECT_LT(PeakRSS(service_->Pid()) - rss_before, 64 * 1024) << "KiB held for a 256 MiB upload";
  // Gives the service up to 5 s to remove its upload files.
  for (int i = 0; i < 50 && LeftUploads() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LeftUploads(), 0);
  EXPECT_EQ(service_->Stderr().find("Ready to restart"), std::string::npos);
}

// Stops the service: a backup taken over HTTP, a change, the restore of the
// backup, the restart it schedules; then the restored installation.
TEST_F(Maintenance, BackupRestoresAndTheServiceRestarts) {
  // The ring makes the backup carry a circle entry and a device entry besides the database tables.
  ASSERT_NO_FATAL_FAILURE(StartRing());
  auto backup = Call("GET", "/v1/service/backup");
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_EQ(backup.Header("content-type"), "application/zip");
  EXPECT_NE(backup.Header("content-disposition").find("velmor-n5_backup_file_"), std::string::npos);
  const auto archive = dir_ / "backup.zip";
  std::ofstream(archive, std::ios::binary) << backup.body;
  auto zip = processors::api::ZipReader::Open(archive.string());
  ASSERT_TRUE(zip.has_value()) << zip.error().String();
  std::vector<std::string> names;
  for (const auto& e : (*zip)->Entries()) names.push_back(e.name);
  // Eleven entries: seven tables, the archive info, the circle, device 5 and the config file
  // stored under its path in the service directory.
  ASSERT_EQ(names.size(), 11u);
  const std::vector<std::string> head = {"db/circles.json",   "db/devices.json",
                                         "db/events.json",    "db/groups.json",
                                         "db/logs.json",      "db/users.json",
                                         "db/users_log.json", processors::api::kArchiveInfoEntry,
                                         "circle_ring.json",  "ring.5.json"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 10), head);
  EXPECT_EQ(names[10], (service_->Dir() / "site.toml").string());
  // Entry 9 is ring.5.json, read with a 1 MiB limit.
  const auto device = Json::parse(*(*zip)->Read((*zip)->Entries()[9], 1 << 20), nullptr, false);
  ASSERT_TRUE(device.is_object());
  EXPECT_EQ(device.value("circle_id", ""), kCircle);

  const std::string backed_up = Snapshot();
  // A change made after the backup, so the snapshot comparison shows that the restore really
  // replaced state.
  ASSERT_EQ(Call("POST", "/v1/groups", Json{{"name", "after-backup"}}.dump()).status, 200);
  ASSERT_NE(Snapshot(), backed_up);

  auto restored = Call("POST", "/v1/service/restore", Form("backup.zip", backup.body), {kFormType});
  ASSERT_EQ(restored.status, 204) << restored.body;
  EXPECT_TRUE(service_->WaitForStderr("Ready to restart", 5s));
  // The restore made every user anew: sessions from before it are over.
  EXPECT_EQ(Call("GET", "/v1/groups/name/after-backup").status, 403);
  // The old token was refused, so the admin logs in again with the restore password.
  token_ = Login("admin", kRestorePassword);
  // Groups and circles as backed up; users too, now with the restore password.
  EXPECT_EQ(Call("GET", "/v1/groups/name/after-backup").status, 404);
  EXPECT_FALSE(Login("reader", kRestorePassword).empty());
  EXPECT_EQ(Login("reader", "reader-pass"), "");
  // The service exits with status 1 once it has restarted for the restore.
  EXPECT_EQ(service_->Wait(30s), 1) << service_->Stderr();
  EXPECT_NE(service_->Stderr().find("Shutting down by Archive restored"), std::string::npos);
  EXPECT_NE(JournalActions().find("restore"), std::string::npos);
  EXPECT_EQ(LeftUploads(), 0);
  // The configuration went back to the service's own file; the one it replaced is kept.
  int kept = 0;
  // Exactly one site.toml.backup_ copy must exist after a single restore.
  for (const auto& e : fs::directory_iterator(service_->Dir())) {
    kept += e.path().filename().string().starts_with("site.toml.backup_");
  }
  EXPECT_EQ(kept, 1);
  // The archive carried no secret; the restored file keeps the replaced file's.
  std::ifstream restored_config(service_->Dir() / "site.toml");
  std::stringstream config_text;
  config_text << restored_config.rdbuf();
  EXPECT_NE(config_text.str().find("maintenance-secret"), std::string::npos) << config_text.str();
  EXPECT_NE(config_text.str().find(kRestorePassword), std::string::npos) << config_text.str();
  // No archive entry may contain the secret; each is read with a 16 MiB limit.
  for (const auto& e : (*zip)->Entries()) {
    const auto text = (*zip)->Read(e, 1 << 24).value_or("");
    EXPECT_EQ(text.find("maintenance-secret"), std::string::npos) << e.name;
  }

  // The service manager's part: the restored installation comes up with its ring.
  ASSERT_EQ(StartService(), "");
  token_ = Login("admin", kRestorePassword);
  ASSERT_FALSE(token_.empty());
  const auto scheme = Body(Call("GET", "/v1/scheme"));
  EXPECT_TRUE(scheme["circles"].contains(kCircle)) << scheme.dump();
  // Enabled as it was backed up, not switched off by the restore.
  EXPECT_EQ(scheme["circles"][kCircle]["enabled"], true) << scheme.dump();
}

// Stops the service again: an update package installed, the link switched.
TEST_F(Maintenance, UpdateSwitchesTheLinkAndRestarts) {
  // The package name must follow velmorapi-vX.X.X.gz. The script exits 0 when given -h and
  // otherwise prints a version.
  const std::string exe = "#!/bin/sh\n[ \"$1\" = -h ] && exit 0\necho 9.9.9\n";
  // This relies on the service having been started again at the end of the previous test, since
  // gtest runs the tests in the order they are defined.
  auto r = Upload("/v1/service/update", "velmorapi-v9.9.9.gz", Gzip(exe));
  ASSERT_EQ(r.status, 204) << r.body;
  const auto link = dir_ / "opt/velmorapi";
  ASSERT_TRUE(fs::is_symlink(link));
  // The link in the executable directory now points at the versioned file just installed.
  EXPECT_EQ(fs::read_symlink(link), dir_ / "opt/velmorapi-v9.9.9");
  EXPECT_EQ(service_->Wait(30s), 1) << service_->Stderr();
  EXPECT_NE(service_->Stderr().find("Shutting down by update"), std::string::npos);
  // The journal keeps what was installed, not the package.
  const auto details = Json::parse(
      Query("SELECT encode(details, 'escape') FROM users_log WHERE action = 'firmware update'"),
      nullptr, false);
  ASSERT_TRUE(details.is_object());
  EXPECT_EQ(details.value("file_name", ""), "velmorapi-v9.9.9.gz");
  // The recorded size is the size of the gzip package, not of the unpacked script.
  EXPECT_EQ(details.value("size", 0), static_cast<int>(Gzip(exe).size()));
  EXPECT_EQ(details.value("sha256", "").size(), 64u);
  EXPECT_EQ(LeftUploads(), 0);
}

}  // namespace
}  // namespace velmor::testing

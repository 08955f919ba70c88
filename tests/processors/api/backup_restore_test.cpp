// A backup of a populated installation restores into an empty database; a
// damaged archive changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "hostcmd/fake_programs.h"
#include "logging/registry.h"
#include "processors/api/backup.h"
#include "processors/api/backup_zip.h"
#include "processors/api/restore.h"
#include "types/auth/user.h"
#include "types/device.h"
#include "types/devices_scheme.h"
#include "types/event.h"
#include "types/log_entry.h"
#include "types/model/model_fixture.h"
#include "types/users_log_entry.h"

namespace velmor::processors::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using types::model::ModelTest;

constexpr char kRestorePassword[] = "restored-users-secret";
// The configuration backed up, and the one the restoring service runs with.
constexpr char kSourceConfig[] =
    "[api]\naddr = \"127.0.0.1:8888\"\nupdate_public_key = \"/etc/velmorapi/update.pub\"\n";
constexpr char kDeviceOptions[] = R"({"circle_id":"c1","device_id":5,"threshold":"<7>"})";

// Returns the file's bytes unchanged.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture gets a database model from ModelTest and fills it with a small installation. It also
// writes two configuration files under a scratch directory owned by files: the one Backup archives
// and the one Restore overwrites.
class BackupRestoreTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Skips when ModelTest was skipped or failed, since Populate needs a working database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(model->InitDatabase());
    Populate();
    source_config = files.File("source/velmorapi.toml", kSourceConfig);
    // Starts with distinct content so the tests can tell the old configuration from the restored
    // one and find it in the kept copy.
    own_config = files.File("own/velmorapi.toml", "old = true\n");
  }

  // Fixed base instant in Unix nanoseconds plus whole seconds. For example, At(10) is the base
  // plus 10000000000 ns. The LL operand keeps the product in 64 bits.
  static util::Time At(int seconds) {
    return util::Time::FromUnixNano(1744273500000000000 + seconds * 1000000000LL);
  }

  // Stores two groups with fixed IDs 5 and 9. It adds ivan in group 5, olga with no group and a
  // hidden ghost. It stores circle c1 with one port and device data for c1 and c1.5, then three
  // events, two journal entries and one system log line. Finally it builds a scheme holding c1
  // with device 5, from which Backup writes the per-circle and per-device entries.
  void Populate() {
    auto operators = std::make_shared<types::auth::Group>(
        types::auth::Group{.ID = 5, .Name = "operators", .CanRead = true, .CanWrite = true});
    ASSERT_FALSE(model->PutGroupWithID(*operators));
    ASSERT_FALSE(
        model->PutGroupWithID(types::auth::Group{.ID = 9, .Name = "auditors", .CanRead = true}));
    types::auth::User ivan;
    ivan.Name = "ivan";
    ivan.Password = "old-pass";
    ivan.Enabled = true;
    ivan.SetGroup(operators);
    ASSERT_FALSE(model->PutUser(ivan));
    types::auth::User olga;
    olga.Name = "olga";
    olga.Password = "other";
    ASSERT_FALSE(model->PutUser(olga));
    // Hidden users stay out of backups, so their journal entries have no user on restore.
    types::auth::User ghost;
    ghost.Name = "ghost";
    ghost.Password = "x";
    ghost.Hidden = true;
    ASSERT_FALSE(model->PutUser(ghost));

    types::BaseCircle base;
    base.ID = "c1";
    base.Type = "tcp-client";
    base.Description = "hall <north> & gate";
    base.Ports[0] = converter::CirclePort{.Addr = "127.0.0.1:4001",
                                          .Timeout = 1500ms,
                                          .Type = converter::PortType::kTRX,
                                          .Config = std::nullopt};
    circle = types::Circle::New(base);
    circle->SetUpdatePeriod(90s);
    (void)circle->Enable();
    ASSERT_FALSE(model->PutCircle(*circle));
    ASSERT_FALSE(model->PutDevicesDataAll(
        {{.ID = "c1.5", .DeviceType = "device", .Tag = "door", .Description = "A&B"},
         {.ID = "c1", .DeviceType = "circle", .Tag = "t", .Description = "d"}}));
    for (int i = 0; i < 3; ++i) {
      types::Event e;
      e.Time = At(i);
      e.Type = "alarm";
      e.CircleID = "c1";
      e.DeviceID = 5;
      // Ports alternate 1, 2, 1 across the three events.
      e.PortID = static_cast<std::uint8_t>(i % 2 + 1);
      e.Message = "alarm <" + std::to_string(i) + ">";
      e.DeviceType = "Velmor-T1";
      ASSERT_FALSE(model->PutEvent(e));
    }
    auto stored_ivan = model->GetUserByName("ivan").value;
    for (const auto& [user, action] : {std::pair{"ivan", "backup"}, {"ghost", "restore"}}) {
      types::UsersLogEntry entry;
      entry.Timestamp = At(10);
      entry.CircleID = "c1";
      entry.Action = action;
      entry.UserName = user;
      if (std::string(user) == "ivan") entry.User = stored_ivan;
      ASSERT_FALSE(model->PutUsersLog(entry));
    }
    types::LogEntry line;
    line.Timestamp = At(20);
    line.Level = "warning";
    line.Message = "Ring broken";
    line.FullMessage = "level=warning msg=\"Ring broken\"";
    ASSERT_FALSE(model->PutSystemLog(line));

    scheme = types::DevicesScheme::New();
    scheme->AddCircle(circle);
    circle->AddDevice(types::Device::New(circle, nullptr, 5));
  }

  // Everything the restore puts back, with the row IDs that a restore renumbers left out.
  std::string Snapshot() {
    // dump(1) gives an indented text with fixed member order, so two snapshots compare as plain
    // strings.
    util::Json s;
    for (const auto& c : model->GetCircles().value) s["circles"].push_back(c->JSON());
    for (const auto& d : model->GetDevicesDataAll().value) s["devices"].push_back(d.JSON());
    for (const auto& e : model->GetEvents(nullptr, {}, util::Time::Now()).value) {
      util::Json j = e->JSON();
      j.erase("id");
      s["events"].push_back(j);
    }
    for (const auto& g : model->GetGroups().value) s["groups"].push_back(g);
    for (const auto& u : model->GetUsers().value) {
      util::Json j = *u;
      j.erase("id");
      s["users"].push_back(j);
    }
    for (const auto& e : model->GetUsersLogList({}, util::Time::Now(), "").value)
      s["journal"].push_back(e.JSON());
    for (const auto& l : model->GetSystemLogList({}, util::Time::Now(), {}).value)
      s["logs"].push_back(l.JSON());
    return s.dump(1);
  }

  // Backup's view of the installation. Every device gets the same options text from ReadOptions.
  BackupSources Sources() {
    return BackupSources{.Model = model.get(),
                         .Scheme = scheme,
                         .ConfigFileName = source_config,
                         .ReadOptions = [](const std::shared_ptr<types::Device>&) {
                           return verrors::Result<std::string>(kDeviceOptions);
                         }};
  }
  RestoreTarget Target() {
    return RestoreTarget{.Model = model.get(),
                         .RestorePassword = kRestorePassword,
                         .Running = *options::ParseConfig("toml", kSourceConfig),
                         .ConfigFile = own_config};
  }
  std::string Archive(const std::string& name, const std::string& bytes) {
    return files.File(name, bytes);
  }
  // An empty database of the current schema, as a fresh installation has.
  void EmptyDatabase() {
    ASSERT_FALSE(Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"));
    ASSERT_FALSE(model->InitDatabase());
  }

  testing::FakePrograms files;
  std::string source_config, own_config;
  std::shared_ptr<types::Circle> circle;
  std::shared_ptr<types::DevicesScheme> scheme;
};

TEST_F(BackupRestoreTest, BackupRestoresIntoAnEmptyDatabase) {
  const std::string before = Snapshot();
  auto archive = Backup(Sources(), {});
  ASSERT_TRUE(archive) << archive.error().String();
  const std::string path = Archive(archive->FileName, archive->Bytes);
  fs::remove(source_config);  // the entry's own path is never written
  EmptyDatabase();
  ASSERT_NE(Snapshot(), before);

  // An empty String() means success. Comparing strings prints the error's text when it fails.
  ASSERT_EQ(Restore(path, Target()).String(), "");
  const std::string after = Snapshot();
  // The restored journal lacks the entries whose user is unknown.
  auto want = util::Json::parse(before);
  auto& journal = want["journal"];
  // Drops every journal entry not made by ivan, which removes only ghost's entry.
  journal.erase(std::remove_if(journal.begin(), journal.end(),
                               [](const util::Json& e) { return e["user"] != "ivan"; }),
                journal.end());
  EXPECT_EQ(after, want.dump(1));

  auto ivan = model->GetUserByName("ivan").value;
  ASSERT_TRUE(ivan);
  EXPECT_TRUE(ivan->IsPasswordEqual(kRestorePassword));
  EXPECT_FALSE(ivan->IsPasswordEqual("old-pass"));
  EXPECT_EQ(ivan->GroupID, 5);
  // Olga had no group: she comes back without one, not in the administrators' group 0.
  auto olga = model->GetUserByName("olga").value;
  ASSERT_TRUE(olga);
  EXPECT_FALSE(olga->GroupID);
  EXPECT_FALSE(olga->GetGroup());

  EXPECT_FALSE(fs::exists(source_config));
  EXPECT_EQ(Slurp(own_config), kSourceConfig);
  // The restored configuration is readable by its owner only.
  EXPECT_EQ(fs::status(own_config).permissions() & fs::perms::all, fs::perms(0600));
  // The previous configuration is kept exactly once, next to it, under a name beginning
  // "velmorapi.toml.backup_".
  int kept = 0;
  for (const auto& e : fs::directory_iterator(fs::path(own_config).parent_path())) {
    if (e.path().filename().string().starts_with("velmorapi.toml.backup_")) {
      ++kept;
      EXPECT_EQ(Slurp(e.path().string()), "old = true\n");
    }
  }
  EXPECT_EQ(kept, 1);
}

// Each flag set fixes the exact, ordered list of entry names. First come the database tables under
// db/ and the information entry, then per-circle and per-device files, then the configuration
// named by its full path. The third case shows that device files are left out with the circles
// even when WithoutDevices is false. Leaving the database out also drops the information entry.
TEST_F(BackupRestoreTest, ArchiveLayout) {
  struct Case {
    BackupFlags flags;
    std::vector<std::string> entries;
  } cases[] = {
      {{},
       {"db/circles.json", "db/devices.json", "db/events.json", "db/groups.json", "db/logs.json",
        "db/users.json", "db/users_log.json", kArchiveInfoEntry, "circle_c1.json", "c1.5.json",
        source_config}},
      {{.WithoutDatabase = true, .WithoutDevices = true}, {"circle_c1.json", source_config}},
      {{.WithoutDatabase = true, .WithoutCircles = true, .WithoutConfig = true}, {}},
      {{.WithoutDatabase = true,
        .WithoutCircles = true,
        .WithoutDevices = true,
        .WithoutConfig = true},
       {}},
  };
  for (const auto& c : cases) {
    auto archive = Backup(Sources(), c.flags);
    ASSERT_TRUE(archive) << archive.error().String();
    // The file name carries the backup's date and time.
    EXPECT_TRUE(std::regex_match(
        archive->FileName,
        std::regex(R"(velmor-n5_backup_file_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)")))
        << archive->FileName;
    auto zip = ZipReader::Open(Archive("layout.zip", archive->Bytes));
    ASSERT_TRUE(zip) << zip.error().String();
    std::vector<std::string> names;
    for (const auto& e : (*zip)->Entries()) {
      names.push_back(e.name);
      // Each entry is read with a 1 MiB limit.
      const std::string text = *(*zip)->Read(e, 1 << 20);
      // Only the database tables and the configuration end in a newline. The circle, device and
      // information entries do not.
      EXPECT_EQ(text.ends_with("\n"), e.name.starts_with("db/") || e.name == source_config)
          << e.name;
      if (e.name != source_config) {
        EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << e.name << text;
      }
      if (e.name == "db/devices.json") {
        EXPECT_NE(text.find(R"(A\u0026B)"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(names, c.entries);
  }
  // Every entry is deflated.
  int code = 0;
  zip_t* za =
      zip_open(Archive("layout.zip", Backup(Sources(), {})->Bytes).c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
  }
  zip_discard(za);
}

// The main logger's text for one test.
class LogCapture {
 public:
  // Redirects the main logger into text_ for the object's lifetime, and the destructor puts stderr
  // back. The mutex keeps the callback and Text() from touching text_ at once.
  LogCapture() {
    logging::Main().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { logging::Main().SetOutput(logging::WriteStderr); }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The archive with `name` replaced by `content` (dropped when empty) and `extra` added.
std::string Rewrite(const std::string& path, const std::string& name, const std::string& content,
                    const std::pair<std::string, std::string>& extra = {}) {
  // The archive is assumed to open. Entries keep their order, and extra is added last. Passing an
  // empty name matches no entry, so every entry is copied unchanged and only extra is added.
  auto zip = ZipReader::Open(path);
  ZipBuilder out;
  for (const auto& e : (*zip)->Entries()) {
    if (e.name != name) {
      (void)out.Add(e.name, *(*zip)->Read(e, 1 << 24));
    } else if (!content.empty()) {
      (void)out.Add(e.name, content);
    }
  }
  if (!extra.first.empty()) (void)out.Add(extra.first, extra.second);
  // The rebuilt archive's bytes, not a path.
  return *out.Finish();
}

// Each case restores one faulty archive and expects a typed error with a known beginning. The
// database, own_config and its directory must be exactly as before, with no backup copy left
// behind. In the second case only the events table is broken, yet no other table may change
// either.
TEST_F(BackupRestoreTest, DamagedArchivesLeaveTheDatabaseAndConfigurationAsTheyWere) {
  auto archive = Backup(Sources(), {});
  ASSERT_TRUE(archive) << archive.error().String();
  // Rewrite reads from a path, so the good archive is written out first.
  const std::string good = Archive("good.zip", archive->Bytes);
  const std::string before = Snapshot();
  // The configuration's entry is named after the source file's full path.
  const std::string entry = source_config;
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;
    std::string message_start;
    // Defaults to the fixture's password. The last case clears it to show that an archive with
    // users needs one.
    std::string password = kRestorePassword;
  } cases[] = {
      {"truncated", archive->Bytes.substr(0, archive->Bytes.size() / 2), "wrong file",
       "unable to make new ZIP reader: "},
      {"bad table in the middle",
       Rewrite(good, "db/events.json", R"([{"time": "2025-04-10T08:25:11Z", )"), "backup fail",
       "unable to decode JSON: "},
      {"escaping entry", Rewrite(good, "", "", {"../../evil.toml", "x = 1\n"}), "wrong file",
       "entry (../../evil.toml) leads outside the archive"},
      {"record the database refuses",
       Rewrite(good, "db/groups.json", R"([{"id":1,"name":"a"},{"id":1,"name":"b"}])"), "",
       "ERROR: duplicate key value"},
      {"device file not an object", Rewrite(good, "c1.5.json", "[1,2]"), "parse data error",
       "unable to unmarshal options from ZIP file c1.5.json: "},
      {"table twice", Rewrite(good, "", "", {"./db/users.json", "[]\n"}), "wrong file",
       "entry (./db/users.json) is in the archive twice"},
      {"configuration that does not parse", Rewrite(good, entry, "[api\naddr = 1\n"), "wrong file",
       "configuration file (" + entry + ") does not parse: "},
      {"configuration with an unknown database", Rewrite(good, entry, "[db]\ntype = \"mysql\"\n"),
       "wrong file", "configuration file (" + entry + ") does not parse: unknown database type"},
      {"configuration over 1 MiB", Rewrite(good, entry, "# " + std::string(1 << 20, 'x') + "\n"),
       "wrong file", "unable to read configuration file (" + entry + "): "},
      {"second configuration", Rewrite(good, "", "", {"/etc/other.toml", kSourceConfig}),
       "wrong file", "second configuration file (/etc/other.toml) in archive"},
      {"configuration without the signing key",
       Rewrite(good, entry, "[api]\naddr = \"127.0.0.1:8888\"\n"), "wrong file",
       "the archive's configuration sets api.update_public_key to \"\", the running service has "
       "\"/etc/velmorapi/update.pub\""},
      {"configuration moving the install directory",
       Rewrite(good, entry,
               std::string(kSourceConfig) + "executable_directory = \"/home/velmor/bin\"\n"),
       "wrong file", "the archive's configuration sets api.executable_directory"},
      {"configuration moving the unit directory",
       Rewrite(good, entry, std::string(kSourceConfig) + "systemd_directory = \"/tmp\"\n"),
       "wrong file", "the archive's configuration sets api.systemd_directory"},
      {"users without a restore password", archive->Bytes, "wrong file",
       "auth.restore_password is not set: the archive's users", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreTarget target = Target();
    target.RestorePassword = c.password;
    const verrors::Error err = Restore(Archive("damaged.zip", c.bytes), target);
    ASSERT_TRUE(err);
    // The data model hands the driver's error of a refused group on as it is.
    const auto* v = err.AsVelmorError();
    // An error that is not a typed one, such as the database driver's duplicate-key error, is
    // expected with an empty type.
    EXPECT_EQ(v ? v->ErrType() : "", c.type) << err.String();
    EXPECT_TRUE(err.String().starts_with(c.message_start)) << err.String();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Slurp(own_config), "old = true\n");
    // own_config must be the only file in its directory, so a failed restore keeps no copy of it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(own_config).parent_path()),
                            fs::directory_iterator()),
              1);
  }
}

// The enabled flags as the start reads them: circles from their rows, then
// each circle's and device's operator data.
std::map<std::string, bool> EnabledAsStarted(types::model::DataModel& model,
                                             const std::vector<std::string>& device_ids) {
  // Keys are circle IDs and device IDs such as "c1.5". A device ID is split at its last dot into
  // circle ID and device number, and only IDs of the circle in hand are read. The circle's flag is
  // read after GetCircle reloads it, and each device's after GetDevice.
  std::map<std::string, bool> out;
  for (const auto& circle : model.GetCircles().value) {
    EXPECT_FALSE(model.GetCircle(*circle));
    out[circle->ID()] = circle->IsEnabled();
    for (const auto& id : device_ids) {
      const auto dot = id.rfind('.');
      if (id.substr(0, dot) != circle->ID()) continue;
      auto device = types::Device::New(circle, nullptr,
                                       static_cast<std::uint8_t>(std::stoi(id.substr(dot + 1))));
      EXPECT_FALSE(model.GetDevice(*device));
      out[id] = device->Info().Enabled;
    }
  }
  return out;
}

// Adds a disabled circle c2 and a mix of enabled and disabled devices. It first checks that the
// stored flags read back as stored, so later differences come from the restore.
TEST_F(BackupRestoreTest, EnabledFlagsOfCirclesAndDevicesComeBack) {
  types::BaseCircle base;
  base.ID = "c2";
  base.Type = "tcp-server";
  auto off = types::Circle::New(base);
  off->Disable();
  ASSERT_FALSE(model->PutCircle(*off));
  // The fifth field is the enabled flag.
  ASSERT_FALSE(model->PutDevicesDataAll({
      {"c1", "circle", "", "", true},
      {"c1.5", "device", "", "", true},
      {"c1.6", "device", "", "", false},
      {"c2.1", "device", "", "", true},
      {"c2.2", "device", "", "", false},
  }));
  const std::vector<std::string> devices = {"c1.5", "c1.6", "c2.1", "c2.2"};
  const std::map<std::string, bool> stored = {{"c1", true},    {"c2", false},  {"c1.5", true},
                                              {"c1.6", false}, {"c2.1", true}, {"c2.2", false}};
  ASSERT_EQ(EnabledAsStarted(*model, devices), stored);

  // The configuration is left out so the restore touches only the database and circle files.
  auto archive = Backup(Sources(), {.WithoutConfig = true});
  ASSERT_TRUE(archive) << archive.error().String();
  const std::string path = Archive("flags.zip", archive->Bytes);
  // An archive of an earlier version: no information entry, every flag false.
  std::string old_devices;
  {
    auto zip = ZipReader::Open(path);
    ASSERT_TRUE(zip);
    for (const auto& e : (*zip)->Entries()) {
      if (e.name != "db/devices.json") continue;
      auto list = util::Json::parse(*(*zip)->Read(e, 1 << 20));
      for (auto& info : list) info["enabled"] = false;
      old_devices = list.dump() + "\n";
    }
  }
  ASSERT_FALSE(old_devices.empty());
  // The information entry is dropped first by giving it empty content, and the devices table is
  // then replaced. Each step is written to a file because Rewrite reads a path.
  const std::string earlier =
      Archive("earlier.zip", Rewrite(Archive("no-info.zip", Rewrite(path, kArchiveInfoEntry, "")),
                                     "db/devices.json", old_devices));
  std::map<std::string, bool> all_off;
  // Without the information entry, the circle rows c1 and c2 also come back disabled, not just the
  // devices.
  for (const auto& [id, enabled] : stored) all_off[id] = false;

  struct Case {
    const char* name;
    std::string archive;
    std::map<std::string, bool> want;
    std::string line;  // the restore's log line
  } cases[] = {
      {"this version's archive", path, stored,
       R"(level=info msg="Archive restored" enabled_flags=kept)"},
      {"an earlier version's archive", earlier, all_off,
       R"(level=warning msg="Archive restored" enabled_flags="not in archive, every circle and )"
       R"(device is restored disabled")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty database. The log capture is made per case, so its text holds
    // only this restore's lines.
    EmptyDatabase();
    LogCapture log;
    ASSERT_EQ(Restore(c.archive, Target()).String(), "");
    EXPECT_EQ(EnabledAsStarted(*model, devices), c.want);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

// Users pointing at a missing group 77, at a null group or at no group come back with no group. A
// user pointing at the backed-up group 9 keeps it.
TEST_F(BackupRestoreTest, UsersWithoutAKnownGroupAreRestoredWithoutGroup) {
  auto archive = Backup(Sources(), {});
  ASSERT_TRUE(archive) << archive.error().String();
  const std::string good = Archive("good.zip", archive->Bytes);
  const std::string users = R"([{"name":"unknown","group_id":77,"enabled":true},)"
                            R"({"name":"null","group_id":null,"enabled":true},)"
                            R"({"name":"absent","enabled":true},)"
                            R"({"name":"known","group_id":9,"enabled":true}])";
  ASSERT_EQ(Restore(Archive("users.zip", Rewrite(good, "db/users.json", users)), Target()).String(),
            "");
  for (const char* name : {"unknown", "null", "absent"}) {
    auto user = model->GetUserByName(name).value;
    ASSERT_TRUE(user) << name;
    EXPECT_FALSE(user->GroupID) << name;
  }
  EXPECT_EQ(model->GetUserByName("known").value->GroupID, 9);
  // No row may hold group 0, so a missing group is not stored as 0.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE group_id = 0"), 0);
}

// The circle "atoml" puts entries whose names contain "toml" before the configuration. A hand-made
// "velmorapi.toml" entry is appended after it. Only the entry named after the backed-up
// configuration's path is restored, so own_config ends up as kSourceConfig and not the broken
// text.
TEST_F(BackupRestoreTest, OnlyTheBackedUpConfigurationIsRestored) {
  // A circle whose name holds "toml" comes before the configuration in the archive.
  types::BaseCircle base;
  base.ID = "atoml";
  base.Type = "tcp-client";
  auto named = types::Circle::New(base);
  scheme->AddCircle(named);
  named->AddDevice(types::Device::New(named, nullptr, 1));
  auto archive = Backup(Sources(), {});
  ASSERT_TRUE(archive) << archive.error().String();
  // A hand-made entry that is not the configuration Backup writes is not put back either.
  const std::string path = Archive("atoml.zip", Rewrite(Archive("a.zip", archive->Bytes), "", "",
                                                        {"velmorapi.toml", "broken = [\n"}));
  EmptyDatabase();
  ASSERT_EQ(Restore(path, Target()).String(), "");
  EXPECT_EQ(Slurp(own_config), kSourceConfig);
}

// The archive holds only circle and device files. With no users in it, Restore succeeds with an
// empty restore password. The test also expects no users to be listed afterwards, though SetUp
// stored two that are not hidden.
TEST_F(BackupRestoreTest, ArchiveWithoutUsersNeedsNoRestorePassword) {
  auto archive = Backup(Sources(), {.WithoutDatabase = true, .WithoutConfig = true});
  ASSERT_TRUE(archive) << archive.error().String();
  RestoreTarget target = Target();
  target.RestorePassword.clear();
  EXPECT_EQ(Restore(Archive("no-users.zip", archive->Bytes), target).String(), "");
  EXPECT_TRUE(model->GetUsers().value.empty());
}

}  // namespace
}  // namespace velmor::processors::api

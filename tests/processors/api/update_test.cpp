/*
 * End-to-end tests of SelfUpdate. The gzip form, named velmorapi-vVERSION.gz, carries only the
 * executable. The zip form carries VERSION, docs, frontend, the versioned executable and the unit.
 * Each install writes the versioned executable, checks that it runs with -h, and points the
 * velmorapi link at it. The zip form also replaces docs and frontend, keeping the old frontend as
 * front_…_VERSION, writes the unit and runs daemon-reload. A refused package leaves the installed
 * tree as it was, a failure after live changes brings every previous file back, and with a public
 * key set the signature trailer is checked before unpacking.
 */
#include "processors/api/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "hostcmd/fake_programs.h"
#include "hostcmd/host_command.h"
#include "processors/api/update_signature.h"

namespace velmor::processors::api {
namespace {

namespace fs = std::filesystem;
using testing::FakePrograms;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An executable that passes the "-h" check and names its version.
std::string GoodExe(const std::string& version) {
  return "#!/bin/sh\n[ \"$1\" = -h ] && { echo usage; exit 0; }\necho " + version + "\n";
}
// It exits 2 on every call, so the -h check fails with "exit status 2".
const std::string kBrokenExe = "#!/bin/sh\necho 'cannot start' >&2\nexit 2\n";

// windowBits of 16 + MAX_WBITS makes deflate write a gzip wrapper instead of a zlib one. The
// output is sized from deflateBound plus a margin, so a single Z_FINISH call completes the stream.
std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

// `size` zero bytes, gzip-compressed a piece at a time (a few hundred KiB for 256 MiB).
std::string GzipZeros(std::uint64_t size) {
  z_stream z{};
  // Level 9 and memLevel 9 give the smallest output for the long zero runs.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  // The same 1 MiB zero buffer is compressed again and again, so memory stays small however large
  // `size` is.
  const std::string zeros(1 << 20, '\0');
  char buffer[64 * 1024];
  // For (256 << 20) + 1 bytes this makes 256 full 1 MiB passes, then a final 1-byte pass with
  // Z_FINISH.
  for (std::uint64_t left = size;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// A name ending in "/" becomes a directory entry, and `content` is ignored for it.
struct ZipItem {
  std::string name;
  std::string content;
  mode_t mode = 0;  // Unix type and permissions; 0 leaves none recorded
};

// Writes the archive to `path` and returns `path`. zip_source_buffer does not copy the content, so
// `items` must outlive zip_close, which writes the file.
std::string Zip(const std::vector<ZipItem>& items, const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& item : items) {
    zip_int64_t i;
    if (item.name.ends_with("/")) {
      i = zip_dir_add(za, item.name.c_str(), 0);
    } else {
      zip_source_t* src = zip_source_buffer(za, item.content.data(), item.content.size(), 0);
      i = zip_file_add(za, item.name.c_str(), src, 0);
    }
    // For ZIP_OPSYS_UNIX the mode sits in the upper 16 bits of the external attributes. This is
    // how entries are marked executable (0755) or as links (S_IFLNK).
    if (item.mode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, item.mode << 16);
  }
  zip_close(za);
  return path;
}

class UpdateTest : public ::testing::Test {
 protected:
  // An empty PublicKeyFile means no signature is required. Systemctl points at a script that
  // appends its arguments to systemctl.log, so the log shows each call, and its absence shows that
  // none ran.
  void SetUp() override {
    exe_dir = fakes.Path("opt");
    unit_dir = fakes.Path("units");
    fs::create_directories(exe_dir);
    fs::create_directories(unit_dir);
    settings = UpdateSettings{
        .ExecutableDirectory = exe_dir,
        .SystemDDirectory = unit_dir,
        .TargetFileName = "velmorapi",
        .PublicKeyFile = "",
        .Systemctl = fakes.Script("systemctl", "echo \"$@\" >> " + fakes.Path("systemctl.log"))};
  }
  std::string Package(const std::string& name, const std::string& bytes) const {
    return fakes.File("upload/" + name, bytes);
  }
  // The error_code overload does not throw; with no link the result is an empty string.
  std::string LinkTarget() const {
    std::error_code ec;
    return fs::read_symlink(exe_dir + "/velmorapi", ec).string();
  }
  // This holds every entry the zip form requires, and the refusal cases remove them one at a time.
  // VERSION has whitespace around it, which must be trimmed. The unit comes last, which the
  // rollback test relies on.
  std::vector<ZipItem> NewerPackage(const std::string& version, const std::string& exe) const {
    return {{"VERSION", " " + version + "\n"},
            {"docs/", ""},
            {"docs/openapi.yaml", "openapi: 3.0.0\n"},
            {"frontend/index.html", "<html>" + version + "</html>"},
            {"frontend/assets/app.js", "run()"},
            {"velmorapi-v" + version, exe, S_IFREG | 0755},
            {"velmorapi.service", "[Service]\nExecStart=/opt/velmor/velmorapi\n"}};
  }

  FakePrograms fakes;
  std::string exe_dir, unit_dir;
  UpdateSettings settings;
};

// Versions 1.2.29 and 1.2.30 are installed, then 1.2.30 once more with the same content.
TEST_F(UpdateTest, GzipFormInstallsTheExecutableAndSwitchesTheLink) {
  // The same package twice installs again (the versioned file is kept as it is).
  for (const std::string version : {"1.2.29", "1.2.30", "1.2.30"}) {
    const std::string exe = GoodExe(version);
    const std::string name = "velmorapi-v" + version + ".gz";
    // An empty error string means success.
    ASSERT_EQ(SelfUpdate(name, Package(name, Gzip(exe)), settings).String(), "") << version;
    EXPECT_EQ(LinkTarget(), exe_dir + "/velmorapi-v" + version);
    EXPECT_EQ(Slurp(exe_dir + "/velmorapi-v" + version), exe);
    // The gzip stream carries no mode, yet the installed executable must be 0755.
    EXPECT_EQ(fs::status(exe_dir + "/velmorapi-v" + version).permissions() & fs::perms::all,
              fs::perms(0755));
  }
  EXPECT_TRUE(fs::exists(exe_dir + "/velmorapi-v1.2.29"));  // the previous version stays
  // The count of 3 is the two versioned files plus the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(exe_dir), fs::directory_iterator()),
            3);  // no leftovers
}

TEST_F(UpdateTest, ZipFormInstallsEverythingAndReloadsTheServiceManager) {
  fakes.File("opt/frontend/index.html", "old");
  const std::string pkg = Zip(NewerPackage("1.2.30", GoodExe("1.2.30")), fakes.Path("update.zip"));
  ASSERT_EQ(SelfUpdate("update.zip", pkg, settings).String(), "");
  EXPECT_EQ(LinkTarget(), exe_dir + "/velmorapi-v1.2.30");
  EXPECT_EQ(Slurp(exe_dir + "/docs/openapi.yaml"), "openapi: 3.0.0\n");
  EXPECT_EQ(Slurp(exe_dir + "/frontend/assets/app.js"), "run()");
  EXPECT_EQ(Slurp(unit_dir + "/velmorapi.service"), "[Service]\nExecStart=/opt/velmor/velmorapi\n");
  // Exactly one daemon-reload, since the zip form installs a unit.
  EXPECT_EQ(Slurp(fakes.Path("systemctl.log")), "daemon-reload\n");
  int old_frontends = 0;
  for (const auto& e : fs::directory_iterator(exe_dir)) {
    const std::string name = e.path().filename().string();
    // The frontend that was live before is moved aside under a name that starts with front_ and
    // ends with the new version, and it keeps its old content.
    if (name.starts_with("front_") && name.ends_with("_1.2.30")) {
      ++old_frontends;
      EXPECT_EQ(Slurp(e.path().string() + "/index.html"), "old");
    }
  }
  EXPECT_EQ(old_frontends, 1);
  // Nothing staged is left beside the live files.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(exe_dir)) {
    const std::string name = e.path().filename().string();
    names.insert(name.starts_with("front_") ? "front_" : name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"docs", "front_", "frontend", "velmorapi",
                                          "velmorapi-v1.2.30"}));
  // Only the unit may be left; nothing staged remains beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit_dir), fs::directory_iterator()), 1);
}

// Version 1.0 is installed first in gzip form, which leaves the "live" frontend alone. Every case
// must then leave the link, that executable and the frontend untouched, with exactly those three
// entries in the directory and nothing written outside it.
TEST_F(UpdateTest, RefusedPackagesChangeNothingInstalled) {
  fakes.File("opt/frontend/index.html", "live");
  ASSERT_EQ(
      SelfUpdate("velmorapi-v1.0.gz", Package("velmorapi-v1.0.gz", Gzip(GoodExe("1.0"))), settings)
          .String(),
      "");
  auto with = [&](std::vector<ZipItem> items, ZipItem extra) {
    items.push_back(std::move(extra));
    return items;
  };
  auto without = [&](std::vector<ZipItem> items, const std::string& prefix) {
    std::erase_if(items, [&](const ZipItem& i) { return i.name.starts_with(prefix); });
    return items;
  };
  struct Case {
    const char* name;
    std::string file_name;
    std::string package;
    std::string type;
    // Only the start of the message is compared, because some messages go on with detail from the
    // system or the library.
    std::string message_start;
  } cases[] = {
      {"gzip executable fails -h", "velmorapi-v2.0.gz", Package("a.gz", Gzip(kBrokenExe)),
       "os error", "new executable (" + exe_dir + "/velmorapi-v2.0) does not run: exit status 2"},
      {"zip executable fails -h", "u.zip",
       Zip(NewerPackage("2.0", kBrokenExe), fakes.Path("b.zip")), "os error",
       "new executable (" + exe_dir + "/velmorapi-v2.0) does not run"},
      {"version with a path in the name", "velmorapi-v1/../../evil.gz",
       Package("c.gz", Gzip(GoodExe("x"))), "parse data error", "wrong version (1/../../evil)"},
      {"version with a path in VERSION", "u.zip",
       Zip({{"VERSION", "../../evil"}, {"velmorapi-v../../evil", GoodExe("x")}},
           fakes.Path("d.zip")),
       "parse data error", "wrong version (../../evil)"},
      {"empty VERSION", "u.zip", Zip({{"VERSION", " \n"}}, fakes.Path("e.zip")), "parse data error",
       "wrong version ()"},
      {"zip slip", "u.zip",
       Zip(with(NewerPackage("2.0", GoodExe("2.0")), {"../evil", "x"}), fakes.Path("f.zip")),
       "wrong file", "entry (../evil) lies outside"},
      {"absolute entry", "u.zip", Zip({{"/tmp/evil", "x"}}, fakes.Path("g.zip")), "wrong file",
       "entry (/tmp/evil) lies outside"},
      {"gzip name without version", "update.gz", Package("h.gz", Gzip(GoodExe("x"))),
       "parse data error", "wrong file name, use 'velmorapi-vX.X.X.gz'"},
      {"gzip bomb", "velmorapi-v2.0.gz", Package("t.gz", GzipZeros((256 << 20) + 1)),
       "parse data error", "unable to read GZIP file: more than 268435456 bytes unpacked"},
      {"not gzip", "velmorapi-v2.0.gz", Package("i.gz", "plain"), "parse data error",
       "unable to read GZIP file"},
      {"not zip", "u.zip", Package("j.zip", "plain"), "wrong file",
       "unable to make new ZIP reader"},
      {"other form", "update.tar", Package("k.tar", "x"), "wrong file", "Unknown file format"},
      {"zip without the page", "u.zip",
       Zip(without(NewerPackage("2.0", GoodExe("2.0")), "frontend/"), fakes.Path("n.zip")),
       "wrong file", "package lacks frontend/index.html"},
      {"zip without documentation", "u.zip",
       Zip(without(NewerPackage("2.0", GoodExe("2.0")), "docs/"), fakes.Path("o.zip")),
       "wrong file", "package lacks docs"},
      {"zip without unit", "u.zip",
       Zip(without(NewerPackage("2.0", GoodExe("2.0")), "velmorapi.service"), fakes.Path("p.zip")),
       "wrong file", "package lacks velmorapi.service"},
      {"zip without executable", "u.zip",
       Zip(without(NewerPackage("2.0", GoodExe("2.0")), "velmorapi-v"), fakes.Path("q.zip")),
       "wrong file", "package lacks velmorapi-v2.0"},
      {"entry twice", "u.zip",
       Zip(with(NewerPackage("2.0", GoodExe("2.0")), {"./frontend/index.html", "<evil/>"}),
           fakes.Path("r.zip")),
       "wrong file", "entry (./frontend/index.html) is in the archive twice"},
      {"installed version with other content", "velmorapi-v1.0.gz",
       Package("s.gz", Gzip(GoodExe("1.0 rebuilt"))), "wrong file",
       exe_dir + "/velmorapi-v1.0 is installed already with other content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const verrors::Error err = SelfUpdate(c.file_name, c.package, settings);
    ASSERT_NE(err.AsVelmorError(), nullptr) << err.String();
    EXPECT_EQ(err.AsVelmorError()->ErrType(), c.type);
    EXPECT_TRUE(err.String().starts_with(c.message_start)) << err.String();
    EXPECT_EQ(LinkTarget(), exe_dir + "/velmorapi-v1.0");
    EXPECT_EQ(Slurp(exe_dir + "/velmorapi-v1.0"), GoodExe("1.0"));
    EXPECT_EQ(Slurp(exe_dir + "/frontend/index.html"), "live");
    // The three entries are the link, velmorapi-v1.0 and frontend.
    EXPECT_EQ(std::distance(fs::directory_iterator(exe_dir), fs::directory_iterator()), 3);
    EXPECT_FALSE(fs::exists(exe_dir + "/velmorapi-v2.0"));
    EXPECT_FALSE(fs::exists(exe_dir + "/docs"));
    EXPECT_FALSE(fs::exists(fakes.Path("evil")));
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
  // The log never appears: neither the gzip install nor any refused package ran systemctl.
  EXPECT_FALSE(fs::exists(fakes.Path("systemctl.log")));
}

// Each step after the first live change fails in turn: every previous file
// comes back and the link stays on the running version.
TEST_F(UpdateTest, AFailedInstallationPutsThePreviousVersionBack) {
  // The first zip install writes this unit together with docs and a frontend for 1.0.
  const std::string unit_before = "[Service]\nExecStart=/opt/velmor/velmorapi\n";
  ASSERT_EQ(
      SelfUpdate("u.zip", Zip(NewerPackage("1.0", GoodExe("1.0")), fakes.Path("a.zip")), settings)
          .String(),
      "");
  // This script logs its call the same way and then exits 1, so the reload fails.
  const std::string systemctl_fails =
      fakes.Script("systemctl-fails", "echo \"$@\" >> " + fakes.Path("systemctl.log") + "; exit 1");
  struct Case {
    const char* name;
    std::string systemctl;
    std::string unit_dir;
    std::string err;
    // 2 when the reload fails, once for the failing reload and once after the old unit is put
    // back. 0 when the unit cannot even be opened, since that happens before any reload.
    int reloads;  // daemon-reload runs after the failure
  } cases[] = {
      {"service manager reload fails", systemctl_fails, unit_dir,
       "unable to reload systemd: exit status 1", 2},
      {"unit directory missing", settings.Systemctl, fakes.Path("no-units"),
       "unable to open destination file (" + fakes.Path("no-units") + "/velmorapi.service)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is removed so each case counts only its own calls.
    fs::remove(fakes.Path("systemctl.log"));
    // A copy, so the fixture's settings stay unchanged for later cases.
    UpdateSettings failing = settings;
    failing.Systemctl = c.systemctl;
    failing.SystemDDirectory = c.unit_dir;
    auto items = NewerPackage("2.0", GoodExe("2.0"));
    // The unit is the last item NewerPackage gives.
    items.back().content = "[Service]\nExecStart=/opt/velmor/velmorapi-v2.0\n";  // the unit
    // A new docs file must disappear again when the installation is rolled back.
    items.push_back({"docs/new.yaml", "new"});
    const verrors::Error err = SelfUpdate("u.zip", Zip(items, fakes.Path("b.zip")), failing);
    EXPECT_TRUE(err.String().starts_with(c.err)) << err.String();
    EXPECT_EQ(LinkTarget(), exe_dir + "/velmorapi-v1.0");
    EXPECT_EQ(Slurp(exe_dir + "/frontend/index.html"), "<html>1.0</html>");
    EXPECT_FALSE(fs::exists(exe_dir + "/docs/new.yaml"));
    EXPECT_EQ(Slurp(exe_dir + "/docs/openapi.yaml"), "openapi: 3.0.0\n");
    EXPECT_EQ(Slurp(unit_dir + "/velmorapi.service"), unit_before);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(exe_dir)) {
      names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"docs", "frontend", "velmorapi", "velmorapi-v1.0"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(unit_dir), fs::directory_iterator()), 1);
    std::string log = Slurp(fakes.Path("systemctl.log"));
    // The script writes one line per call, so the line count is the number of calls.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.reloads) << log;
  }
}

TEST_F(UpdateTest, LinksInsideAZipAreNotUnpacked) {
  auto items = NewerPackage("2.0", GoodExe("2.0"));
  // A link entry whose content is its target. It must be skipped while the rest of the package
  // installs.
  items.push_back({"frontend/passwd", "/etc/passwd", S_IFLNK | 0777});
  ASSERT_EQ(SelfUpdate("u.zip", Zip(items, fakes.Path("l.zip")), settings).String(), "");
  EXPECT_FALSE(fs::exists(exe_dir + "/frontend/passwd"));
  EXPECT_TRUE(fs::exists(exe_dir + "/frontend/index.html"));
}

// Signs with a fresh Ed25519 key; the public key goes to a PEM file.
class Signer {
 public:
  // EVP_PKEY_Q_keygen makes a new Ed25519 key pair for each Signer, so two Signers never share a
  // key. The public half is written as PEM for PublicKeyFile.
  explicit Signer(const std::string& public_key_file)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    FILE* f = std::fopen(public_key_file.c_str(), "w");
    PEM_write_PUBKEY(f, key_);
    std::fclose(f);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // The payload with the trailer of a package uploaded as `name`.
  std::string Signed(const std::string& payload, const std::string& name) const {
    // The upload name is signed along with the payload, so renaming the package breaks the
    // signature.
    const std::string message = payload + "\n" + name;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestSign.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(kSignatureSize, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    // Trailer layout: the payload, then kSignatureSize signature bytes, then kSignatureMarker.
    return payload + sig + std::string(kSignatureMarker);
  }

 private:
  EVP_PKEY* key_;
};

TEST_F(UpdateTest, SignedPackagesAreCheckedBeforeUnpacking) {
  Signer trusted(fakes.Path("update.pub"));
  Signer other(fakes.Path("other.pub"));
  const std::string gz = Gzip(GoodExe("3.0"));
  const std::string zip = Slurp(Zip(NewerPackage("3.0", GoodExe("3.0")), fakes.Path("m.zip")));
  const std::string gz_name = "velmorapi-v3.0.gz";
  std::string tampered = trusted.Signed(gz, gz_name);
  // The first form signed the bytes alone.
  std::string old_form = trusted.Signed(gz, gz_name);
  // Only the marker is replaced by kUnsignedNameMarker; the signature bytes stay as they are.
  old_form.replace(old_form.size() - kSignatureMarker.size(), kSignatureMarker.size(),
                   kUnsignedNameMarker);
  // One bit of payload byte 20 is flipped after signing, so the signature no longer matches.
  tampered[20] ^= 1;
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::string key;
    std::string err;
  } cases[] = {
      {"unsigned, no key", "velmorapi-v3.0.gz", gz, "", ""},
      {"signed, no key", "velmorapi-v3.0.gz", trusted.Signed(gz, gz_name), "", ""},
      {"old form, no key", "velmorapi-v3.0.gz", old_form, "", ""},
      {"signed gzip", "velmorapi-v3.0.gz", trusted.Signed(gz, gz_name), fakes.Path("update.pub"),
       ""},
      {"signed zip", "u.zip", trusted.Signed(zip, "u.zip"), fakes.Path("update.pub"), ""},
      {"signed gzip renamed to another version", "velmorapi-v3.0.gz",
       trusted.Signed(gz, "velmorapi-v2.9.gz"), fakes.Path("update.pub"),
       "package signature does not verify"},
      {"old form", "velmorapi-v3.0.gz", old_form, fakes.Path("update.pub"),
       "package signed in the old form, which leaves its name unsigned: sign it again with "
       "scripts/update-package.sh"},
      {"unsigned", "velmorapi-v3.0.gz", gz, fakes.Path("update.pub"),
       "package carries no signature"},
      {"other key", "velmorapi-v3.0.gz", other.Signed(gz, gz_name), fakes.Path("update.pub"),
       "package signature does not verify"},
      {"tampered", "velmorapi-v3.0.gz", tampered, fakes.Path("update.pub"),
       "package signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link and velmorapi-v3.0 are removed, so each case starts without that version installed.
    fs::remove(exe_dir + "/velmorapi");
    fs::remove(exe_dir + "/velmorapi-v3.0");
    settings.PublicKeyFile = c.key;
    EXPECT_EQ(SelfUpdate(c.file_name, Package("sig", c.bytes), settings).String(), c.err);
    // With no key every form installs, and the installed file equals the plain executable, so the
    // trailer is stripped even when it is not checked.
    EXPECT_EQ(fs::exists(exe_dir + "/velmorapi-v3.0"), c.err.empty());
    if (c.err.empty()) {
      EXPECT_EQ(Slurp(exe_dir + "/velmorapi-v3.0"), GoodExe("3.0"));
    }
  }
}

TEST_F(UpdateTest, PackagesOfTheScriptInstallWithTheirSignature) {
  const char* source = std::getenv("VELMOR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string build = fakes.Path("build");
  fakes.File("build/CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=4.5.6\n");
  fakes.File("build/src/cmd/velmorapi/velmorapi", GoodExe("4.5.6"));
  fs::permissions(build + "/src/cmd/velmorapi/velmorapi", fs::perms(0755));
  // The first element is the program and the rest are its arguments. A failure is reported
  // together with the command's output.
  auto run = [](std::vector<std::string> args) {
    const std::string program = args.front();
    args.erase(args.begin());
    const hostcmd::Outcome out =
        hostcmd::Run({.program = program, .args = args, .timeout = std::chrono::seconds(60)});
    EXPECT_FALSE(out.err) << program << ": " << out.err.String() << "\n" << out.output;
  };
  run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", fakes.Path("update.key")});
  run({"openssl", "pkey", "-in", fakes.Path("update.key"), "-pubout", "-out",
       fakes.Path("update.pub")});
  const std::string script = std::string(source) + "/scripts/update-package.sh";
  const std::vector<std::string> package = {"bash",    script,
                                            "--build", build,
                                            "--out",   fakes.Path("out"),
                                            "--sign",  fakes.Path("update.key")};
  // Without a built page there is no package: it would leave the service without one.
  fs::create_directories(fakes.Path("web/swagger"));
  ::setenv("VELMOR_WEB_DIR", fakes.Path("web").c_str(), 1);
  const hostcmd::Outcome unbuilt =
      hostcmd::Run({.program = "bash", .args = {package.begin() + 1, package.end()}});
  // With no static page, the script must fail, say where it looked, and write no package.
  EXPECT_EQ(unbuilt.err.String(), "exit status 1");
  EXPECT_NE(unbuilt.output.find("no page at " + fakes.Path("web/static")), std::string::npos)
      << unbuilt.output;
  EXPECT_FALSE(fs::exists(fakes.Path("out/velmorapi-v4.5.6.zip")));
  fakes.File("web/static/index.html", "<html>page</html>");
  fakes.File("web/swagger/openapi.yaml", "openapi: 3.0.0\n");
  run(package);
  ::unsetenv("VELMOR_WEB_DIR");

  settings.PublicKeyFile = fakes.Path("update.pub");
  // The script writes both forms. The versioned file is removed first, so each form's own content
  // is what gets checked.
  for (const std::string form : {"zip", "gz"}) {
    SCOPED_TRACE(form);
    fs::remove(exe_dir + "/velmorapi-v4.5.6");
    const std::string name = "velmorapi-v4.5.6." + form;
    ASSERT_EQ(SelfUpdate(name, fakes.Path("out/" + name), settings).String(), "");
    EXPECT_EQ(Slurp(exe_dir + "/velmorapi-v4.5.6"), GoodExe("4.5.6"));
  }
  EXPECT_EQ(LinkTarget(), exe_dir + "/velmorapi-v4.5.6");
  // The unit must be the one from the source tree's packaging directory, exactly as the script
  // packed it.
  EXPECT_EQ(Slurp(unit_dir + "/velmorapi.service"),
            Slurp(std::string(source) + "/packaging/velmorapi.service"));
  EXPECT_EQ(Slurp(exe_dir + "/frontend/index.html"), "<html>page</html>");
  EXPECT_EQ(Slurp(exe_dir + "/docs/openapi.yaml"), "openapi: 3.0.0\n");
}

}  // namespace
}  // namespace velmor::processors::api

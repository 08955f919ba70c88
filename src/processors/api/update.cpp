/*
 * Installs a signed self-update package. It is either a .gz holding one executable, or a .zip
 * holding the executable, the systemd unit, the docs and the frontend page. SelfUpdate picks the
 * path by extension, checks the package signature and resolves the executable directory.
 * InstallZip checks the archive limits and unpacks into a temporary directory that is removed on
 * every return. It then confirms every needed piece is there and stages each one beside its live
 * place before swapping them under a Rollback. The program link is switched last, and Gunzip
 * streams a .gz into a staged file with a cap on the unpacked size.
 */
#include "processors/api/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "hostcmd/host_command.h"
#include "logging/registry.h"
#include "processors/api/backup_zip.h"
#include "processors/api/update_files.h"
#include "processors/api/update_signature.h"
#include "processors/api/update_swap.h"

namespace velmor::processors::api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutablePrefix = "velmorapi-v";
constexpr std::string_view kLinkName = "velmorapi";
constexpr std::string_view kUnitName = "velmorapi.service";
// This caps the bytes read from the VERSION entry.
constexpr std::uint64_t kMaxVersionSize = 4096;
// A package is a program, its page and its documentation; far less than this.
constexpr ArchiveLimits kUpdateLimits{
    .entry_size = 256 << 20, .total_size = std::uint64_t{1} << 30, .entries = 20000};

verrors::Error Failure(std::string_view type, std::string message) {
  return verrors::VelmorError::New().Type(type).Message(std::move(message));
}
verrors::Error OSError(std::string message) {
  return Failure(verrors::kOSError, std::move(message));
}
std::string Errno() { return std::strerror(errno); }

verrors::Error BadVersion(const std::string& version) {
  return Failure(
      verrors::kParseDataError,
      util::Sprintf("wrong version (%s): use letters, digits, '.', '-' and '_'", version));
}

// Takes the date and the time of day from the local seconds stamp and joins them with '_',
// replacing the colons, so "YYYY-MM-DD HH:MM:SS" becomes "YYYY-MM-DD_HH-MM-SS". It relies on the
// time starting at offset 11.
std::string DateTimeStamp() {
  const std::string stamp = util::Time::Now().Local().FormatSeconds();
  std::string time = stamp.substr(11, 8);
  std::replace(time.begin(), time.end(), ':', '-');
  return stamp.substr(0, 10) + "_" + time;
}

}  // namespace

// Reads at most `size` bytes of `path`, inflates them as gzip and writes the output to `out`,
// which the caller owns and keeps open. `target` is used only in messages. It fails once the total
// unpacked size passes `limit`.
verrors::Error Gunzip(const std::string& path, std::uint64_t size, int out,
                      const std::string& target, std::uint64_t limit) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return Failure(verrors::kParseDataError,
                   util::Sprintf("unable to read GZIP file: %s", Errno()));
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect and check a gzip wrapper rather than a raw zlib
  // stream.
  inflateInit2(&z, 16 + MAX_WBITS);
  unsigned char input[64 * 1024], output[64 * 1024];
  verrors::Error result;
  bool header_seen = false, ended = false;
  std::uint64_t left = size;
  while (!result && !ended) {
    const ssize_t n =
        ::read(in, input, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof input)));
    // An interrupted read is retried, and the size still to read is left unchanged.
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop; the checks after the loop decide what that means.
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
    // Only the first chunk is checked for the gzip magic bytes.
    if (!header_seen && (n < 2 || input[0] != 0x1f || input[1] != 0x8b)) {
      result = Failure(verrors::kParseDataError, "unable to read GZIP file: gzip: invalid header");
      break;
    }
    header_seen = true;
    z.next_in = input;
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !ended) {
      z.next_out = output;
      z.avail_out = sizeof output;
      // When the output buffer fills, inflate returns Z_OK with input left, and the inner loop
      // runs again with a fresh buffer.
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        result = OSError(util::Sprintf("unable to write data to file (%s): gzip: %s", target,
                                       z.msg ? z.msg : "invalid data"));
        break;
      }
      const std::size_t produced = sizeof output - z.avail_out;
      // The total is checked before this chunk is written, so nothing beyond the limit ever
      // reaches the file.
      if (z.total_out > limit) {
        result =
            Failure(verrors::kParseDataError,
                    util::Sprintf("unable to read GZIP file: more than %d bytes unpacked", limit));
        break;
      }
      for (std::size_t done = 0; done < produced;) {
        const ssize_t w = ::write(out, output + done, produced - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          result = OSError(util::Sprintf("unable to write data to file (%s): %s", target, Errno()));
          break;
        }
        done += static_cast<std::size_t>(w);
      }
      // Input after the end of the first gzip stream is not unpacked.
      if (rc == Z_STREAM_END) ended = true;
    }
  }
  inflateEnd(&z);
  ::close(in);
  // No bytes were read at all, for example from an empty file or a zero size.
  if (!result && !header_seen)
    result = Failure(verrors::kParseDataError, "unable to read GZIP file: EOF");
  // The input ran out before the gzip stream ended, so the staged file would be truncated.
  if (!result && !ended) {
    result = OSError(util::Sprintf("unable to write data to file (%s): unexpected EOF", target));
  }
  return result;
}

namespace {

verrors::Error InstallGzip(const std::string& file_name, const std::string& path,
                           std::uint64_t size, const UpdateSettings& s, const std::string& dir) {
  // regex_search finds the pattern anywhere, and '.' matches any character. So
  // "dl/velmorapi-v1.2.3.gz" gives "1.2.3", and IsPlainVersion then filters what was captured.
  static const std::regex name_pattern("velmorapi-v(.*).gz");
  std::smatch m;
  if (!std::regex_search(file_name, m, name_pattern)) {
    return Failure(verrors::kParseDataError, "wrong file name, use 'velmorapi-vX.X.X.gz'");
  }
  const std::string version = m[1];
  if (!IsPlainVersion(version)) return BadVersion(version);
  // The staged name is TargetFileName, "-v" and the version; the staging callback fills the new
  // file's descriptor through Gunzip.
  auto exe =
      StagedExecutable::Stage(dir, s.TargetFileName + "-v" + version, s.CheckTimeout,
                              [&](int fd, const std::string& target) {
                                return Gunzip(path, size, fd, target, kUpdateLimits.entry_size);
                              });
  if (!exe) return exe.error();
  // Commit points TargetFileName at the staged executable only after staging succeeded.
  return (*exe)->Commit(s.TargetFileName);
}

// Unpacks every entry under `tmp`; returns the trimmed VERSION text.
verrors::Result<std::string> Unpack(const ZipReader& zip, const std::string& tmp) {
  std::string version;
  for (const ZipEntry& e : zip.Entries()) {
    // VERSION is read, not written to disk. Surrounding blanks are trimmed, so "1.4.0\n" gives
    // "1.4.0". A later VERSION entry replaces an earlier one.
    if (e.name == "VERSION") {
      auto text = zip.Read(e, kMaxVersionSize);
      if (!text) {
        return std::unexpected(OSError(util::Sprintf(
            "unable to read regular file in ZIP archive (%s): %s", e.name, text.error().String())));
      }
      const auto first = text->find_first_not_of(" \t\r\n\v\f");
      const auto last = text->find_last_not_of(" \t\r\n\v\f");
      version = first == std::string::npos ? "" : text->substr(first, last - first + 1);
      if (!IsPlainVersion(version)) return std::unexpected(BadVersion(version));
      continue;
    }
    // The name is checked before any path is built from it, even for entries that are then
    // skipped.
    if (!IsSafeEntryName(e.name)) {
      return std::unexpected(
          Failure(verrors::kWrongFile,
                  util::Sprintf("entry (%s) lies outside the temporary directory", e.name)));
    }
    const std::string full = tmp + "/" + e.name;
    // Entries not flagged regular are skipped after the name check and never written.
    if (!e.regular) continue;  // links, devices, pipes, sockets
    std::error_code ec;
    if (e.directory) {
      fs::create_directories(full, ec);
      if (ec)
        return std::unexpected(
            OSError(util::Sprintf("unable to make directory (%s): %s", full, ec.message())));
      continue;
    }
    // An error here is ignored; it surfaces as the open failure below.
    fs::create_directories(fs::path(full).parent_path(), ec);
    // Only files whose own name starts with the executable prefix get 0755, for example
    // "velmorapi-v1.4.0". Everything else, such as "docs/a.md", gets 0644, and the umask still
    // applies.
    const mode_t perm =
        fs::path(e.name).filename().string().starts_with(kExecutablePrefix) ? 0755 : 0644;
    // O_NOFOLLOW makes the open fail when the final path part is a symlink. O_TRUNC lets a
    // repeated entry overwrite an earlier one.
    const int fd =
        ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0)
      return std::unexpected(
          OSError(util::Sprintf("unable to open file in system (%s): %s", full, Errno())));
    // Copy passes the entry in chunks, and the callback writes each chunk fully, retrying after
    // EINTR.
    auto err = zip.Copy(e, [&](const char* data, std::size_t n) -> verrors::Error {
      for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return verrors::Error::Plain(Errno());
        done += static_cast<std::size_t>(w);
      }
      return {};
    });
    ::close(fd);
    if (err) {
      return std::unexpected(
          OSError(util::Sprintf("unable to copy file from ZIP archive (%s) in system (%s): %s",
                                e.name, full, err.String())));
    }
    logging::Main()
        .WithField("full_path", full)
        .WithField("perm", util::Sprintf("%o", perm))
        .Debug("File copied successful");
  }
  // An archive without a VERSION entry fails here, after its files were unpacked.
  if (version.empty()) return std::unexpected(BadVersion(version));
  return version;
}

// Everything the installation puts in place must be in the package before
// anything changes: a package without its page would leave none.
verrors::Error CheckPackage(const std::string& tmp, const std::string& exe_name) {
  // lstat is used, so a symlink never satisfies a needed file or directory.
  const struct {
    std::string path;
    bool directory;
  } needed[] = {{exe_name, false},
                {std::string(kUnitName), false},
                {"docs", true},
                {"frontend/index.html", false}};
  for (const auto& n : needed) {
    struct stat st;
    const bool ok = ::lstat((tmp + "/" + n.path).c_str(), &st) == 0 &&
                    (n.directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (!ok) return Failure(verrors::kWrongFile, util::Sprintf("package lacks %s", n.path));
  }
  return {};
}

// daemon-reload makes systemd read the unit files again; it is run after the unit changes and
// again from the rollback.
verrors::Error Reload(const UpdateSettings& s) {
  const hostcmd::Outcome reload = hostcmd::Run({.program = s.Systemctl, .args = {"daemon-reload"}});
  if (reload.err)
    return OSError(util::Sprintf("unable to reload systemd: %s", reload.err.String()));
  return {};
}

verrors::Error InstallZip(const std::string& path, std::uint64_t size, const UpdateSettings& s,
                          const std::string& dir) {
  auto zip = ZipReader::Open(path, static_cast<std::int64_t>(size));
  if (!zip) {
    return Failure(verrors::kWrongFile,
                   util::Sprintf("unable to make new ZIP reader: %s", zip.error().String()));
  }
  // The limits are checked before anything is written to disk.
  if (auto err = CheckArchive(**zip, kUpdateLimits)) {
    return Failure(verrors::kWrongFile, err.String());
  }
  // mkdtemp replaces the XXXXXX in the string's own buffer, so `tmp` names the created directory
  // afterwards.
  std::string tmp = (fs::temp_directory_path() / "velmorapi_self_update_XXXXXX").string();
  if (::mkdtemp(tmp.data()) == nullptr)
    return OSError(util::Sprintf("unable to make temporary directory: %s", Errno()));
  logging::Main().WithField("temp_dir", tmp).Debug("Temporary directory created successful");
  // The destructor removes the temporary tree on every return from here on; its error is ignored.
  struct RemoveTmp {
    std::string dir;
    ~RemoveTmp() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_tmp{tmp};

  auto version = Unpack(**zip, tmp);
  if (!version) return version.error();
  // For example, version "1.4.0" gives "velmorapi-v1.4.0", the name CheckPackage and staging
  // expect.
  const std::string exe_name = std::string(kExecutablePrefix) + *version;
  if (auto err = CheckPackage(tmp, exe_name)) return err;

  // Everything is staged beside its live place; nothing live changes before
  // the new executable has run.
  auto exe = StagedExecutable::Stage(dir, exe_name, s.CheckTimeout,
                                     [&](int fd, const std::string& target) {
                                       return CopyInto(tmp + "/" + exe_name, fd, target);
                                     });
  if (!exe) return exe.error();
  auto docs = StagedTree::Stage(tmp + "/docs", dir + "/docs");
  if (!docs) return docs.error();
  auto frontend = StagedTree::Stage(tmp + "/frontend", dir + "/frontend");
  if (!frontend) return frontend.error();
  auto unit = StagedFile::Stage(tmp + "/" + std::string(kUnitName),
                                s.SystemDDirectory + "/" + std::string(kUnitName));
  if (!unit) return unit.error();

  // From here a failure puts every previous file back; the link is switched last.
  Rollback rollback;
  if (auto err = (*docs)->Swap(rollback)) return err;
  if (auto err = (*frontend)->Swap(rollback)) return err;
  rollback.Undo([&s] { (void)Reload(s); });  // after the previous unit is back
  if (auto err = (*unit)->Install(rollback)) return err;
  // The reload follows the new unit, before the link switch, so a failure here still rolls back
  // the unit, docs and frontend.
  if (auto err = Reload(s)) return err;
  // Switching the link is the last live change; the steps before it can still be undone.
  if (auto err = (*exe)->Commit(std::string(kLinkName))) return err;
  // Previous() is non-empty when a live frontend was moved aside. It is kept as front_, the stamp
  // and the version, and the rename result is ignored.
  if (const std::string& previous = (*frontend)->Previous(); !previous.empty()) {
    const std::string kept = dir + "/front_" + DateTimeStamp() + "_" + *version;
    rollback.OnSuccess([previous, kept] { ::rename(previous.c_str(), kept.c_str()); });
  }
  // This is reached only when every step succeeded; any earlier return leaves the rollback to
  // restore the previous files.
  rollback.Keep();
  logging::Main().WithField("version", *version).Info("Update installed");
  return {};
}

}  // namespace

// The extension is taken from the final name part and is case-sensitive: "pkg.tar.gz" gives ".gz",
// while "pkg.GZ" and "pkg" are refused.
verrors::Error SelfUpdate(const std::string& file_name, const std::string& package_path,
                          const UpdateSettings& settings) {
  const auto slash = file_name.rfind('/');
  const std::string base = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  if (ext != ".gz" && ext != ".zip") return Failure(verrors::kWrongFile, "Unknown file format");

  // With no key file set, only a warning is logged, and the signature check is still called with
  // the empty path.
  if (settings.PublicKeyFile.empty()) {
    logging::Main().Warn("api.update_public_key is not set: update packages are not verified");
  }
  // The installers read only payload->size bytes of the package file.
  auto payload = CheckPackageSignature(package_path, base, settings.PublicKeyFile);
  if (!payload) return payload.error();
  std::error_code ec;
  // An error from absolute is ignored. lexically_normal folds "." and ".." parts, so
  // "./bin/../app" becomes the working directory followed by "/app".
  const std::string dir =
      fs::absolute(settings.ExecutableDirectory, ec).lexically_normal().string();
  // InstallGzip gets the full file_name, not `base`, and its name pattern is searched anywhere in
  // it.
  if (ext == ".gz") return InstallGzip(file_name, package_path, payload->size, settings, dir);
  return InstallZip(package_path, payload->size, settings, dir);
}

}  // namespace velmor::processors::api

/*
 * Low-level file steps for installing an update: syncing directories, checking version text,
 * copying files and trees, and staging a new executable. StagedExecutable::Stage writes the
 * executable under a random hidden name beside its final name, syncs it, refuses a differing file
 * already installed under that name, and runs it with "-h". Only Commit then renames it into place
 * and switches the link. Until Commit, the destructor removes the staged file, so a failure in
 * Stage, or before Commit is called, leaves the installed files and the link as they were.
 */
#include "processors/api/update_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "hostcmd/host_command.h"

namespace velmor::processors::api {
namespace {

verrors::Error OSError(std::string message) {
  return verrors::VelmorError::New().Type(verrors::kOSError).Message(std::move(message));
}

std::string Errno() { return std::strerror(errno); }

// Closes the descriptor when it goes out of scope, so early returns below leak none; code that
// closes by hand sets fd to -1 so it is not closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether two files hold the same bytes; false when either cannot be read.
bool SameContent(const std::string& a, const std::string& b) {
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)}, fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fa.fd < 0 || fb.fd < 0) return false;
  char ba[64 * 1024], bb[64 * 1024];
  for (;;) {
    const ssize_t na = ::read(fa.fd, ba, sizeof ba);
    if (na < 0) return false;
    std::size_t got = 0;
    // Reads from b until it holds as many bytes as this block of a, so the blocks compare byte for
    // byte even when reads come back short; b ending early means the lengths differ.
    while (got < static_cast<std::size_t>(na)) {
      const ssize_t nb = ::read(fb.fd, bb + got, static_cast<std::size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<std::size_t>(nb);
    }
    // At the end of a, the files match only if b is at its end too: a of 10 bytes and b of 11
    // leaves one byte to read, which gives false.
    if (na == 0) {
      char extra;
      return ::read(fb.fd, &extra, 1) == 0;
    }
    if (std::memcmp(ba, bb, got) != 0) return false;
  }
}

}  // namespace

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // An interrupted write is retried; a write of zero bytes counts as failure, so the loop cannot
    // spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

verrors::Error SyncDirectory(const std::string& dir) {
  Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0 || ::fsync(fd.fd) != 0) {
    return OSError(util::Sprintf("unable to sync directory (%s): %s", dir, Errno()));
  }
  return {};
}

bool IsPlainVersion(const std::string& version) {
  // Refusing "." and "..", and any character outside the set (so any "/"), keeps a version from
  // adding a directory step when it is joined into a path.
  if (version.empty() || version == "." || version == "..") return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

verrors::Error CopyFile(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    return OSError(util::Sprintf("unable to get stat for source file (%s): %s", from, Errno()));
  }
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0)
    return OSError(util::Sprintf("unable to open source file (%s): %s", from, Errno()));
  // A newly created destination gets the source's permission bits; the 07777 mask keeps setuid,
  // setgid and sticky, and O_TRUNC drops any longer old content.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0)
    return OSError(util::Sprintf("unable to open destination file (%s): %s", to, Errno()));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !WriteAll(out.fd, buffer, static_cast<std::size_t>(n))) {
      return OSError(util::Sprintf("unable to copy file from (%s) to (%s): %s", from, to, Errno()));
    }
  }
  // Trees are swapped in by rename: their files must be on the disk first.
  if (::fsync(out.fd) != 0) {
    return OSError(util::Sprintf("unable to copy file from (%s) to (%s): %s", from, to, Errno()));
  }
  return {};
}

verrors::Error CopyTree(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    return OSError(util::Sprintf("unable to get stat for source dir (%s): %s", from, Errno()));
  }
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  // chmod after create_directories gives the copy the source's mode, whatever the umask did to it.
  if (ec || ::chmod(to.c_str(), st.st_mode & 07777) != 0) {
    return OSError(util::Sprintf("unable to make destination directory (%s): %s", to,
                                 ec ? ec.message() : Errno()));
  }
  std::vector<std::string> names;
  if (DIR* d = ::opendir(from.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  } else {
    return OSError(util::Sprintf("unable read source directory (%s): %s", from, Errno()));
  }
  // Sorting makes the copy order, and so the point where a failure stops it, the same on every
  // run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat entry;
    // Only entries that are directories themselves recurse; lstat does not follow a link, so a
    // link to a directory goes to CopyFile.
    const bool dir = ::lstat(src.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode);
    if (auto err = dir ? CopyTree(src, dst) : CopyFile(src, dst)) return err;
  }
  // The directory is synced after all its entries, so its names reach the disk after the files
  // they point to.
  return SyncDirectory(to);
}

// Unlike CopyFile, this writes into a descriptor the caller owns and neither syncs nor closes it;
// the caller does both.
verrors::Error CopyInto(const std::string& from, int fd, const std::string& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0)
    return OSError(util::Sprintf("unable to open source file (%s): %s", from, Errno()));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return {};
    if (n < 0 || !WriteAll(fd, buffer, static_cast<std::size_t>(n))) {
      return OSError(util::Sprintf("unable to copy file from (%s) to (%s): %s", from, to, Errno()));
    }
  }
}

verrors::Result<std::unique_ptr<StagedExecutable>> StagedExecutable::Stage(
    const std::string& dir, const std::string& name, util::Duration check_timeout,
    const Writer& write) {
  const std::string final_path = dir + "/" + name;
  // mkostemp replaces the six X's, giving for example /opt/velmor/.velmorapi-v1.2.new-a1B2c3;
  // being in the same directory keeps the later rename on one file system.
  std::string staged = dir + "/." + name + ".new-XXXXXX";
  Fd fd{::mkostemp(staged.data(), O_CLOEXEC)};
  if (fd.fd < 0) {
    return std::unexpected(
        OSError(util::Sprintf("unable to open executable file (%s): %s", final_path, Errno())));
  }
  // The object exists before any further step, so each failure return below destroys it, and its
  // destructor unlinks the staged file.
  std::unique_ptr<StagedExecutable> out(new StagedExecutable(dir, final_path, staged));
  // mkostemp creates the file with mode 0600; 0755 lets the check and the service execute it.
  if (::fchmod(fd.fd, 0755) != 0) {
    return std::unexpected(
        OSError(util::Sprintf("unable to open executable file (%s): %s", final_path, Errno())));
  }
  if (auto err = write(fd.fd, final_path)) return std::unexpected(err);
  // On the disk before the link can point at it: a power cut must not leave
  // the link naming an empty file.
  if (::fsync(fd.fd) != 0) {
    return std::unexpected(
        OSError(util::Sprintf("unable to write data to file (%s): %s", final_path, Errno())));
  }
  ::close(fd.fd);
  fd.fd = -1;
  // A version names one build: another build under an installed name would
  // make the installed version say nothing about what runs.
  struct stat installed;
  // A missing final file passes, and so does one with identical bytes; in that case the rename in
  // Commit replaces it with the same content.
  if (::stat(final_path.c_str(), &installed) == 0 && !SameContent(staged, final_path)) {
    return std::unexpected(
        verrors::VelmorError::New()
            .Type(verrors::kWrongFile)
            .Message(util::Sprintf(
                "%s is installed already with other content: a version is never replaced",
                final_path)));
  }
  const hostcmd::Outcome check =
      hostcmd::Run({.program = staged, .args = {"-h"}, .timeout = check_timeout});
  // Any error from hostcmd::Run stops the update, so the link never points at an executable that
  // failed its check.
  if (check.err) {
    return std::unexpected(OSError(
        util::Sprintf("new executable (%s) does not run: %s", final_path, check.err.String())));
  }
  return out;
}

StagedExecutable::~StagedExecutable() {
  if (!staged_.empty()) ::unlink(staged_.c_str());
}

verrors::Error StagedExecutable::Commit(const std::string& link) {
  // rename replaces any file at final_path in one step; processes already running the old file
  // keep its inode.
  if (::rename(staged_.c_str(), final_path_.c_str()) != 0) {
    return OSError(util::Sprintf("unable to open executable file (%s): %s", final_path_, Errno()));
  }
  // From here the file lives at final_path; clearing staged_ keeps the destructor from touching
  // that name.
  staged_.clear();
  // The rename is synced before the link changes, so after a crash the link never names a file
  // whose directory entry was lost.
  if (auto err = SyncDirectory(dir_)) return err;
  const std::string link_path = dir_ + "/" + link;
  const std::string new_link = dir_ + "/." + link + ".link-new";
  ::unlink(new_link.c_str());
  // The link is built under a temporary name and renamed over link_path, so readers see either the
  // old target or the new one, never a missing link.
  if (::symlink(final_path_.c_str(), new_link.c_str()) != 0 ||
      ::rename(new_link.c_str(), link_path.c_str()) != 0) {
    // errno is saved before the cleanup unlink can overwrite it.
    const std::string why = Errno();
    ::unlink(new_link.c_str());
    return OSError(
        util::Sprintf("unable to create link (from=%s, to=%s): %s", final_path_, link_path, why));
  }
  return SyncDirectory(dir_);
}

}  // namespace velmor::processors::api

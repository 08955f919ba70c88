/*
 * Moves new directory trees and single files into their live places and records how to undo each
 * move in a Rollback. StagedTree and StagedFile first put the content under hidden names beside
 * the live path. Swap or Install then switches it in by rename and registers an undo step. The
 * caller either calls Rollback::Keep or lets the Rollback run the undo steps newest first. Undo
 * steps capture paths by value, so they do not need the staged objects, whose destructors remove
 * what is left under staged or kept names.
 */
#include "processors/api/update_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "processors/api/update_files.h"

namespace velmor::processors::api {
namespace {

namespace fs = std::filesystem;

verrors::Error OSError(std::string message) {
  return verrors::VelmorError::New().Type(verrors::kOSError).Message(std::move(message));
}

std::string Errno() { return std::strerror(errno); }

std::string Parent(const std::string& path) { return fs::path(path).parent_path().string(); }

// <parent>/.<name>.new-XXXXXX for mkstemp and mkdtemp.
std::string BesideTemplate(const std::string& live) {
  const fs::path p(live);
  return (p.parent_path() / ("." + p.filename().string() + ".new-XXXXXX")).string();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A small file's whole content; nullopt with errno set when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, so ReadWhole and WriteWhole
  // never write or read through one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved across close so the caller reports the read's error.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces a file's content and syncs it; false with errno set on failure.
bool WriteWhole(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // fsync comes before close, so rewritten content is on the disk before success is reported.
  const bool ok = WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

void RemoveAll(const std::string& path) {
  // Empty means nothing is staged under this name, so there is nothing to remove; errors from
  // remove_all are ignored.
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

Rollback::~Rollback() {
  if (kept_) return;
  // Newest first, so each step finds the state that the later steps' undo left: a tree swap
  // registered after a file install is undone before it.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
}

void Rollback::Keep() {
  kept_ = true;
  // Once kept, the destructor skips every undo step; the success steps run here, oldest first.
  for (auto& step : success_) step();
}

verrors::Result<std::unique_ptr<StagedTree>> StagedTree::Stage(const std::string& from,
                                                               const std::string& live) {
  std::string staged = BesideTemplate(live);
  // mkdtemp makes the directory with mode 0700; CopyTree then gives it the source tree's mode.
  if (::mkdtemp(staged.data()) == nullptr) {
    return std::unexpected(
        OSError(util::Sprintf("unable to make destination directory (%s): %s", live, Errno())));
  }
  // Owning the staged name before copying lets the destructor remove a partial copy on any failure
  // below.
  std::unique_ptr<StagedTree> tree(new StagedTree(live, staged));
  if (auto err = CopyTree(from, staged)) return std::unexpected(err);
  // Syncing the parent puts the new hidden directory's entry on the disk before it is swapped in.
  if (auto err = SyncDirectory(Parent(live))) return std::unexpected(err);
  return tree;
}

StagedTree::~StagedTree() {
  RemoveAll(staged_);
  RemoveAll(aside_);
}

verrors::Error StagedTree::Swap(Rollback& rollback) {
  // Copies, because the undo steps below must not depend on this object still existing.
  const std::string live = live_, staged = staged_;
  // With nothing live, a plain rename does; the undo moves the tree back under the staged name,
  // where the destructor removes it, and previous_ stays empty.
  if (!Exists(live)) {
    if (::rename(staged.c_str(), live.c_str()) != 0) {
      return OSError(util::Sprintf("unable to move (%s) to (%s): %s", staged, live, Errno()));
    }
    rollback.Undo([live, staged] { ::rename(live.c_str(), staged.c_str()); });
  } else if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) {
    previous_ = staged;
    rollback.Undo([live, staged] {
      ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE);
    });
  } else {
    // A file system without exchange: two renames, with a moment of no tree.
    aside_ = staged + "-previous";
    if (::rename(live.c_str(), aside_.c_str()) != 0) {
      return OSError(util::Sprintf("unable to move (%s) to (%s): %s", live, aside_, Errno()));
    }
    if (::rename(staged.c_str(), live.c_str()) != 0) {
      const std::string why = Errno();
      ::rename(aside_.c_str(), live.c_str());
      return OSError(util::Sprintf("unable to move (%s) to (%s): %s", staged, live, why));
    }
    previous_ = aside_;
    // The undo moves the new tree back to the staged name and the previous tree back to the live
    // name.
    rollback.Undo([live, staged, aside = aside_] {
      ::rename(live.c_str(), staged.c_str());
      ::rename(aside.c_str(), live.c_str());
    });
  }
  return SyncDirectory(Parent(live));
}

verrors::Result<std::unique_ptr<StagedFile>> StagedFile::Stage(const std::string& from,
                                                               const std::string& live) {
  std::string staged = BesideTemplate(live);
  const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
  // A directory the process may not create files in falls back to rewriting the live file in
  // place.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) return StageInPlace(from, live);
  if (fd < 0) {
    return std::unexpected(
        OSError(util::Sprintf("unable to open destination file (%s): %s", live, Errno())));
  }
  std::unique_ptr<StagedFile> file(new StagedFile(live, staged));
  verrors::Error err = CopyInto(from, fd, live);
  // mkostemp gives mode 0600; 0644 makes the file readable by all, as an installed file is.
  if (!err && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
    err = OSError(util::Sprintf("unable to copy file from (%s) to (%s): %s", from, live, Errno()));
  }
  ::close(fd);
  if (err) return std::unexpected(err);
  return file;
}

verrors::Result<std::unique_ptr<StagedFile>> StagedFile::StageInPlace(const std::string& from,
                                                                      const std::string& live) {
  auto content = ReadWhole(from);
  if (!content) {
    return std::unexpected(
        OSError(util::Sprintf("unable to open source file (%s): %s", from, Errno())));
  }
  // An empty staged name marks the in-place form, which Install checks.
  std::unique_ptr<StagedFile> file(new StagedFile(live, ""));
  file->content_ = std::move(*content);
  return file;
}

// After a successful Install or an undo, these names are usually gone and unlink fails without
// effect; after Keep, previous_ drops the kept hard link.
StagedFile::~StagedFile() {
  if (!staged_.empty()) ::unlink(staged_.c_str());
  if (!previous_.empty()) ::unlink(previous_.c_str());
}

verrors::Error StagedFile::InstallInPlace(Rollback& rollback) {
  const std::string live = live_;
  const std::optional<std::string> previous = ReadWhole(live);
  // ENOENT means there was no previous file; the undo then deletes the new one instead of
  // restoring it.
  if (!previous && errno != ENOENT) {
    return OSError(util::Sprintf("unable to keep (%s): %s", live, Errno()));
  }
  if (!WriteWhole(live, content_)) {
    const std::string why = Errno();
    // Restored at once, since the undo step is only registered after a successful write.
    if (previous) WriteWhole(live, *previous);
    return OSError(util::Sprintf("unable to open destination file (%s): %s", live, why));
  }
  rollback.Undo([live, previous] {
    if (previous) {
      WriteWhole(live, *previous);
    } else {
      ::unlink(live.c_str());
    }
  });
  return {};
}

verrors::Error StagedFile::Install(Rollback& rollback) {
  if (staged_.empty()) return InstallInPlace(rollback);
  const std::string live = live_;
  std::string previous;
  if (Exists(live)) {
    // A hard link keeps the old inode reachable after the rename replaces live, so undo can put it
    // back in one rename; a stale link from an earlier attempt is removed first, since link fails
    // on an existing name.
    previous = staged_ + "-previous";
    ::unlink(previous.c_str());
    if (::link(live.c_str(), previous.c_str()) != 0) {
      return OSError(util::Sprintf("unable to keep (%s): %s", live, Errno()));
    }
    previous_ = previous;
  }
  if (::rename(staged_.c_str(), live.c_str()) != 0) {
    return OSError(util::Sprintf("unable to open destination file (%s): %s", live, Errno()));
  }
  // previous is empty when no file was live, and the undo then removes the new one.
  rollback.Undo([live, previous] {
    if (previous.empty()) {
      ::unlink(live.c_str());
    } else {
      ::rename(previous.c_str(), live.c_str());
    }
  });
  return SyncDirectory(Parent(live));
}

}  // namespace velmor::processors::api

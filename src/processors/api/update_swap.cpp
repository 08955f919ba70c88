#include "processors/api/update_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

void RemoveAll(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

Rollback::~Rollback() {
  if (kept_) return;
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
}

void Rollback::Keep() {
  kept_ = true;
  for (auto& step : success_) step();
}

verrors::Result<std::unique_ptr<StagedTree>> StagedTree::Stage(const std::string& from,
                                                               const std::string& live) {
  std::string staged = BesideTemplate(live);
  if (::mkdtemp(staged.data()) == nullptr) {
    return std::unexpected(
        OSError(util::Sprintf("unable to make destination directory (%s): %s", live, Errno())));
  }
  std::unique_ptr<StagedTree> tree(new StagedTree(live, staged));
  if (auto err = CopyTree(from, staged)) return std::unexpected(err);
  if (auto err = SyncDirectory(Parent(live))) return std::unexpected(err);
  return tree;
}

StagedTree::~StagedTree() {
  RemoveAll(staged_);
  RemoveAll(aside_);
}

verrors::Error StagedTree::Swap(Rollback& rollback) {
  const std::string live = live_, staged = staged_;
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
  if (fd < 0) {
    return std::unexpected(
        OSError(util::Sprintf("unable to open destination file (%s): %s", live, Errno())));
  }
  std::unique_ptr<StagedFile> file(new StagedFile(live, staged));
  verrors::Error err = CopyInto(from, fd, live);
  if (!err && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
    err = OSError(util::Sprintf("unable to copy file from (%s) to (%s): %s", from, live, Errno()));
  }
  ::close(fd);
  if (err) return std::unexpected(err);
  return file;
}

StagedFile::~StagedFile() {
  ::unlink(staged_.c_str());
  if (!previous_.empty()) ::unlink(previous_.c_str());
}

verrors::Error StagedFile::Install(Rollback& rollback) {
  const std::string live = live_;
  std::string previous;
  if (Exists(live)) {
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

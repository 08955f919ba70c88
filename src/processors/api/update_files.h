#pragma once
// File steps of an update: copying trees and files, and putting a new
// executable in place only after it has shown that it runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::processors::api {

// Letters, digits, ".", "-" and "_", not empty and not "." or "..".
bool IsPlainVersion(const std::string& version);

// Decompresses the first `size` bytes of the gzip file at `path` into the
// open file `out` (named `target` in messages), at most `limit` bytes of
// output: the unpacking of the gzip form of an update.
verrors::Error Gunzip(const std::string& path, std::uint64_t size, int out,
                      const std::string& target, std::uint64_t limit);

// Copies the tree `from` to `to` (modes kept, entries in name order).
verrors::Error CopyTree(const std::string& from, const std::string& to);
// Copies one file, replacing the destination's content; mode kept.
verrors::Error CopyFile(const std::string& from, const std::string& to);

// Writes all `size` bytes to `fd`, going on after interruptions; false with
// errno set on failure.
bool WriteAll(int fd, const char* data, std::size_t size);

// Flushes a directory's entries (new names, renames) to the disk.
verrors::Error SyncDirectory(const std::string& dir);

// Copies the file `from` into the open file `fd`.
verrors::Error CopyInto(const std::string& from, int fd, const std::string& to);

// A new executable written beside its final name and shown to run; nothing
// else changes until Commit. Removed when not committed.
class StagedExecutable {
 public:
  using Writer = std::function<verrors::Error(int fd, const std::string& final_path)>;
  // Writes `dir`/.`name`.new-* with `write`, mode 0755, and runs it with
  // "-h": it must exit 0 within `check_timeout`.
  static verrors::Result<std::unique_ptr<StagedExecutable>> Stage(const std::string& dir,
                                                                  const std::string& name,
                                                                  util::Duration check_timeout,
                                                                  const Writer& write);
  ~StagedExecutable();
  StagedExecutable(const StagedExecutable&) = delete;
  StagedExecutable& operator=(const StagedExecutable&) = delete;

  // Renames it over `dir`/`name` (a running file of that name is replaced
  // whole), then points `dir`/`link` at it by its full path, switching the
  // link in one rename.
  verrors::Error Commit(const std::string& link);

 private:
  StagedExecutable(std::string dir, std::string final_path, std::string staged)
      : dir_(std::move(dir)), final_path_(std::move(final_path)), staged_(std::move(staged)) {}
  std::string dir_;
  std::string final_path_;
  std::string staged_;  // empty once committed
};

}  // namespace velmor::processors::api

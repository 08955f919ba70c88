#pragma once
// Small owners of libzip archives: one that builds an archive in memory and
// one that reads an archive file. Used by the backup, the restore and the
// update installation.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "verrors/verrors.h"

struct zip;
struct zip_source;

namespace velmor::processors::api {

// The escaping the archive's JSON keeps: <, >, & and the two line separators
// as \u escapes, so the files are safe to show in a page. `json` must be
// encoded JSON (those characters can then only stand inside strings).
std::string EscapeHTMLInJSON(std::string json);

// Entries are written in the order they are added, each compressed with Deflate.
class ZipBuilder {
 public:
  ZipBuilder();
  ~ZipBuilder();
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  // Adds an entry; the error is libzip's text.
  verrors::Error Add(const std::string& name, std::string content);
  // Closes the archive and returns its bytes; libzip's text on failure.
  verrors::Result<std::string> Finish();

 private:
  struct zip* archive_ = nullptr;
  struct zip_source* buffer_ = nullptr;
  std::deque<std::string> contents_;  // kept until Finish: libzip reads them then
  std::string open_error_;
};

// One entry of an archive being read.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;  // uncompressed
  bool directory = false;  // name ends with "/"
  bool regular = true;     // not a link, device, pipe or socket (by its Unix mode, when recorded)
  std::uint32_t mode = 0;  // Unix permission bits when recorded, else 0
};

class ZipReader {
 public:
  // Opens the archive file (its first `length` bytes; -1 for all); libzip's
  // text on failure.
  static verrors::Result<std::unique_ptr<ZipReader>> Open(const std::string& path,
                                                          std::int64_t length = -1);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // The entry's whole content; refuses entries longer than `limit` bytes.
  verrors::Result<std::string> Read(const ZipEntry& entry, std::uint64_t limit) const;
  // Streams the entry to `sink` in pieces; stops at the first sink error, and
  // fails when the entry holds more than its recorded size.
  verrors::Error Copy(const ZipEntry& entry,
                      const std::function<verrors::Error(const char*, std::size_t)>& sink) const;

 private:
  explicit ZipReader(struct zip* archive) : archive_(archive) {}
  struct zip* archive_;
  std::vector<ZipEntry> entries_;
};

// What an archive may unpack to. Recorded sizes bind: an entry that inflates
// beyond its recorded size fails as it is read.
struct ArchiveLimits {
  std::uint64_t entry_size = 0;  // bytes of one entry, uncompressed
  std::uint64_t total_size = 0;  // bytes of all entries together
  std::size_t entries = 0;
};

// Refuses an archive beyond `limits` or one that names an entry twice (names
// compared as the paths they unpack to: "a//b", "./a/b" and "a/b/" are
// "a/b"). The text says which.
verrors::Error CheckArchive(const ZipReader& zip, const ArchiveLimits& limits);

// True when the entry name stays inside the directory it is unpacked into:
// relative, no ".." part, no NUL or backslash.
bool IsSafeEntryName(const std::string& name);

}  // namespace velmor::processors::api

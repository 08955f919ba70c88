#include "processors/api/backup_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <unordered_set>

namespace velmor::processors::api {
namespace {

// The bytes of an archive without entries (its end record alone): libzip
// writes nothing at all for an empty archive.
const std::string kEmptyArchive("PK\x05\x06" + std::string(18, '\0'));

// Both return libzip's message text; ArchiveError reads the archive's own last error.
std::string ErrorText(zip_error_t* e) { return zip_error_strerror(e); }

std::string ArchiveError(zip_t* za) { return zip_strerror(za); }

}  // namespace

// These characters can stand in JSON only inside strings, so the escaped text decodes to the same
// value. Any other byte is copied unchanged.
std::string EscapeHTMLInJSON(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

ZipBuilder::ZipBuilder() {
  zip_error_t err;
  zip_error_init(&err);
  buffer_ = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buffer_) {
    // The extra reference keeps the buffer alive after zip_close, so Finish can still read the
    // written bytes from it.
    zip_source_keep(buffer_);
    archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &err);
  }
  // A failed open is kept as text and returned by every later Add and Finish, so the constructor
  // itself does not fail.
  if (!archive_) open_error_ = ErrorText(&err);
  zip_error_fini(&err);
}

ZipBuilder::~ZipBuilder() {
  // If Finish never ran, discard drops the archive without writing it; then the extra reference on
  // the buffer is released.
  if (archive_) zip_discard(archive_);
  if (buffer_) zip_source_free(buffer_);
}

verrors::Error ZipBuilder::Add(const std::string& name, std::string content) {
  if (!archive_) return verrors::Error::Plain(open_error_);
  // With freep 0 the buffer source neither copies nor frees the bytes, and libzip reads them at
  // zip_close. The string therefore stays in contents_ until Finish clears it.
  const std::string& kept = contents_.emplace_back(std::move(content));
  zip_source_t* src = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  if (!src) return verrors::Error::Plain(ArchiveError(archive_));
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // A source that failed to be added still belongs to the caller and is freed here.
    zip_source_free(src);
    return verrors::Error::Plain(ArchiveError(archive_));
  }
  // Each entry is deflated at libzip's default level.
  if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
      0) {
    return verrors::Error::Plain(ArchiveError(archive_));
  }
  return {};
}

verrors::Result<std::string> ZipBuilder::Finish() {
  if (!archive_) return std::unexpected(verrors::Error::Plain(open_error_));
  // Counted before zip_close, because the handle is gone once the close succeeds.
  const bool empty = zip_get_num_entries(archive_, 0) == 0;
  if (zip_close(archive_) != 0) {
    return std::unexpected(verrors::Error::Plain(ArchiveError(archive_)));
  }
  // zip_close has freed the archive, so the handle is cleared to keep the destructor from
  // discarding it. The held contents have been read by then.
  archive_ = nullptr;
  contents_.clear();
  if (empty) return kEmptyArchive;
  zip_stat_t st;
  zip_stat_init(&st);
  // The buffer now holds the closed archive. It is opened for reading, and its stat gives the full
  // size.
  if (zip_source_open(buffer_) != 0 || zip_source_stat(buffer_, &st) != 0) {
    return std::unexpected(verrors::Error::Plain(ErrorText(zip_source_error(buffer_))));
  }
  std::string bytes(st.size, '\0');
  const zip_int64_t n = zip_source_read(buffer_, bytes.data(), bytes.size());
  zip_source_close(buffer_);
  // A failed or short read is returned as an error rather than as a truncated archive.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return std::unexpected(verrors::Error::Plain("short read of the finished archive"));
  }
  return bytes;
}

verrors::Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path,
                                                            std::int64_t length) {
  zip_error_t err;
  zip_error_init(&err);
  zip_t* za = nullptr;
  // The file source starts at offset 0, with the given length passed through to libzip.
  if (zip_source_t* src = zip_source_file_create(path.c_str(), 0, length, &err)) {
    // No ZIP_CHECKCONS: streaming writers leave sizes out of the local headers;
    // every entry's CRC is still checked as it is read.
    za = zip_open_from_source(src, ZIP_RDONLY, &err);
    // A source whose open failed still belongs to this code and is freed.
    if (!za) zip_source_free(src);
  }
  if (!za) {
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    return std::unexpected(verrors::Error::Plain(std::move(text)));
  }
  zip_error_fini(&err);
  // The reader owns za from here on, so an error below discards it through the destructor.
  std::unique_ptr<ZipReader> reader(new ZipReader(za));
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return std::unexpected(verrors::Error::Plain(ArchiveError(za)));
    }
    ZipEntry e{
        .index = static_cast<std::uint64_t>(i), .name = st.name ? st.name : "", .size = st.size};
    e.directory = !e.name.empty() && e.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, e.index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Unix external attributes keep st_mode in their high 16 bits: 0100644 gives kind S_IFREG
      // and mode 0644.
      const mode_t mode = attributes >> 16;
      const mode_t kind = mode & S_IFMT;
      // Symlinks and other special types clear regular. Entries with no type bits, or not made on
      // Unix, keep the value that ZipEntry starts with.
      if (kind != 0) e.regular = kind == S_IFREG || kind == S_IFDIR;
      if (kind == S_IFDIR) e.directory = true;
      e.mode = mode & 07777;
    }
    reader->entries_.push_back(std::move(e));
  }
  return reader;
}

ZipReader::~ZipReader() { zip_discard(archive_); }

verrors::Error ZipReader::Copy(
    const ZipEntry& entry,
    const std::function<verrors::Error(const char*, std::size_t)>& sink) const {
  zip_file_t* f = zip_fopen_index(archive_, entry.index, 0);
  if (!f) return verrors::Error::Plain(ArchiveError(archive_));
  // Copies in 64 KiB chunks held on the stack.
  char buffer[64 * 1024];
  verrors::Error result;
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buffer, sizeof buffer);
    if (n < 0) {
      result = verrors::Error::Plain(zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked against the recorded size that CheckArchive limits, so an entry cannot deliver more
    // data than it declared.
    if (total > entry.size) {
      result = verrors::Error::Errorf("entry (%s) holds more than its recorded %d bytes",
                                      entry.name, entry.size);
      break;
    }
    if (auto err = sink(buffer, static_cast<std::size_t>(n))) {
      result = err;
      break;
    }
  }
  // The file is closed on every path once the loop exits.
  zip_fclose(f);
  return result;
}

verrors::Result<std::string> ZipReader::Read(const ZipEntry& entry, std::uint64_t limit) const {
  std::string out;
  auto err = Copy(entry, [&](const char* data, std::size_t n) -> verrors::Error {
    // Stops before appending a chunk that would pass the limit: with a limit of 100 and 80 bytes
    // held, a 30-byte chunk is refused.
    if (out.size() + n > limit) return verrors::Error::Errorf("entry larger than %d bytes", limit);
    out.append(data, n);
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

verrors::Error CheckArchive(const ZipReader& zip, const ArchiveLimits& limits) {
  const auto& entries = zip.Entries();
  if (entries.size() > limits.entries) {
    return verrors::Error::Errorf("archive holds more than %d entries",
                                  static_cast<std::uint64_t>(limits.entries));
  }
  std::uint64_t total = 0;
  std::unordered_set<std::string> seen;
  for (const ZipEntry& e : entries) {
    if (e.size > limits.entry_size) {
      return verrors::Error::Errorf("entry (%s) is larger than %d bytes", e.name,
                                    limits.entry_size);
    }
    // The total uses recorded sizes, which Copy enforces as it reads.
    total += e.size;
    if (total > limits.total_size) {
      return verrors::Error::Errorf("archive unpacks to more than %d bytes", limits.total_size);
    }
    // Names are normalised and their trailing slashes dropped before comparing, so a/./b, a/b and
    // a/b/ count as one entry.
    std::string path = std::filesystem::path(e.name).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!seen.insert(path).second) {
      return verrors::Error::Errorf("entry (%s) is in the archive twice", e.name);
    }
  }
  return {};
}

bool IsSafeEntryName(const std::string& name) {
  // Refuses empty and absolute names, names with a NUL or a backslash, and any name with a ..
  // part, even a/../b.
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
  std::istringstream parts(name);
  // Empty parts from doubled slashes, and . parts, are allowed.
  for (std::string part; std::getline(parts, part, '/');) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace velmor::processors::api

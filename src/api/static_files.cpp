/*
 * Serves files under a directory. ServeStatic canonicalizes the root, cleans the requested path,
 * resolves it with symbolic links followed, and checks that the result stays under the root; a
 * name that does not exist falls back to the root's index.html. It then answers 304 from
 * If-Modified-Since, or reads the whole file and answers 200, 206 for a single byte range, or 416
 * for an unusable range.
 */
#include "api/static_files.h"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::api {
namespace {

namespace fs = std::filesystem;

struct MimeType {
  std::string_view extension;
  std::string_view type;
};
constexpr MimeType kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".xml", "text/xml; charset=utf-8"},
};

// The extension must match exactly as written, so ".HTML" falls through to
// application/octet-stream.
std::string ContentType(const fs::path& file) {
  const std::string ext = file.extension().string();
  for (const auto& m : kMimeTypes) {
    if (ext == m.extension) return std::string(m.type);
  }
  return "application/octet-stream";
}

// The path's segments with "." dropped and ".." taking one back, never above the top.
fs::path Clean(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= runs one last round after a trailing slash or for an empty path; empty parts are
  // skipped. For example, "a/./b/../../../c" gives c.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  fs::path out;
  for (auto p : parts) out /= fs::path(std::string(p));
  return out;
}

// Compares whole path components, so root's components must be a prefix of file's: /srv/app does
// not contain /srv/application.
bool Inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin(), f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // trailing separator of the root
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

// The regular file to serve, resolved with symbolic links; nothing when it
// does not exist or lies outside the root.
std::optional<fs::path> Resolve(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  // Canonicalizing resolves symbolic links before the Inside check, so a link pointing out of the
  // root is refused; a missing file fails here as well.
  fs::path file = fs::canonical(root / relative, ec);
  if (ec || !Inside(root, file)) return std::nullopt;
  // A directory is served through its index.html, which must also stay inside the root.
  if (fs::is_directory(file, ec)) {
    file = fs::canonical(file / "index.html", ec);
    if (ec || !Inside(root, file)) return std::nullopt;
  }
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Any text left after the date makes it invalid.
  if (!end || *end) return std::nullopt;
  // timegm reads the fields as UTC, matching the GMT in the header.
  return ::timegm(&tm);
}

struct Range {
  std::uint64_t first = 0, last = 0;
};

std::optional<std::uint64_t> Number(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects signs, spaces, trailing text, empty input and values beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. kNone: serve the whole
// file (no header, or several ranges); kBad: 416.
enum class RangeKind { kNone, kOne, kBad };
RangeKind ParseRange(std::string_view header, std::uint64_t size, Range& out) {
  if (header.empty()) return RangeKind::kNone;
  if (!header.starts_with("bytes=")) return RangeKind::kBad;
  header.remove_prefix(6);
  // Several ranges fall back to the whole file with a 200 instead of a multipart answer.
  if (header.find(',') != std::string_view::npos) return RangeKind::kNone;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return RangeKind::kBad;
  const auto a = header.substr(0, dash), b = header.substr(dash + 1);
  // A suffix range takes the last n bytes, clamped to the file: for a 1000-byte file, "bytes=-200"
  // gives 800-999 and "bytes=-5000" gives 0-999.
  if (a.empty()) {
    const auto n = Number(b);
    if (!n || *n == 0 || size == 0) return RangeKind::kBad;
    out = {size - std::min(*n, size), size - 1};
    return RangeKind::kOne;
  }
  const auto first = Number(a);
  // A start at or past the end gives 416; an end past it is clamped, so "bytes=900-5000" on 1000
  // bytes gives 900-999.
  if (!first || *first >= size) return RangeKind::kBad;
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    const auto l = Number(b);
    if (!l || *l < *first) return RangeKind::kBad;
    last = std::min(*l, size - 1);
  }
  out = {*first, last};
  return RangeKind::kOne;
}

}  // namespace

void WriteNotFound(request::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  (void)w.Write(404, kNotFoundText);
}

void ServeStatic(request::ResponseWriter& w, const request::HttpRequest& r,
                 const fs::path& configured_root, std::string_view path) {
  std::error_code ec;
  const fs::path root = fs::canonical(configured_root, ec);
  std::optional<fs::path> file;
  if (!ec) {
    file = Resolve(root, Clean(path));
    if (!file) {
      std::error_code missing;
      // Only a name that does not exist falls back to the entry page.
      if (!fs::exists(root / Clean(path), missing) ||
          fs::is_directory(root / Clean(path), missing)) {
        file = Resolve(root, "index.html");
      }
    }
  }
  if (!file) return WriteNotFound(w);
  struct stat st {};
  std::ifstream in(*file, std::ios::binary);
  // The file is opened before stat, so a failure of either one is answered as not found.
  if (!in || ::stat(file->c_str(), &st) != 0) return WriteNotFound(w);
  const std::string modified = HTTPDate(st.st_mtim.tv_sec);
  w.SetHeader("Last-Modified", modified);
  w.SetHeader("Accept-Ranges", "bytes");
  // Only whole seconds are compared, the header's precision. A file no newer than the client's
  // copy gets a 304 for GET and HEAD.
  if (auto since = ParseHTTPDate(r.HeaderValue("If-Modified-Since"));
      since && st.st_mtim.tv_sec <= *since && (r.method == "GET" || r.method == "HEAD")) {
    (void)w.Write(304, {});
    return;
  }
  std::ostringstream content;
  // The whole file is read into memory, because Write takes the body as one string.
  content << in.rdbuf();
  const std::string bytes = std::move(content).str();
  w.SetHeader("Content-Type", ContentType(*file));
  Range range;
  switch (ParseRange(r.HeaderValue("Range"), bytes.size(), range)) {
    case RangeKind::kNone:
      (void)w.Write(200, bytes);
      return;
    case RangeKind::kBad:
      w.SetHeader("Content-Range", "bytes */" + std::to_string(bytes.size()));
      (void)w.Write(416, {});
      return;
    case RangeKind::kOne:
      w.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                       std::to_string(range.last) + "/" +
                                       std::to_string(bytes.size()));
      (void)w.Write(206, std::string_view(bytes).substr(range.first, range.last - range.first + 1));
      return;
  }
}

}  // namespace velmor::api

/*
 * Parses a multipart/form-data body that arrives in chunks of any size. MultipartReader keeps a
 * buffer and a state: preamble, after boundary, headers, body or done. Feed appends bytes and
 * repeats Step until no state makes progress, and the handler receives each part's headers, its
 * data in pieces, and its end. Body bytes are passed on as soon as they cannot belong to a
 * delimiter, so the buffer holds little more than a delimiter or one header block.
 * StreamFirstFormFile drives a reader over a body source and sends the first part that has a
 * filename to a sink, and FirstFormFile does the same for a body held in memory.
 */
#include "processors/api/multipart.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace velmor::processors::api {
namespace {

// A part's header block may be at most 16 KiB. A longer one fails the whole body.
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
constexpr std::string_view kCRLF = "\r\n";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "type; a=b; c=\"d\"" into the lower-cased media type and a lookup of
// its parameters (names lower-cased, quoted values unquoted).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // With duplicate names, the first one wins.
  std::optional<std::string> Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// For example, "form-data; name=\"f\"; filename=\"a.txt\"" gives type "form-data" with name=f and
// filename=a.txt. A parameter without "=" makes the whole text invalid.
std::optional<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  const auto semi = text.find(';');
  mt.type = Lower(Trim(text.substr(0, semi)));
  if (mt.type.empty()) return std::nullopt;
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!Trim(rest).empty()) {
    rest = Trim(rest);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = Lower(Trim(rest.substr(0, eq)));
    rest = Trim(rest.substr(eq + 1));
    std::string value;
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash takes the next character literally, so "a\"b" yields a"b.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated quote
      rest = Trim(rest.substr(i + 1));
      // After a closing quote only a ";" or the end may follow.
      if (!rest.empty() && rest.front() != ';') return std::nullopt;
      if (!rest.empty()) rest.remove_prefix(1);
    } else {
      const auto end = rest.find(';');
      value = std::string(Trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (name.empty()) return std::nullopt;
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

verrors::Error ParseError(std::string_view format, const std::string& cause) {
  return verrors::VelmorError::New().Type(verrors::kParseDataError).Messagef(format, cause);
}

}  // namespace

bool IsMultipartFormData(std::string_view content_type) {
  // Only the media type is compared here, and the parameters are not parsed.
  return Lower(Trim(content_type.substr(0, content_type.find(';')))) == "multipart/form-data";
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  const auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return std::nullopt;
  auto boundary = mt->Param("boundary");
  // A boundary must be 1 to 70 characters long, the limit RFC 2046 sets.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

// Every delimiter after the first includes the line break before "--", so that line break is never
// handed over as part data.
MultipartReader::MultipartReader(std::string boundary, std::size_t max_bytes, Handler handler)
    : delimiter_("\r\n--" + boundary), max_bytes_(max_bytes), handler_(std::move(handler)) {
  // The first boundary may open the body without a line break before it.
  buf_ = kCRLF;
}

verrors::Error MultipartReader::Fail(std::string text) {
  // The error is kept, and every later Feed or Finish returns it.
  err_ = verrors::Error::Plain("multipart: " + std::move(text));
  return err_;
}

// The boundary text alone does not make a delimiter: "--", or blanks and a
// line break, must follow it; "--XyZz" inside a file is data.
std::size_t MultipartReader::FindDelimiter() const {
  for (std::size_t from = 0;;) {
    const auto at = buf_.find(delimiter_, from);
    if (at == std::string::npos) return at;
    std::size_t i = at + delimiter_.size();
    // Fewer than 2 bytes after the boundary text cannot yet tell a delimiter from data.
    if (i + 2 > buf_.size()) return kNeedMore;
    if (buf_.compare(i, 2, "--") == 0) return at;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    // If the blanks run on past 256 buffered bytes, the match is taken as a delimiter. The
    // after-boundary state then judges the line and fails it when no line break comes.
    if (i + 2 > buf_.size()) return buf_.size() - at > 256 ? at : kNeedMore;
    if (buf_.compare(i, 2, kCRLF) == 0) return at;
    // A rejected match is data, so the search resumes one byte later.
    from = at + 1;
  }
}

verrors::Error MultipartReader::Feed(std::string_view bytes) {
  if (err_) return err_;
  // Written as a subtraction so the check cannot overflow. total_ never exceeds max_bytes_, so
  // max_bytes_ - total_ never wraps.
  if (bytes.size() > max_bytes_ - total_) return Fail("message too large");
  total_ += bytes.size();
  // Bytes after the closing delimiter still count toward the limit but are dropped.
  if (state_ == State::kDone) return {};
  buf_.append(bytes);
  for (bool progressed = true; progressed && state_ != State::kDone;) {
    progressed = false;
    if (auto err = Step(progressed)) return err;
  }
  if (state_ == State::kDone) buf_.clear();
  return {};
}

verrors::Error MultipartReader::Step(bool& progressed) {
  switch (state_) {
    case State::kPreamble: {
      const auto at = FindDelimiter();
      if (at == kNeedMore) return {};
      if (at == std::string::npos) {
        // Keep only what could still begin a delimiter.
        if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size() + 1);
        return {};
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kAfterBoundary;
      progressed = true;
      return {};
    }
    case State::kAfterBoundary: {
      // "--" closes the body; otherwise optional blanks and a line break.
      if (buf_.size() < 2) return {};
      if (buf_.starts_with("--")) {
        state_ = State::kDone;
        progressed = true;
        return {};
      }
      const auto eol = buf_.find(kCRLF);
      if (eol == std::string::npos) {
        if (buf_.size() > 256) return Fail("malformed boundary line");
        return {};
      }
      // Only blanks may stand between the boundary and its line break.
      if (!Trim(std::string_view(buf_).substr(0, eol)).empty())
        return Fail("malformed boundary line");
      buf_.erase(0, eol + 2);
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      // A part without headers starts straight with its empty line.
      std::size_t end = 0;
      std::size_t skip = 0;
      if (buf_.starts_with(kCRLF)) {
        skip = 2;
      } else {
        end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > kMaxHeaderBlock) return Fail("part header too large");
          return {};
        }
        // The block's end was found, but it lies past the cap.
        if (end > kMaxHeaderBlock) return Fail("part header too large");
        skip = end + 4;
      }
      // A part without headers is parsed as an empty block and still reaches handler_.part.
      if (auto err = ParseHeaders(std::string_view(buf_).substr(0, end))) return err;
      buf_.erase(0, skip);
      state_ = State::kBody;
      progressed = true;
      return {};
    }
    case State::kBody: {
      const auto at = FindDelimiter();
      if (at == kNeedMore) return {};
      if (at == std::string::npos) {
        if (buf_.size() >= delimiter_.size()) {
          // The last delimiter_.size() - 1 bytes may be the start of a delimiter and are held
          // back. For example, with 50 bytes and a 12-byte delimiter, 39 bytes are handed over and
          // 11 kept.
          const auto safe = buf_.size() - delimiter_.size() + 1;
          if (handler_.data) handler_.data(std::string_view(buf_).substr(0, safe));
          buf_.erase(0, safe);
        }
        return {};
      }
      // Bytes before the delimiter's leading CRLF are the end of the part's data.
      if (at > 0 && handler_.data) handler_.data(std::string_view(buf_).substr(0, at));
      if (handler_.part_end) handler_.part_end();
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kAfterBoundary;
      progressed = true;
      return {};
    }
    case State::kDone:
      return {};
  }
  return {};
}

verrors::Error MultipartReader::ParseHeaders(std::string_view block) {
  MultipartPart part;
  while (!block.empty()) {
    const auto eol = block.find(kCRLF);
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const auto colon = line.find(':');
    // A header line without a colon, or with an empty name, fails the body.
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed part header");
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-type") {
      // The content type is kept as written, without being parsed.
      part.content_type = std::string(value);
    } else if (name == "content-disposition") {
      const auto mt = ParseMediaType(value);
      if (!mt) return Fail("malformed content disposition");
      // A content disposition without a name gives an empty field name.
      part.name = mt->Param("name").value_or("");
      if (auto f = mt->Param("filename")) {
        part.filename = std::move(*f);
        part.has_filename = true;
      }
    }
  }
  if (handler_.part) handler_.part(part);
  return {};
}

verrors::Error MultipartReader::Finish() {
  if (err_) return err_;
  // A body that ends before its closing delimiter is an error, even when every part seemed
  // complete.
  if (state_ != State::kDone) return Fail("unexpected end of body");
  return {};
}

verrors::Result<FormFile> StreamFirstFormFile(std::string_view content_type,
                                              const BodyReader& read_body,
                                              const BytesSink& file_data) {
  const auto boundary = MultipartBoundary(content_type);
  if (!boundary) {
    return std::unexpected(ParseError("unable to parse multipart form: %s",
                                      "no multipart boundary param in Content-Type"));
  }
  enum class Seen { kNone, kReading, kComplete } seen = Seen::kNone;
  bool current = false;
  FormFile file;
  verrors::Error sink_err;
  MultipartReader reader(*boundary, std::numeric_limits<std::size_t>::max(),
                         {.part =
                              [&](const MultipartPart& p) {
                                // Only the first part with a filename is taken. Parts without a
                                // filename, and later files, are skipped.
                                current = seen == Seen::kNone && p.has_filename;
                                if (!current) return;
                                seen = Seen::kReading;
                                file.field = p.name;
                                file.filename = p.filename;
                              },
                          .data =
                              [&](std::string_view bytes) {
                                if (!current || sink_err) return;
                                file.size += bytes.size();
                                // The first sink error is kept and later data is dropped. The body
                                // reader sees that error through the callback below and stops.
                                sink_err = file_data(bytes);
                              },
                          .part_end =
                              [&] {
                                if (current) seen = Seen::kComplete;
                                current = false;
                              }});
  auto err = read_body([&](std::string_view bytes) {
    auto fed = reader.Feed(bytes);
    return fed ? fed : sink_err;
  });
  // A sink error is returned as it is, before any parse error and without the "unable to parse"
  // wrapping.
  if (sink_err) return std::unexpected(sink_err);
  // Finish runs only when reading succeeded, so a read error is not replaced by "unexpected end of
  // body".
  if (!err) err = reader.Finish();
  if (err) return std::unexpected(ParseError("unable to parse multipart form: %s", err.String()));
  // With no file part in the body, the answer is "no such file".
  if (seen != Seen::kComplete) {
    return std::unexpected(
        ParseError("unable to get multipart form file: %s", "http: no such file"));
  }
  return file;
}

verrors::Result<std::string> FirstFormFile(std::string_view content_type, std::string_view body,
                                           std::size_t max_bytes) {
  std::string bytes;
  auto file = StreamFirstFormFile(
      content_type,
      [&](const BytesSink& sink) {
        // The size limit is checked here on the whole body. The reader itself gets no limit.
        if (body.size() > max_bytes) return verrors::Error::Plain("multipart: message too large");
        return sink(body);
      },
      [&](std::string_view data) {
        bytes.append(data);
        return verrors::Error();
      });
  if (!file) return std::unexpected(file.error());
  return bytes;
}

}  // namespace velmor::processors::api

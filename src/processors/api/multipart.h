#pragma once
// A streaming multipart/form-data reader: bytes go in as they arrive, parts
// come out as header plus data pieces, and nothing is buffered beyond one
// part header and one boundary's length. The whole message is capped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::processors::api {

// Whether the media type is "multipart/form-data", whatever its parameters.
bool IsMultipartFormData(std::string_view content_type);
// The boundary parameter of a "multipart/form-data" content type; nothing for
// another media type or a missing or malformed boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

struct MultipartPart {
  std::string name;      // form field name
  std::string filename;  // set for file fields
  bool has_filename = false;
  std::string content_type;
};

class MultipartReader {
 public:
  struct Handler {
    std::function<void(const MultipartPart&)> part;  // a part's header has been read
    std::function<void(std::string_view)> data;      // the next bytes of the current part
    std::function<void()> part_end;                  // the current part is complete
  };

  MultipartReader(std::string boundary, std::size_t max_bytes, Handler handler);

  // Takes the next bytes of the body. After the first error every call
  // returns it again.
  verrors::Error Feed(std::string_view bytes);
  // The body is complete; an error unless the closing boundary was read.
  verrors::Error Finish();

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone };
  static constexpr std::size_t kNeedMore = std::string::npos - 1;
  std::size_t FindDelimiter() const;
  verrors::Error Fail(std::string text);
  verrors::Error Step(bool& progressed);
  verrors::Error ParseHeaders(std::string_view block);

  const std::string delimiter_;  // CRLF "--" boundary
  const std::size_t max_bytes_;
  Handler handler_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::size_t total_ = 0;
  verrors::Error err_;
};

// The bytes of the first file field of a multipart/form-data body. Errors have
// type "parse data error" and name the step that failed ("unable to parse
// multipart form: …", "unable to get multipart form file: …").
verrors::Result<std::string> FirstFormFile(std::string_view content_type, std::string_view body,
                                           std::size_t max_bytes);

// Takes the next bytes; an error stops the reading.
using BytesSink = std::function<verrors::Error(std::string_view)>;
// Hands a whole body to the sink piece by piece; returns the sink's error, or
// its own when the body cannot be read.
using BodyReader = std::function<verrors::Error(const BytesSink&)>;

// The first file field of a form read by StreamFirstFormFile.
struct FormFile {
  std::string field;
  std::string filename;
  std::uint64_t size = 0;
};

// FirstFormFile for a body too large to hold: reads it through `read_body`
// and hands the first file field's bytes to `file_data` as they arrive. The
// size cap is `read_body`'s. A failure of `read_body` is a form that cannot be
// parsed ("unable to parse multipart form: …"); an error of `file_data` is
// returned as it is.
verrors::Result<FormFile> StreamFirstFormFile(std::string_view content_type,
                                              const BodyReader& read_body,
                                              const BytesSink& file_data);

}  // namespace velmor::processors::api

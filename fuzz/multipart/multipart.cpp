// The multipart/form-data reader. Input: the Content-Type line, a byte
// giving the size of the pieces the body arrives in, then the body. The body
// is read whole (as parameter uploads are) and streamed in those pieces (as
// update packages and backups are); both must find the same file.
#include "processors/api/multipart.h"
#include "fuzz.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  fuzz::Input in(data, size);
  const std::string content_type(in.Until('\n'));
  const std::size_t piece = 1 + in.Byte();
  const std::string_view body = in.Rest();
  (void)processors::api::IsMultipartFormData(content_type);

  const auto whole = processors::api::FirstFormFile(content_type, body, body.size());
  std::string streamed_bytes;
  const auto streamed = processors::api::StreamFirstFormFile(
      content_type,
      [&](const processors::api::BytesSink& sink) {
        for (std::size_t at = 0; at < body.size(); at += piece) {
          if (auto err = sink(body.substr(at, piece))) return err;
        }
        return verrors::Error();
      },
      [&](std::string_view bytes) {
        streamed_bytes.append(bytes);
        return verrors::Error();
      });
  // The size of the pieces never changes what is found.
  fuzz::Require(whole.has_value() == streamed.has_value());
  if (whole) fuzz::Require(*whole == streamed_bytes && streamed->size == whole->size());
  return 0;
}

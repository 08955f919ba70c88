/*
 * Receives the first file of a multipart form into a temporary file and hashes each chunk with
 * SHA-256 as it is written. Receive creates the file, streams the body through the form parser
 * into the write callback, and fills in the field, name, size and digest only on success. The
 * destructor unlinks the file.
 */
#include "api/upload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/answers.h"
#include "processors/api/multipart.h"
#include "util/hex.h"
#include "util/json.h"

namespace velmor::api {
namespace {

verrors::VelmorError StoreFailure(const std::string& cause) {
  return verrors::VelmorError::New()
      .Type(verrors::kOSError)
      .Messagef("unable to store uploaded file: %s", cause);
}

// Writes all of `bytes` to `fd`; the system's error text on failure.
verrors::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return verrors::Error::Plain(std::strerror(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::unique_ptr<Upload> Upload::Receive(request::Request& r) {
  std::unique_ptr<Upload> upload(new Upload());
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when no temporary directory is found. mkostemp replaces the six X's in
  // place, so the string then holds the real path.
  std::string pattern = ((ec ? std::filesystem::path("/tmp") : dir) / "velmorapi_upload_XXXXXX");
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    FinishErr(r, 500, StoreFailure(std::strerror(errno)));
    return nullptr;
  }
  // The path is set before any later failure, so returning nullptr destroys the object, and its
  // destructor unlinks the partial file.
  upload->path_ = pattern;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    FinishErr(r, 500, StoreFailure("no SHA-256 digest"));
    return nullptr;
  }
  bool too_large = false;
  const auto& stream = r.Http().body_stream;
  auto file = processors::api::StreamFirstFormFile(
      r.Http().HeaderValue("Content-Type"),
      [&](const request::BodySink& sink) {
        // A streamed body is read through body_stream; otherwise the buffered body goes to the
        // sink in one call.
        auto err = stream ? stream(sink) : sink(r.Body());
        too_large = request::IsBodyTooLarge(err);
        return err;
      },
      [&](std::string_view bytes) {
        EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
        if (auto err = WriteAll(fd, bytes)) return verrors::Error(StoreFailure(err.String()));
        return verrors::Error();
      });
  // The descriptor is closed on every path after parsing. A close failure is reported only when
  // parsing succeeded, because a parse failure is answered first.
  const bool closed = ::close(fd) == 0;
  if (!file) {
    const auto* v = file.error().AsVelmorError();
    // A body past the cap gives 413, whatever error it surfaced as. A parse data error gives 400.
    // Anything else, including a write failure, gives 500.
    const int status = too_large ? 413 : v && v->IsType(verrors::kParseDataError) ? 400 : 500;
    FinishErr(r, status, file.error());
    return nullptr;
  }
  if (!closed) {
    FinishErr(r, 500, StoreFailure(std::strerror(errno)));
    return nullptr;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &size);
  upload->field_ = std::move(file->field);
  upload->file_name_ = std::move(file->filename);
  upload->size_ = file->size;
  upload->sha256_ = util::HexEncode(std::span(digest.data(), size));
  return upload;
}

Upload::~Upload() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string Upload::Summary() const {
  return util::Dump(util::Json{
      {"field", field_}, {"file_name", file_name_}, {"size", size_}, {"sha256", sha256_}});
}

}  // namespace velmor::api

#pragma once
// An uploaded file, the first file field of a multipart/form-data request,
// written to a temporary file as it arrives, so that a package or an archive
// of hundreds of MiB is never held in memory. The file goes with the object.
#include <cstdint>
#include <memory>
#include <string>

#include "request/request.h"

namespace velmor::api {

class Upload {
 public:
  // The request's upload. Without one the answer has been given: 413 past
  // the route's cap, 400 ("parse data error") for a form that does not parse
  // or holds no file, 500 ("os error") when the file cannot be written.
  static std::unique_ptr<Upload> Receive(request::Request& r);

  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  // The temporary file holding the bytes.
  const std::string& Path() const { return path_; }
  // The file name the client gave.
  const std::string& FileName() const { return file_name_; }
  // What the journal keeps of the form: field, file name, size and SHA-256
  // of the file, as JSON (the file itself would be far too large).
  std::string Summary() const;

 private:
  Upload() = default;

  std::string path_;
  std::string field_;
  std::string file_name_;
  std::uint64_t size_ = 0;
  std::string sha256_;
};

}  // namespace velmor::api

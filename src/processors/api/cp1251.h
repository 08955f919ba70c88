#pragma once
// UTF-8 to the Windows-1251 code page, as CSV downloads are written.
#include <iconv.h>

#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::processors::api {

class CP1251Encoder {
 public:
  static verrors::Result<CP1251Encoder> Open();
  CP1251Encoder(CP1251Encoder&& other) noexcept : cd_(other.cd_) { other.cd_ = kNone; }
  CP1251Encoder(const CP1251Encoder&) = delete;
  CP1251Encoder& operator=(const CP1251Encoder&) = delete;
  CP1251Encoder& operator=(CP1251Encoder&&) = delete;
  ~CP1251Encoder();

  // Appends the converted text to `out`. A character the code page lacks,
  // and every byte of text that is not UTF-8, becomes "?".
  void Append(std::string_view utf8, std::string& out);

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  explicit CP1251Encoder(iconv_t cd) : cd_(cd) {}
  iconv_t cd_;
};

}  // namespace velmor::processors::api

#pragma once
// What an error shows of a web page that another host answered.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::processors::api {

inline constexpr std::size_t kPageExcerptLength = 80;

// The page's first bytes, quoted and escaped (so that no control character
// or line break of the page reaches a log line), followed by the page's size
// when it was cut.
std::string PageExcerpt(std::string_view page);

}  // namespace velmor::processors::api

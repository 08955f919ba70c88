#pragma once
// An answer being written: text is gathered into pieces of about kChunk and
// each whole piece handed to the sink, so a long answer is never held whole.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "verrors/verrors.h"

namespace velmor::processors::api {

// Takes the next piece of the answer; an error when the client is gone.
using Sink = std::function<verrors::Error(std::string_view)>;

namespace detail {

class Pieces {
 public:
  // Pieces are handed to the sink once they reach this size.
  static constexpr std::size_t kChunk = 64 * 1024;

  Pieces(const Sink& sink, std::string head) : sink_(sink), out_(std::move(head)) {}
  std::string& Text() { return out_; }
  // Hands the gathered text over once it is a whole piece.
  verrors::Error Flush() { return out_.size() >= kChunk ? Finish() : verrors::Error(); }
  // Hands over what is left.
  verrors::Error Finish() {
    if (out_.empty()) return {};
    auto err = sink_(out_);
    out_.clear();
    return err;
  }

 private:
  const Sink& sink_;
  std::string out_;
};

}  // namespace detail
}  // namespace velmor::processors::api

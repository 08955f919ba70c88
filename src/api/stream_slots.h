#pragma once
// Places for live streams: each open stream holds a descriptor and a writer
// thread, so their number is capped in total and for one user.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmor::api {

// The error type of a stream refused past a cap.
inline constexpr std::string_view kTooManyStreams = "too many streams";

struct StreamLimits {
  int total = 256;
  int per_user = 32;
};

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  enum class Refusal { kTotal, kUser };

  static std::shared_ptr<StreamSlots> New(StreamLimits limits);

  // A place for one stream of `user`, given back when the last copy of the
  // handle goes; the reason when there is none.
  std::expected<std::shared_ptr<void>, Refusal> Take(const std::string& user);
  int Open() const;
  const StreamLimits& Limits() const { return limits_; }

 private:
  explicit StreamSlots(StreamLimits limits) : limits_(limits) {}
  void Give(const std::string& user);

  const StreamLimits limits_;
  mutable std::mutex mu_;  // guards the counts below
  int open_ = 0;
  std::map<std::string, int, std::less<>> per_user_;
};

}  // namespace velmor::api

#pragma once
// The scheme: every configured circle, keyed by circle ID.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "types/circle.h"
#include "util/json.h"

namespace velmor::types {

using CircleTable = std::map<std::string, std::shared_ptr<Circle>>;

class DevicesScheme : public std::enable_shared_from_this<DevicesScheme> {
 public:
  static std::shared_ptr<DevicesScheme> New() {
    return std::shared_ptr<DevicesScheme>(new DevicesScheme());
  }

  // Sets the circle's owner and stores it under its ID, replacing a circle
  // with the same ID (whose owner is cleared); returns the one replaced, for
  // the caller to close.
  std::shared_ptr<Circle> AddCircle(const std::shared_ptr<Circle>& circle);
  // Clears the owner and removes the ID; nothing for an absent circle.
  void DelCircle(const std::shared_ptr<Circle>& circle);
  void DelCircle(const std::string& id);
  std::shared_ptr<Circle> GetCircle(const std::string& id) const;
  CircleTable GetCircles() const;

  // A new scheme holding a copy of each circle under the same key.
  std::shared_ptr<DevicesScheme> Copy() const;
  // {"circles": {id: circle, ...}}, circles in the order of their IDs.
  util::Json JSON() const;
  // The same as text, written without a tree (the scheme answer can be large).
  std::string JSONText() const;
  // The same text handed to `sink` in pieces of about 64 KiB, each circle
  // written under its own lock and handed on after the lock is released.
  // Stops at the sink's first error and returns it.
  verrors::Error WriteJSONText(const std::function<verrors::Error(std::string_view)>& sink,
                               JSONParts parts = {}) const;

 private:
  DevicesScheme() = default;

  mutable std::shared_mutex mu_;  // guards circles_ (the table, not the circles)
  CircleTable circles_;
};

// The copy of `scheme`; none for none.
inline std::shared_ptr<DevicesScheme> Copy(const std::shared_ptr<const DevicesScheme>& scheme) {
  return scheme ? scheme->Copy() : nullptr;
}

}  // namespace velmor::types

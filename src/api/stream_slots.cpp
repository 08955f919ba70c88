/*
 * Counts open live streams under one mutex, in total and per user. Take reserves a place and
 * returns a handle whose deleter calls Give, so the place comes back when the last copy of the
 * handle goes.
 */
#include "api/stream_slots.h"

namespace velmor::api {

std::shared_ptr<StreamSlots> StreamSlots::New(StreamLimits limits) {
  return std::shared_ptr<StreamSlots>(new StreamSlots(limits));
}

std::expected<std::shared_ptr<void>, StreamSlots::Refusal> StreamSlots::Take(
    const std::string& user) {
  {
    std::lock_guard lock(mu_);
    // The total cap is checked before the user's entry is looked up, so a refusal for the total
    // adds no map entry.
    if (open_ >= limits_.total) return std::unexpected(Refusal::kTotal);
    auto& mine = per_user_[user];
    if (mine >= limits_.per_user) return std::unexpected(Refusal::kUser);
    ++mine;
    ++open_;
  }
  // The handle keeps the table alive, so a stream may outlast its owner.
  return std::shared_ptr<void>(nullptr,
                               [self = shared_from_this(), user](void*) { self->Give(user); });
}

int StreamSlots::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void StreamSlots::Give(const std::string& user) {
  std::lock_guard lock(mu_);
  --open_;
  // An entry that drops to zero is erased, so the map holds only users with open streams.
  if (auto it = per_user_.find(user); it != per_user_.end() && --it->second <= 0) {
    per_user_.erase(it);
  }
}

}  // namespace velmor::api

#include "types/devices_scheme.h"

#include <mutex>

#include "logging/registry.h"

namespace velmor::types {

void DevicesScheme::AddCircle(const std::shared_ptr<Circle>& circle) {
  if (!circle) return;
  circle->SetScheme(shared_from_this());
  const std::string id = circle->ID();
  std::shared_ptr<Circle> replaced;
  {
    std::unique_lock lock(mu_);
    auto& slot = circles_[id];
    if (slot != circle) replaced = std::exchange(slot, circle);
  }
  if (replaced) replaced->SetScheme(nullptr);
}

void DevicesScheme::DelCircle(const std::shared_ptr<Circle>& circle) {
  if (!circle) return;
  const std::string id = circle->ID();
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    const auto it = circles_.find(id);
    if (it != circles_.end() && it->second == circle) {
      circles_.erase(it);
      removed = true;
    }
  }
  if (removed) circle->SetScheme(nullptr);
}

void DevicesScheme::DelCircle(const std::string& id) {
  std::shared_ptr<Circle> removed;
  {
    std::unique_lock lock(mu_);
    const auto it = circles_.find(id);
    if (it == circles_.end()) return;
    removed = std::move(it->second);
    circles_.erase(it);
  }
  removed->SetScheme(nullptr);
}

std::shared_ptr<Circle> DevicesScheme::GetCircle(const std::string& id) const {
  std::shared_lock lock(mu_);
  const auto it = circles_.find(id);
  return it == circles_.end() ? nullptr : it->second;
}

CircleTable DevicesScheme::GetCircles() const {
  std::shared_lock lock(mu_);
  return circles_;
}

std::shared_ptr<DevicesScheme> DevicesScheme::Copy() const {
  logging::Main().Debug("Copy device scheme, try to read lock it");
  // The table is read in one step; each circle is then copied under its own
  // lock, so that no lock is held while the copies write their debug lines.
  const CircleTable circles = GetCircles();
  auto copy = New();
  for (const auto& [id, circle] : circles) copy->circles_.emplace(id, circle->Copy());
  return copy;
}

util::Json DevicesScheme::JSON() const {
  const CircleTable circles = GetCircles();
  util::Json table = util::Json::object();
  for (const auto& [id, circle] : circles) table[id] = circle->JSON();
  util::Json j = util::Json::object();
  j["circles"] = std::move(table);
  return j;
}

}  // namespace velmor::types

#include "types/devices_scheme.h"

#include <mutex>

#include "logging/registry.h"

namespace velmor::types {

// The owner is set and cleared under the table's lock (a circle's lock is
// taken after it), so that a circle is in the table exactly while it names
// this scheme as owner, whatever adds and deletes run at the same time.

std::shared_ptr<Circle> DevicesScheme::AddCircle(const std::shared_ptr<Circle>& circle) {
  if (!circle) return nullptr;
  const std::string id = circle->ID();
  std::unique_lock lock(mu_);
  auto& slot = circles_[id];
  std::shared_ptr<Circle> replaced;
  if (slot && slot != circle) {
    slot->SetScheme(nullptr);
    replaced = slot;
  }
  slot = circle;
  circle->SetScheme(shared_from_this());
  return replaced;
}

void DevicesScheme::DelCircle(const std::shared_ptr<Circle>& circle) {
  if (!circle) return;
  const std::string id = circle->ID();
  std::unique_lock lock(mu_);
  const auto it = circles_.find(id);
  if (it == circles_.end() || it->second != circle) return;
  circles_.erase(it);
  circle->SetScheme(nullptr);
}

void DevicesScheme::DelCircle(const std::string& id) {
  std::unique_lock lock(mu_);
  const auto it = circles_.find(id);
  if (it == circles_.end()) return;
  it->second->SetScheme(nullptr);
  circles_.erase(it);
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

util::Json DevicesScheme::JSON() const { return util::Json::parse(JSONText()); }

std::string DevicesScheme::JSONText() const {
  std::string text;
  WriteJSONText([&](std::string_view piece) {
    text += piece;
    return verrors::Error();
  });
  return text;
}

verrors::Error DevicesScheme::WriteJSONText(
    const std::function<verrors::Error(std::string_view)>& sink, JSONParts parts) const {
  constexpr std::size_t kPiece = 64 * 1024;
  const CircleTable circles = GetCircles();
  std::string text;
  util::JsonWriter w(text);
  w.BeginObject().Key("circles").BeginObject();
  for (const auto& [id, circle] : circles) {
    w.Key(id);
    circle->WriteJSON(w, parts);
    if (text.size() < kPiece) continue;
    if (auto err = sink(text)) return err;
    text.clear();
  }
  w.EndObject().EndObject();
  return sink(text);
}

}  // namespace velmor::types

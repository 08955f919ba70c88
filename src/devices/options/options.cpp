/*
 * Implements the parameter set: a name-keyed map of options plus a list of port sets, both guarded
 * by one reader-writer lock. Writers replace options by name and append ports, while readers
 * return copies. Map builds the JSON form recursively through the port sets, and OptionsFromMap
 * rebuilds a set from such JSON one level of ports deep.
 */
#include "devices/options/options.h"

#include <mutex>

#include "devices/types/json_number.h"

namespace velmor::devices::options {

namespace {
// Anything JsonNumberBits rejects counts as 0.
std::uint64_t Bits(const util::Json& v) { return types::JsonNumberBits(v).value_or(0); }
}  // namespace

// The casts keep only the low bits: a value of 300 gives a byte of 44, and 70000 gives a uint16 of
// 4464.
std::uint8_t Option::ValueAsByte() const { return static_cast<std::uint8_t>(Bits(Value)); }
std::uint16_t Option::ValueAsUint16() const { return static_cast<std::uint16_t>(Bits(Value)); }
std::uint32_t Option::ValueAsUint32() const { return static_cast<std::uint32_t>(Bits(Value)); }

std::vector<std::int64_t> Option::ValueAsIntSlice() const {
  std::vector<std::int64_t> out;
  if (!Value.is_array()) return out;
  for (const auto& e : Value) {
    // One non-integer element empties the whole result rather than leaving a partial list.
    if (!e.is_number_integer()) return {};
    out.push_back(e.is_number_unsigned() ? static_cast<std::int64_t>(e.get<std::uint64_t>())
                                         : e.get<std::int64_t>());
  }
  return out;
}

void Options::Add(Option option) {
  std::unique_lock lock(mu_);
  // The name is copied first because the option itself is moved into the map in the same call.
  auto name = option.Name;
  params_.insert_or_assign(std::move(name), std::move(option));
}

void Options::Add(std::vector<Option> options) {
  std::unique_lock lock(mu_);
  for (auto& o : options) {
    auto name = o.Name;
    params_.insert_or_assign(std::move(name), std::move(o));
  }
}

void Options::AddPorts(std::vector<OptionsPtr> ports) {
  std::unique_lock lock(mu_);
  // New ports are appended and earlier ones stay, so adding the same list twice doubles it.
  for (auto& p : ports) ports_.push_back(std::move(p));
}

std::optional<Option> Options::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = params_.find(name); it != params_.end()) return it->second;
  return std::nullopt;
}

std::vector<OptionsPtr> Options::Ports() const {
  std::shared_lock lock(mu_);
  return ports_;
}

void Options::SetValue(std::string name, util::Json value) {
  Option o;
  o.Name = std::move(name);
  o.Value = std::move(value);
  Add(std::move(o));
}

util::Json Options::Map() const {
  // Sorted first, so that "ports" takes its place among the other keys.
  std::map<std::string, util::Json> sorted;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, o] : params_) {
      if (!o.Value.is_null()) sorted[name] = o.Value;
    }
    if (!ports_.empty()) {
      util::Json list = util::Json::array();
      // A null port pointer shows as an empty object; each port's Map takes that port's own lock
      // while this set's lock is held.
      for (const auto& p : ports_) list.push_back(p ? p->Map() : util::Json::object());
      // When there are ports, a parameter named ports is replaced in the output by this list.
      sorted["ports"] = std::move(list);
    }
  }
  util::Json out = util::Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

std::string Options::JSONBytes() const { return util::Dump(Map()); }

OptionsPtr Options::Copy() const {
  auto copy = std::make_shared<Options>();
  std::shared_lock lock(mu_);
  copy->params_ = params_;
  return copy;
}

OptionsPtr OptionsFromMap(const util::Json& object) {
  auto set = std::make_shared<Options>();
  if (!object.is_object()) return set;
  for (const auto& [key, value] : object.items()) {
    if (key == "ports") {
      // A ports value that is not a list is dropped entirely, not stored as a parameter.
      if (!value.is_array()) continue;
      std::vector<OptionsPtr> ports;
      for (const auto& element : value) {
        if (!element.is_object()) continue;
        auto port = std::make_shared<Options>();
        // Every key of a port, a nested ports key included, becomes a plain parameter, so ports
        // never nest.
        for (const auto& [k, v] : element.items()) port->SetValue(k, v);
        ports.push_back(std::move(port));
      }
      set->AddPorts(std::move(ports));
      continue;
    }
    set->SetValue(key, value);
  }
  return set;
}

}  // namespace velmor::devices::options

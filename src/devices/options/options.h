#pragma once
// A device's parameter set: named parameters and one sub-set per port. The
// drivers fill it from the device and write it back; the API shows and takes
// it as JSON; backups store it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/types/catalogue_type.h"
#include "util/json.h"

namespace velmor::devices::options {

// One parameter. Only Name and Value travel as JSON; the rest describes a
// parameter read from a device.
struct Option {
  std::string Name;
  // A number when read from a device (named byte types are stored as their
  // byte); any JSON value when it comes from the API; null when absent.
  util::Json Value;
  std::string Description;  // Russian title shown for the parameter
  std::string SetMethod;    // catalogue command that writes it, "" if none
  std::string GetMethod;    // catalogue command that reads it

  // Device-field conversions: a number (truncated toward zero when it has a
  // fraction) gives its low 8, 16 or 32 bits; any other value, text
  // included, gives 0.
  std::uint8_t ValueAsByte() const;
  std::uint16_t ValueAsUint16() const;
  std::uint32_t ValueAsUint32() const;
  // A list of integers; anything else gives an empty list.
  std::vector<std::int64_t> ValueAsIntSlice() const;
};

class Options;
using OptionsPtr = std::shared_ptr<Options>;

class Options {
 public:
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // Stores each option under its name, replacing one of the same name.
  void Add(Option option);
  void Add(std::vector<Option> options);
  // Appends port sets (a port's set has no ports of its own).
  void AddPorts(std::vector<OptionsPtr> ports);
  std::optional<Option> Get(std::string_view name) const;
  std::vector<OptionsPtr> Ports() const;
  // Add of an option with only a name and a value.
  void SetValue(std::string name, util::Json value);

  // The JSON form: every parameter with a value, plus "ports" (the port
  // sets' Map, in port order) when there are ports. Keys ascending.
  util::Json Map() const;
  std::string JSONBytes() const;
  // A new set with copies of every parameter; port sets are not copied.
  OptionsPtr Copy() const;

 private:
  mutable std::shared_mutex mu_;  // guards params_ and ports_
  std::map<std::string, Option, std::less<>> params_;
  std::vector<OptionsPtr> ports_;
};

// A set from a decoded JSON object. "ports" must be a list: each element that
// is an object becomes a port set, others are skipped; every other key
// becomes a parameter with its value. Anything but an object gives an empty
// set.
OptionsPtr OptionsFromMap(const util::Json& object);

}  // namespace velmor::devices::options

namespace velmor::devices::types {

// A parameter set crosses the catalogue as a reference to a record: it is
// shown as its JSON form and cannot be given as a command argument.
template <>
struct CatalogueType<options::Options> {
  static std::string Name() { return "*options.Options"; }
  static constexpr Kind kKind = Kind::kPointer;
};
template <>
struct CatalogueType<options::OptionsPtr> {
  static std::string Name() { return "*options.Options"; }
  static constexpr Kind kKind = Kind::kPointer;
  static util::Json ToJson(const options::OptionsPtr& o) {
    return o ? o->Map() : util::Json(nullptr);
  }
};

}  // namespace velmor::devices::types

#pragma once
// How each C++ type used by a driver operation appears in the command
// catalogue (type name and kind) and crosses the JSON boundary of the
// dispatcher. A type without a CatalogueType cannot be registered: the
// compiler refuses it, so no operation is ever described by hand.
//
// Every specialisation offers Name() and kKind; result types offer
// ToJson(value); types that an argument can be turned into offer
// FromBits(bits), bits being the JSON number truncated toward zero and taken
// modulo 2^64.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "devices/types/command_info.h"
#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::devices::types {

template <typename T>
struct CatalogueType;  // undefined: a type must be declared to be catalogued

// A named byte type (Signal, Mode, Cross, ...): one byte with a catalogue
// name declared beside its definition, and a constructor that takes the
// raw byte without normalising it.
template <typename T>
concept NamedByte = requires(const T& t) {
  { T::kCatalogueName } -> std::convertible_to<std::string_view>;
  { t.Byte() } -> std::same_as<std::uint8_t>;
  T(std::uint8_t{});
};

template <typename T>
concept Catalogued = requires {
  { CatalogueType<T>::Name() } -> std::convertible_to<std::string>;
  { CatalogueType<T>::kKind } -> std::convertible_to<Kind>;
};

// Parameters the dispatcher can fill from a JSON number.
template <typename T>
concept ArgumentType = Catalogued<T> && requires(std::uint64_t bits) {
  { CatalogueType<T>::FromBits(bits) } -> std::same_as<T>;
};

template <typename T>
ArgumentInfo InfoOf() {
  return ArgumentInfo{std::string(CatalogueType<T>::Name()), CatalogueType<T>::kKind};
}

template <typename T, Kind K, const char* N>
struct IntegerType {
  static std::string Name() { return N; }
  static constexpr Kind kKind = K;
  static T FromBits(std::uint64_t bits) { return static_cast<T>(bits); }
  static util::Json ToJson(T v) { return v; }
};

namespace detail {
inline constexpr char kUint8[] = "uint8";
inline constexpr char kUint16[] = "uint16";
inline constexpr char kUint32[] = "uint32";
inline constexpr char kInt[] = "int";
}  // namespace detail

template <>
struct CatalogueType<std::uint8_t> : IntegerType<std::uint8_t, Kind::kUint8, detail::kUint8> {};
template <>
struct CatalogueType<std::uint16_t> : IntegerType<std::uint16_t, Kind::kUint16, detail::kUint16> {};
template <>
struct CatalogueType<std::uint32_t> : IntegerType<std::uint32_t, Kind::kUint32, detail::kUint32> {};
// The signed integer of native width: 64 bits, as the devices' tools count.
template <>
struct CatalogueType<std::int64_t> : IntegerType<std::int64_t, Kind::kInt, detail::kInt> {};
// Port indexes of status tables.
template <>
struct CatalogueType<int> {
  static std::string Name() { return "int"; }
  static constexpr Kind kKind = Kind::kInt;
  static util::Json ToJson(int v) { return v; }
};

template <>
struct CatalogueType<bool> {
  static std::string Name() { return "bool"; }
  static constexpr Kind kKind = Kind::kBool;
  static util::Json ToJson(bool v) { return v; }
};

template <>
struct CatalogueType<std::string> {
  static std::string Name() { return "string"; }
  static constexpr Kind kKind = Kind::kString;
  static util::Json ToJson(const std::string& v) { return v; }
};

template <>
struct CatalogueType<std::string_view> {
  static std::string Name() { return "string"; }
  static constexpr Kind kKind = Kind::kString;
};

template <>
struct CatalogueType<verrors::Error> {
  static std::string Name() { return "error"; }
  static constexpr Kind kKind = Kind::kInterface;
};

// A generic value (the dispatcher's own result and arguments).
template <>
struct CatalogueType<util::Json> {
  static std::string Name() { return "interface {}"; }
  static constexpr Kind kKind = Kind::kInterface;
};

template <NamedByte T>
struct CatalogueType<T> {
  static std::string Name() { return std::string(T::kCatalogueName); }
  static constexpr Kind kKind = Kind::kUint8;
  static T FromBits(std::uint64_t bits) { return T(static_cast<std::uint8_t>(bits)); }
  static util::Json ToJson(T v) { return v.Byte(); }
};

template <>
struct CatalogueType<CommandInfo> {
  static std::string Name() { return std::string(CommandInfo::kCatalogueName); }
  static constexpr Kind kKind = Kind::kStruct;
  static util::Json ToJson(const CommandInfo& v) { return v.JSON(); }
};

template <typename T, std::size_t N>
struct CatalogueType<std::array<T, N>> {
  static std::string Name() { return "[" + std::to_string(N) + "]" + CatalogueType<T>::Name(); }
  static constexpr Kind kKind = Kind::kArray;
  static util::Json ToJson(const std::array<T, N>& v) {
    util::Json list = util::Json::array();
    for (const auto& e : v) list.push_back(CatalogueType<T>::ToJson(e));
    return list;
  }
};

template <typename T>
struct CatalogueType<std::vector<T>> {
  static std::string Name() { return "[]" + CatalogueType<T>::Name(); }
  static constexpr Kind kKind = Kind::kSlice;
  static util::Json ToJson(const std::vector<T>& v) {
    util::Json list = util::Json::array();
    for (const auto& e : v) list.push_back(CatalogueType<T>::ToJson(e));
    return list;
  }
};

// Tables encode as JSON objects; number keys are written in decimal.
template <typename K>
std::string MapKeyText(const K& key) {
  if constexpr (std::is_convertible_v<K, std::string>) {
    return std::string(key);
  } else if constexpr (NamedByte<K>) {
    return std::to_string(key.Byte());
  } else {
    return std::to_string(key);
  }
}

template <typename K, typename V, typename C>
struct CatalogueType<std::map<K, V, C>> {
  static std::string Name() {
    return "map[" + CatalogueType<K>::Name() + "]" + CatalogueType<V>::Name();
  }
  static constexpr Kind kKind = Kind::kMap;
  static util::Json ToJson(const std::map<K, V, C>& v) {
    util::Json obj = util::Json::object();
    for (const auto& [k, e] : v) {
      if constexpr (std::is_same_v<V, util::Json>) {
        obj[MapKeyText(k)] = e;
      } else {
        obj[MapKeyText(k)] = CatalogueType<V>::ToJson(e);
      }
    }
    return obj;
  }
};

}  // namespace velmor::devices::types

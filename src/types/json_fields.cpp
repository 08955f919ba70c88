/*
 * Implements the lenient member readers for record JSON and a standard Base64 codec. Every Read
 * finds its member through Member (exact key, then a case-insensitive scan), treats absence and
 * null as keeping the current value, and otherwise converts it or returns an error whose text
 * names the JSON kind found, the key and the wanted type. Integer fields go through ReadInteger,
 * which range-checks unsigned, signed and floating numbers alike. Byte lists travel as padded
 * Base64 through Base64Encode and Base64Decode.
 */
#include "types/json_fields.h"

#include <array>
#include <cctype>
#include <cmath>
#include <limits>

namespace velmor::types::detail {
namespace {

// ASCII-only fold through tolower on unsigned chars; strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Names the kind for error texts; anything not listed, including every number kind, reports as
// "number".
std::string_view KindName(const util::Json& j) {
  switch (j.type()) {
    case util::Json::value_t::string:
      return "string";
    case util::Json::value_t::boolean:
      return "bool";
    case util::Json::value_t::object:
      return "object";
    case util::Json::value_t::array:
      return "array";
    case util::Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

verrors::Error Mismatch(const util::Json& j, std::string_view key, std::string_view type) {
  return verrors::Error::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(j),
                                key, type);
}

// An integer member within [lo, hi]; a number with a fraction does not fit.
template <typename I>
verrors::Error ReadInteger(const util::Json& object, std::string_view key, I& out,
                           std::string_view type) {
  const util::Json* m = Member(object, key);
  if (m == nullptr || m->is_null()) return {};
  // An unsigned 300 read into uint8 exceeds 255, so it is a mismatch and out keeps its old value.
  if (m->is_number_unsigned()) {
    const auto v = m->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return Mismatch(*m, key, type);
    out = static_cast<I>(v);
    return {};
  }
  // Negative values are checked against min; positive ones are compared as unsigned so int64
  // against the field's max cannot overflow. Reading -1 into uint8 fails because -1 < 0.
  if (m->is_number_integer()) {
    const auto v = m->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) >
                      static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
      return Mismatch(*m, key, type);
    }
    out = static_cast<I>(v);
    return {};
  }
  if (m->is_number_float()) {
    const double v = m->get<double>();
    // A float must be whole and within [min, 2^digits); digits is 8 for uint8 and 63 for int64, so
    // 255.0 fits, 256.0 fails, and 3.5 fails on its fraction. The exclusive bound avoids casting
    // 2^63, which int64 cannot hold.
    if (std::trunc(v) != v || v < static_cast<double>(std::numeric_limits<I>::min()) ||
        v >= std::ldexp(1.0, std::numeric_limits<I>::digits)) {
      return Mismatch(*m, key, type);
    }
    out = static_cast<I>(v);
    return {};
  }
  return Mismatch(*m, key, type);
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

const util::Json* Member(const util::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact key wins, so an object with both "ID" and "id" gives "id" for key id; otherwise the
  // first case-insensitive match in the object's iteration order is used.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

verrors::Error ExpectObject(const util::Json& j, std::string_view record) {
  if (j.is_object()) return {};
  return verrors::Error::Errorf("json: cannot unmarshal %s into value of type %s", KindName(j),
                                record);
}

verrors::Error Read(const util::Json& object, std::string_view key, std::string& out) {
  const util::Json* m = Member(object, key);
  // Absent and null both leave out untouched; a non-string is an error naming the key.
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return Mismatch(*m, key, "string");
  out = m->get<std::string>();
  return {};
}

verrors::Error Read(const util::Json& object, std::string_view key, bool& out) {
  const util::Json* m = Member(object, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_boolean()) return Mismatch(*m, key, "bool");
  out = m->get<bool>();
  return {};
}

verrors::Error Read(const util::Json& object, std::string_view key, std::uint8_t& out) {
  return ReadInteger(object, key, out, "uint8");
}

verrors::Error Read(const util::Json& object, std::string_view key, std::int64_t& out) {
  return ReadInteger(object, key, out, "int64");
}

verrors::Error Read(const util::Json& object, std::string_view key, util::Duration& out) {
  // The duration is read as its tick count, starting from its current count so an absent member
  // leaves it unchanged.
  std::int64_t n = out.count();
  if (auto err = ReadInteger(object, key, n, "duration")) return err;
  out = util::Duration(n);
  return {};
}

verrors::Error Read(const util::Json& object, std::string_view key, util::Time& out) {
  const util::Json* m = Member(object, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return Mismatch(*m, key, "time");
  const auto text = m->get<std::string>();
  auto t = util::ParseTime(text);
  // Any text ParseTime rejects is an error that quotes the text.
  if (!t) return verrors::Error::Errorf("parsing time %q of field %s: not RFC 3339", text, key);
  out = *t;
  return {};
}

verrors::Error Read(const util::Json& object, std::string_view key,
                    std::vector<std::uint8_t>& out) {
  const util::Json* m = Member(object, key);
  if (m == nullptr) return {};
  // Unlike the other readers, null here clears the field rather than keeping it.
  if (m->is_null()) {
    out.clear();
    return {};
  }
  if (!m->is_string()) return Mismatch(*m, key, "bytes");
  auto bytes = Base64Decode(m->get<std::string>());
  if (!bytes) return verrors::Error::Errorf("field %s: %s", key, bytes.error().String());
  out = std::move(*bytes);
  return {};
}

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (7 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and emits four 6-bit indexes, highest first.
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One leftover byte gives two characters and "=="; two give three and "=". For the byte 0x4d, v
  // is 0x4d0000, indexes 19 and 16, giving "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

verrors::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  // The reverse table is rebuilt on each call; -1 marks bytes outside the alphabet.
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Only CR and LF are dropped, so error positions count the cleaned text, not the input.
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  const auto fail = [&](std::size_t at) {
    return std::unexpected(verrors::Error::Errorf("illegal base64 data at input byte %d", at));
  };
  // A length that is not a multiple of four fails at the start of the incomplete group: 10 cleaned
  // characters report byte 8.
  if (clean.size() % 4 != 0) return fail(clean.size() - clean.size() % 4);
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // '=' counts as padding only in the last group at position 2 or 3, and at 2 only when
      // position 3 is '=' too; the shift keeps v aligned as if a zero were read.
      if (c == '=' && last && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      // Once padding began, any later non-pad character fails, as does anything outside the
      // alphabet.
      if (pad > 0 || value[static_cast<unsigned char>(c)] < 0) return fail(i + k);
      v = (v << 6) | static_cast<std::uint32_t>(value[static_cast<unsigned char>(c)]);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    // Two pads yield one byte and one pad two, so "TQ==" gives back the single byte 0x4d.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace velmor::types::detail

/*
 * Makes and checks HMAC-signed JWTs in compact form, with base64url written without padding.
 * Token::JWT serialises the claims, joins the encoded fixed header and the claims with a dot, and
 * appends the HS256 MAC. ParseToken reverses this. It needs exactly three segments, decodes each
 * one, and picks the digest from the header's "alg". It recomputes the MAC over the received first
 * two segments and compares it in constant time, and only then reads the claims. BearerToken takes
 * the raw token out of an Authorization header value, and expiry is left to callers.
 */
#include "processors/api/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <optional>

#include "util/json.h"

namespace velmor::processors::api {
namespace {

// A character's index here is its 6-bit value, so the same table serves encoding and decoding.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte is shifted into `acc`, and every complete group of 6 bits becomes one character. The
// leftover bits are padded on the right with zeros, so 1, 2 and 3 bytes give 2, 3 and 4
// characters. No '=' is appended.
std::string Base64URL(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Unpadded base64url; trailing '=' padding is tolerated.
std::optional<std::string> DecodeBase64URL(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // A length of 1 modulo 4 leaves a lone 6-bit group, which cannot be a whole byte, so no input of
  // bytes encodes to it.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Each full byte is emitted as soon as 8 bits have gathered. Leftover padding bits at the end
    // are dropped without being checked.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Any other name, "none" included, gives null, which ParseToken rejects.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> Sign(const EVP_MD* md, std::string_view secret, std::string_view data) {
  // EVP_MAX_MD_SIZE holds the largest digest, so the 32, 48 or 64 MAC bytes always fit.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // HMAC with an empty key needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const auto* key =
      secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data());
  if (!HMAC(md, key, static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len)) {
    return std::nullopt;
  }
  // These are the raw MAC bytes; callers base64url-encode them or compare them with decoded
  // signature bytes.
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

verrors::Error Invalid(std::string_view why) { return verrors::Error::Plain(std::string(why)); }

}  // namespace

verrors::Fields Token::Fields() const {
  // These fields identify the token in error and log records.
  return {{"token_user", UserName}, {"token_expires", Expires.Format()}};
}

verrors::Result<std::string> Token::JWT(std::string_view secret) const {
  util::Json claims = {{"user_name", UserName},         {"expires", Expires.Format()},
                       {"can_read", CanRead},           {"can_write", CanWrite},
                       {"can_configure", CanConfigure}, {"group_name", GroupName},
                       {"token_generation", Generation}};
  // The header is fixed text that always names HS256, matching the digest used below.
  const std::string signing =
      Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(util::Dump(claims));
  const auto mac = Sign(EVP_sha256(), secret, signing);
  if (!mac) {
    return std::unexpected(verrors::VelmorError::New(*this)
                               .Type(verrors::kParseDataError)
                               .Messagef("unable to get signed string JWT: %s", "HMAC failed"));
  }
  return signing + "." + Base64URL(*mac);
}

verrors::Result<Token> ParseToken(std::string_view text, std::string_view secret) {
  const auto dot1 = text.find('.');
  // There must be exactly two dots: "a.b" and "a.b.c.d" both fail. Empty segments still pass this
  // check and are rejected later.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(Invalid("token contains an invalid number of segments"));
  }
  const auto header = DecodeBase64URL(text.substr(0, dot1));
  const auto claims = DecodeBase64URL(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = DecodeBase64URL(text.substr(dot2 + 1));
  if (!header || !claims || !signature) return std::unexpected(Invalid("illegal base64 data"));
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so is
  // rejected.
  const auto h = util::Json::parse(*header, nullptr, false);
  const auto c = util::Json::parse(*claims, nullptr, false);
  if (!h.is_object() || !c.is_object()) return std::unexpected(Invalid("malformed token JSON"));
  const auto alg = h.find("alg");
  const EVP_MD* md = alg != h.end() && alg->is_string() ? Digest(alg->get<std::string>()) : nullptr;
  if (!md) return std::unexpected(Invalid("signing method (alg) is unavailable"));
  // The MAC covers the text exactly as received, so re-encoding differences cannot make a forged
  // token match.
  const auto mac = Sign(md, secret, text.substr(0, dot2));
  // The length check comes first because CRYPTO_memcmp compares equal-length buffers, and it takes
  // the same time wherever the bytes differ.
  if (!mac || mac->size() != signature->size() ||
      CRYPTO_memcmp(mac->data(), signature->data(), mac->size()) != 0) {
    return std::unexpected(Invalid("signature is invalid"));
  }
  Token t;
  // Missing claims keep their defaults. A claim of the wrong JSON type makes get<> throw, and the
  // catch turns that into a plain error.
  try {
    if (c.contains("user_name")) t.UserName = c.at("user_name").get<std::string>();
    if (c.contains("expires")) {
      auto when = util::ParseTime(c.at("expires").get<std::string>());
      if (!when) return std::unexpected(Invalid("expires is not an RFC 3339 time"));
      t.Expires = *when;
    }
    if (c.contains("can_read")) t.CanRead = c.at("can_read").get<bool>();
    if (c.contains("can_write")) t.CanWrite = c.at("can_write").get<bool>();
    if (c.contains("can_configure")) t.CanConfigure = c.at("can_configure").get<bool>();
    if (c.contains("group_name")) t.GroupName = c.at("group_name").get<std::string>();
    if (c.contains("token_generation"))
      t.Generation = util::ExactInteger<std::int64_t>(c.at("token_generation"));
  } catch (const util::Json::exception& e) {
    return std::unexpected(Invalid(e.what()));
  }
  return t;
}

// Leading and trailing blanks are cut, then a case-sensitive "Bearer", then blanks again: "
// Bearer  abc " gives "abc". A header without "Bearer" comes back trimmed and otherwise unchanged.
std::string_view BearerToken(std::string_view header) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  if (header.starts_with("Bearer")) header.remove_prefix(6);
  return trim(header);
}

}  // namespace velmor::processors::api

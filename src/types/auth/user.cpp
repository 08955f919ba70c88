/*
 * Hashes passwords with one-shot SHA-512, compares them, links a user to its group, and converts
 * users to and from JSON. PasswordHash stores the digest of the clear Password in Hash, and
 * IsPasswordEqual later checks a candidate against that stored digest.
 */
#include "types/auth/user.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace velmor::types::auth {
namespace {

template <typename T>
void ReadIfPresent(const util::Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

Bytes PasswordDigest(std::string_view password) {
  Bytes digest(kHashSize);
  unsigned int size = 0;
  // EVP_Digest reports the written length in `size`; anything other than success with exactly 64
  // bytes gives an empty result.
  if (EVP_Digest(password.data(), password.size(), digest.data(), &size, EVP_sha512(), nullptr) !=
          1 ||
      size != kHashSize) {
    // Only a broken crypto library gets here; an empty digest matches no password.
    return {};
  }
  return digest;
}

void User::SetGroup(std::shared_ptr<Group> group) {
  group_ = std::move(group);
  // A null group drops the record but leaves GroupID unchanged.
  if (group_) GroupID = group_->ID;
}

const Bytes& User::PasswordHash() {
  Hash = PasswordDigest(Password);
  return Hash;
}

bool User::IsPasswordEqual(std::string_view candidate) const {
  // A stored hash of the wrong length, such as an empty one, matches no candidate at all.
  if (Hash.size() != kHashSize) return false;
  const Bytes digest = PasswordDigest(candidate);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return digest.size() == kHashSize && CRYPTO_memcmp(digest.data(), Hash.data(), kHashSize) == 0;
}

verrors::Fields User::Fields() const {
  return {{"user_id", ID}, {"user_name", Name}, {"user_enabled", Enabled}, {"user_hidden", Hidden}};
}

void to_json(util::Json& j, const User& u) {
  j = util::Json::object();
  j["id"] = u.ID;
  j["name"] = u.Name;
  if (!u.Password.empty()) j["password"] = u.Password;
  j["group_id"] = u.GroupID ? util::Json(*u.GroupID) : util::Json(nullptr);
  j["enabled"] = u.Enabled;
  j["hidden"] = u.Hidden;
}

void from_json(const util::Json& j, User& u) {
  if (auto it = j.find("id"); it != j.end() && !it->is_null())
    u.ID = util::ExactInteger<std::int64_t>(*it);
  ReadIfPresent(j, "name", u.Name);
  ReadIfPresent(j, "password", u.Password);
  if (auto it = j.find("group_id"); it != j.end()) {
    // Unlike the other members, a present null clears GroupID; only an absent member leaves it as
    // it was.
    u.GroupID = it->is_null() ? std::nullopt
                              : std::optional<std::int64_t>(util::ExactInteger<std::int64_t>(*it));
  }
  ReadIfPresent(j, "enabled", u.Enabled);
  ReadIfPresent(j, "hidden", u.Hidden);
}

}  // namespace velmor::types::auth

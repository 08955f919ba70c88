#pragma once
// An operator who logs in.
//
// A password is kept only as its SHA-512 digest (64 bytes, no salt): stored
// databases hold digests of exactly this form, so the form cannot change.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/auth/group.h"
#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::types::auth {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHashSize = 64;

// The SHA-512 digest of the password's bytes.
Bytes PasswordDigest(std::string_view password);

struct User {
  std::int64_t ID = 0;
  std::string Name;      // unique login name
  std::string Password;  // the clear password, on input only; never read from the database
  // None: the user has no group (and so no rights). Never read as 0, which is
  // the administrators' group.
  std::optional<std::int64_t> GroupID;
  bool Enabled = false;
  bool Hidden = false;  // invisible to every read of users
  Bytes Hash;           // SHA-512 of the password
  // Raised whenever the password changes or the user is disabled; a token
  // signed for another generation is refused.
  std::int64_t TokenGeneration = 0;

  // Keeps the group and, when there is one, takes its ID as GroupID.
  void SetGroup(std::shared_ptr<Group> group);
  const std::shared_ptr<Group>& GetGroup() const { return group_; }

  // Computes the digest of Password, keeps it in Hash and returns it.
  const Bytes& PasswordHash();
  // True exactly when Hash is a 64-byte digest equal to the candidate's
  // (compared in constant time).
  bool IsPasswordEqual(std::string_view candidate) const;

  // user_id, user_name, user_enabled, user_hidden.
  verrors::Fields Fields() const;

 private:
  std::shared_ptr<Group> group_;
};

// {"id", "name", "password" (only when not empty), "group_id" (null without
// a group), "enabled", "hidden"}; the hash, the token generation and the
// group record are never written. Reading takes the members present and
// throws nlohmann's exceptions on a wrong member type or an ID that is not
// an integer in range.
void to_json(util::Json& j, const User& u);
void from_json(const util::Json& j, User& u);

}  // namespace velmor::types::auth

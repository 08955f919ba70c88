#pragma once
// A group of operators and the rights it carries.
#include <cstdint>
#include <string>

#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::types::auth {

struct Group {
  std::int64_t ID = 0;
  std::string Name;  // unique
  bool CanRead = false;
  bool CanWrite = false;
  bool CanConfigure = false;

  // group_id, group_name.
  verrors::Fields Fields() const;
  friend bool operator==(const Group&, const Group&) = default;
};

// {"id", "name", "can_read", "can_write", "can_configure"}. Reading takes the
// members present and throws nlohmann's exceptions on a wrong member type.
void to_json(util::Json& j, const Group& g);
void from_json(const util::Json& j, Group& g);

}  // namespace velmor::types::auth

/*
 * Converts a Group to and from its JSON object and gives its log fields. Reading changes only the
 * members that the object carries.
 */
#include "types/auth/group.h"

namespace velmor::types::auth {
namespace {

template <typename T>
void ReadIfPresent(const util::Json& j, const char* key, T& out) {
  // An absent or null member leaves `out` as it was, so a partial object changes only the fields
  // it names.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

verrors::Fields Group::Fields() const { return {{"group_id", ID}, {"group_name", Name}}; }

void to_json(util::Json& j, const Group& g) {
  j = util::Json{{"id", g.ID},
                 {"name", g.Name},
                 {"can_read", g.CanRead},
                 {"can_write", g.CanWrite},
                 {"can_configure", g.CanConfigure}};
}

void from_json(const util::Json& j, Group& g) {
  if (auto it = j.find("id"); it != j.end() && !it->is_null())
    g.ID = util::ExactInteger<std::int64_t>(*it);
  ReadIfPresent(j, "name", g.Name);
  ReadIfPresent(j, "can_read", g.CanRead);
  ReadIfPresent(j, "can_write", g.CanWrite);
  ReadIfPresent(j, "can_configure", g.CanConfigure);
}

}  // namespace velmor::types::auth

#pragma once
// Where statements run: the pool (each call on any free connection) or one
// transaction (every call on its one connection). Code that stores records
// takes a Querier, so the same code serves both.
#include <span>
#include <string>
#include <string_view>

#include "db/conn.h"
#include "db/params.h"
#include "db/rows.h"
#include "verrors/verrors.h"

namespace velmor::db {

class Querier {
 public:
  virtual ~Querier() = default;

  // One statement; `args` are bound as $1, $2, ... (see ToParam).
  template <typename... Args>
  verrors::Result<Rows> Query(Deadline deadline, std::string_view sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return QueryParams(deadline, sql, {});
    } else {
      const Param params[] = {ToParam(args)...};
      return QueryParams(deadline, sql, params);
    }
  }
  // One statement whose rows are not needed.
  template <typename... Args>
  verrors::Error Exec(Deadline deadline, std::string_view sql, const Args&... args) {
    auto rows = Query(deadline, sql, args...);
    return rows ? verrors::Error() : rows.error();
  }

  // The same, for statements whose parameter list is built at run time.
  virtual verrors::Result<Rows> QueryParams(Deadline deadline, std::string_view sql,
                                            std::span<const Param> params) = 0;
  // Several statements separated by semicolons, without parameters.
  virtual verrors::Error Script(Deadline deadline, std::string_view sql) = 0;
  // The deadline of a call that starts now with the default time-out.
  virtual Deadline DefaultDeadline() const = 0;
  // The DSN with its password masked, for logs and error fields.
  virtual const std::string& MaskedDSN() const = 0;
};

}  // namespace velmor::db

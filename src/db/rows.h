#pragma once
// The rows of one statement's result, read by column number. Results come in
// PostgreSQL's binary form; each reader accepts the column types that hold
// its value exactly and refuses the others with an error naming the column.
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/params.h"
#include "util/json.h"
#include "util/time.h"
#include "verrors/verrors.h"

struct pg_result;

namespace velmor::db {

class Row;

// text, varchar, char(n), name; json and jsonb as their text.
verrors::Error Read(const Row& row, int col, std::string& out);
// smallint, integer, bigint, oid.
verrors::Error Read(const Row& row, int col, std::int64_t& out);
verrors::Error Read(const Row& row, int col, bool& out);
// timestamptz and timestamp, in the local zone; 0001-01-01 UTC gives the zero time.
verrors::Error Read(const Row& row, int col, util::Time& out);
// bigint nanoseconds.
verrors::Error Read(const Row& row, int col, util::Duration& out);
verrors::Error Read(const Row& row, int col, Bytes& out);
// json and jsonb.
verrors::Error Read(const Row& row, int col, util::Json& out);

// Any other integer type, with a range check.
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t>) verrors::Error
    Read(const Row& row, int col, I& out) {
  std::int64_t wide = 0;
  if (auto err = Read(row, col, wide)) return err;
  if (std::cmp_less(wide, std::numeric_limits<I>::min()) ||
      std::cmp_greater(wide, std::numeric_limits<I>::max())) {
    return verrors::Error::Errorf("value %d of column %d is out of range", wide, col);
  }
  out = static_cast<I>(wide);
  return {};
}

// NULL gives nothing; the other readers refuse NULL.
template <typename T>
verrors::Error Read(const Row& row, int col, std::optional<T>& out);

class Row {
 public:
  Row(const pg_result* result, int index) : result_(result), index_(index) {}

  int Columns() const;
  std::string_view ColumnName(int col) const;
  unsigned ColumnType(int col) const;
  bool IsNull(int col) const;
  // The raw binary value of a column.
  std::string_view Raw(int col) const;

  template <typename T>
  verrors::Result<T> Get(int col) const {
    T out{};
    if (auto err = Read(*this, col, out)) return std::unexpected(err);
    return out;
  }

  // Reads the first columns in order into `out...`.
  template <typename... T>
  verrors::Error Scan(T&... out) const {
    verrors::Error err;
    int col = 0;
    ((err ? void() : void(err = Read(*this, col++, out))), ...);
    return err;
  }

 private:
  const pg_result* result_;
  int index_;
};

template <typename T>
verrors::Error Read(const Row& row, int col, std::optional<T>& out) {
  if (col >= row.Columns()) return verrors::Error::Errorf("no column %d", col);
  if (row.IsNull(col)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto err = Read(row, col, value)) return err;
  out = std::move(value);
  return {};
}

// One statement's result; owns the libpq result.
class Rows {
 public:
  explicit Rows(pg_result* result);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  int Size() const;
  Row operator[](int i) const { return Row(result_.get(), i); }
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t Affected() const;

  class Iterator {
   public:
    Iterator(const pg_result* r, int i) : r_(r), i_(i) {}
    Row operator*() const { return Row(r_, i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const pg_result* r_;
    int i_;
  };
  Iterator begin() const { return {result_.get(), 0}; }
  Iterator end() const { return {result_.get(), Size()}; }

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

}  // namespace velmor::db

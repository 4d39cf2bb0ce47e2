#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/time/time.h"

struct pg_result;
struct pg_conn;

namespace hollowmark::platform::pg {

// A statement parameter in PostgreSQL's text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

Param Text(std::string_view v);
Param Int(int64_t v);
Param Bool(bool v);
Param TimeParam(Time v);
// A one-dimensional text[] literal; the elements are quoted and escaped.
Param TextArray(const std::vector<std::string>& v);
// A one-dimensional int8[] literal, for `= ANY($1)` over keys.
Param IntArray(const std::vector<int64_t>& v);

// SQLSTATE codes that stores look at.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";

// The rows of one statement's result. Owns the result; cheap to copy.
class Rows {
 public:
  int Count() const;
  int Columns() const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t Affected() const;
  bool IsNull(int row, int col) const;
  std::string_view GetText(int row, int col) const;
  int64_t GetInt(int row, int col) const;
  bool GetBool(int row, int col) const;
  // A timestamptz column (the session runs in UTC).
  Result<Time> GetTime(int row, int col) const;
  // A text[] column; NULL reads as an empty list.
  Result<std::vector<std::string>> GetTextArray(int row, int col) const;

 private:
  friend class Conn;
  explicit Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}
  std::shared_ptr<pg_result> res_;
};

// Something statements can run on: the pool (each statement on some free
// connection) or a transaction (all on its one connection).
class Queryer {
 public:
  virtual ~Queryer() = default;
  // Runs one statement with positional parameters ($1, $2, ...). Statements
  // are prepared once per connection and reused. Honours the context's
  // deadline and cancellation.
  virtual Result<Rows> Query(Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  // Query for statements whose rows are not wanted; returns the affected count.
  Result<int64_t> Exec(Context& ctx, std::string_view sql, const Params& params = {});
};

class Conn;
class Pool;

// A transaction on one connection of the pool. Not thread-safe. Rolled back
// when destroyed without Commit. Must not outlive its pool.
class Tx final : public Queryer {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  Result<Rows> Query(Context& ctx, std::string_view sql, const Params& params = {}) override;
  Result<void> Commit(Context& ctx);
  Result<void> Rollback(Context& ctx);

 private:
  friend class Pool;
  Tx(Pool* pool, std::unique_ptr<Conn> conn);
  void Release();
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// The process's connection pool. Thread-safe; lives as long as the process.
// Connections are opened lazily up to the maximum, broken ones are dropped.
class Pool final : public Queryer {
 public:
  // Validates the connection string (URL or key/value form) without
  // connecting. `pool_max_conns` in it sets the pool size (default
  // max(4, cores)) and is removed before libpq sees the text.
  static Result<std::unique_ptr<Pool>> Create(std::string_view conn_string);

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Rows> Query(Context& ctx, std::string_view sql, const Params& params = {}) override;
  Result<Tx> Begin(Context& ctx);

  int MaxConns() const;

 private:
  friend class Tx;
  struct State;
  explicit Pool(std::unique_ptr<State> state);
  Result<std::unique_ptr<Conn>> Acquire(Context& ctx);
  void Release(std::unique_ptr<Conn> conn);
  std::unique_ptr<State> state_;
};

// Exposed for tests: the connection string without pool_max_conns, and its value.
struct SplitConnString {
  std::string conn_string;
  std::optional<int> max_conns;
};
Result<SplitConnString> SplitPoolOptions(std::string_view conn_string);

}  // namespace hollowmark::platform::pg

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"
#include "internal/platform/pending/pending.h"
#include "internal/platform/time/time.h"

struct pg_result;
struct pg_conn;

namespace hollowmark::platform::pg {

// A statement parameter in PostgreSQL's text form; nullopt is SQL NULL.
// Values of text types go with their length, so a NUL inside one is refused by
// the server (SQLSTATE 22021), never cut off; a NUL in a value of any other
// type is refused before sending, with the same code.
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
// A byte the text cannot hold: a NUL, or a sequence that is not UTF-8.
inline constexpr std::string_view kCharacterNotInRepertoire = "22021";

// The rows of one statement's result. Owns the result; cheap to copy.
class Rows {
 public:
  // Whether the server sent the values in binary form: statements whose
  // columns are all texts, integers, booleans or timestamptz get them so,
  // which spares both sides the text conversions; the accessors read both.
  bool Binary() const;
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
  explicit Rows(std::shared_ptr<pg_result> res);
  bool BinaryAt(int col) const;
  std::shared_ptr<pg_result> res_;
  // Text forms made for GetText of binary values that are not texts; shared
  // by copies, as the result is.
  std::shared_ptr<std::vector<std::unique_ptr<std::string>>> rendered_;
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

// A transaction on one connection of the pool, and the pipeline of its
// statements. Not thread-safe (one caller at a time; a second statement while
// one runs trips an assertion). Must not outlive its pool.
//
// Round trips: a statement given to Queue waits, and its handle gives its rows
// when asked. Asking a handle whose statement has not been sent, a Query, or
// the Commit sends every statement queued until then in one round trip
// (libpq's pipeline mode), BEGIN with the first of them; they run in the
// order they were queued. So the statements queued before the first ask share
// BEGIN's round trip, and writes nobody asks about go with COMMIT. When one of
// a round trip's statements fails, the later ones do not run and their handles
// give its error, as its own does (those before it give the rows they read);
// the Tx then refuses further statements, and Commit rolls back. A handle
// asked after the Tx ended without sending its statement gives an error, also
// once the Tx is gone.
//
// The connection goes back to the pool on every way out, and only ever outside
// a transaction:
// - Commit: sent under the caller's context with what is still queued. If it
//   fails, or is refused because the context has ended, the transaction is
//   rolled back and the connection dropped. After a failed statement Commit
//   sends nothing, rolls back and fails: with the first failure of a round
//   trip of queued statements (whose handles nobody may have asked), else
//   with SQLSTATE 25P02 (the server would silently roll back).
// - Rollback: runs even when the caller's context has ended, under a short
//   deadline of its own; a rollback that fails drops the connection. What is
//   still queued is never sent.
// - Destruction without either (an early return, an exception): Rollback.
// - A statement cancelled by the context is cancelled on the server and its
//   results drained; a server that does not stop in time costs the connection.
// Running COMMIT or ROLLBACK through Query ends the transaction; the Tx then
// refuses further statements and Commit.
class Tx final : public Queryer {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  // Runs the statement at once, in one round trip with those still queued.
  Result<Rows> Query(Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Queues the statement (see above); the handle gives its rows.
  Pending<Rows> Queue(std::string_view sql, Params params = {});
  Result<void> Commit(Context& ctx);
  Result<void> Rollback(Context& ctx);

 private:
  friend class Pool;
  // Shared with the handles, which see it go when the Tx goes.
  struct state;
  Tx(Pool* pool, std::unique_ptr<Conn> conn);
  std::shared_ptr<state> s_;
};

// The process's connection pool. Thread-safe; lives as long as the process.
// Connections are opened lazily up to the maximum, broken ones are dropped.
// A connection is kept for reuse only when it comes back idle (outside any
// transaction, nothing left to read); one left in a transaction is rolled back
// first, under a short deadline that ignores the caller, or dropped.
class Pool final : public Queryer {
 public:
  // Validates the connection string (URL or key/value form) without
  // connecting. `pool_max_conns` in it sets the pool size (default
  // max(4, cores)) and is removed before libpq sees the text.
  static Result<std::unique_ptr<Pool>> Create(std::string_view conn_string);

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A statement that leaves a transaction open ("begin") fails and is rolled
  // back: transactions go through Begin.
  Result<Rows> Query(Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Takes a connection; BEGIN goes out with the transaction's first statement.
  // A nonzero `affinity` (a team's id) takes the connection of the last
  // transaction with that key when it is idle, and otherwise the one idle
  // longest. A backend inserts into pages of its own, so rows written through
  // one connection share pages: a team's moves are then read back from a few
  // pages instead of about one page each.
  Result<Tx> Begin(Context& ctx, uint64_t affinity = 0);

  int MaxConns() const;
  // A moment's view, for metrics: connections open (idle, in use or being
  // opened) and those in use by a statement or transaction.
  struct Stats {
    int open = 0;
    int in_use = 0;
  };
  Stats Stat() const;

 private:
  friend class Tx;
  // Holds the idle connections and the count of open ones under one mutex,
  // which guards just those two and is never held while talking to a server.
  struct State;
  explicit Pool(std::unique_ptr<State> state);
  Result<std::unique_ptr<Conn>> Acquire(Context& ctx, uint64_t affinity = 0);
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

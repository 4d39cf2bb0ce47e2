#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/pg/pg.h"

namespace hollowmark::platform::pg {

// How long a cancelled statement may take to stop before its connection is given up.
inline constexpr auto kCancelGrace = std::chrono::seconds(5);
// How long a rollback on the way back to the pool may take; a server that does
// not answer in time costs the connection, not the caller.
inline constexpr auto kSettleTimeout = std::chrono::seconds(2);

// libpq messages end in a line break and may span lines; ours are one line.
std::string OneLine(std::string_view text);

// One connection to the server and the statements prepared on it. Used by one
// caller at a time: the pool's, or the transaction's that holds it.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(Context& ctx, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& values);

  ~Conn() { PQfinish(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Broken() const { return broken_ || PQstatus(c_) != CONNECTION_OK; }
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(c_); }
  // Not to be reused once given back, though still fit for a rollback.
  void Retire() { retired_ = true; }
  // The key of the last transaction that asked for one (Pool::Begin); 0: none.
  uint64_t affinity = 0;

  // Brings the connection back to idle for the next caller: a transaction left
  // open or failed is rolled back under a short deadline of its own, whatever
  // the caller's context says. False when it must be dropped instead.
  bool Settle();

  // `cancel_grace` 0 gives the connection up at once when the context ends
  // mid-statement instead of cancelling the statement and waiting.
  Result<Rows> Query(Context& ctx, std::string_view sql, const Params& params,
                     Context::Clock::duration cancel_grace = kCancelGrace);

  // One statement of a Batch.
  struct Sent {
    std::string_view sql;
    const Params* params;
  };
  // How a Batch went: whether anything was sent, and where it failed: the
  // statement whose error it reports, or none when the failure was not a
  // statement's (the context, the connection).
  static constexpr size_t kNoStatement = static_cast<size_t>(-1);
  struct Outcome {
    bool sent = false;
    size_t failed_at = kNoStatement;
    // When a statement failed: the rows of those before it, which ran.
    std::vector<Rows> ran;
  };

  // Sends the statements in one go (libpq's pipeline mode) and reads the
  // result of each. They run in order; after a failed one the server skips
  // the rest. The first failure wins and sets `failed_at`. Returns only with
  // everything read or the connection marked broken.
  Result<std::vector<Rows>> Batch(Context& ctx, const std::vector<Sent>& batch, Outcome& how);

 private:
  explicit Conn(PGconn* c) : c_(c) {}

  std::unexpected<Error> Broke();

  // A statement prepared on this connection: its name and, per parameter,
  // whether the value goes in binary form.
  struct Statement {
    std::string name;
    std::vector<bool> binary;
    bool binary_results = false;  // every result column ReadsBinary
  };
  // The parameters of one execution in libpq's form, pointing into Params.
  struct Values {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
  };

  // The statement prepared on this connection, preparing it the first time.
  Result<const Statement*> Prepared(Context& ctx, std::string_view sql, Context::Clock::duration cancel_grace);

  static Result<Values> ValuesOf(const Statement& st, const Params& params);

  bool Send(const Statement& st, const Values& v);

  // The error of a failed result, with its SQLSTATE.
  std::unexpected<Error> ErrorOf(const std::shared_ptr<pg_result>& failed);

  // Cancels the running statement once the context ends; false when the
  // connection must be given up instead (no grace, or the grace ran out).
  struct canceller {
    Context::Clock::duration grace;
    bool cancelled = false;
    Context::Clock::time_point started{};
  };
  bool KeepWaiting(Context& ctx, canceller& c);

  // Waits for more of the results, and reads them in: input is read only
  // after a wait, since a read with the next result not yet come finds
  // nothing. With `also_write`, a wait for room to send the rest too.
  Result<void> AwaitInput(Context& ctx, canceller& c, bool also_write = false);

  // Reads the results of the statements sent in pipeline mode, one slot of
  // `out` each, and the sync after them: per statement its last result; the
  // first error wins, and the slots before it stay filled.
  Result<void> CollectPipeline(Context& ctx, Context::Clock::duration cancel_grace,
                               std::vector<std::shared_ptr<pg_result>>& out, size_t& failed_at);

  // Reads every result of the statement sent; the first error wins. Returns
  // only with the results drained or the connection marked broken.
  Result<std::shared_ptr<pg_result>> Collect(Context& ctx, Context::Clock::duration cancel_grace);

  PGconn* c_;
  bool broken_ = false;
  bool retired_ = false;
  std::unordered_map<std::string, Statement> prepared_;
};

}  // namespace hollowmark::platform::pg

#include <libpq-fe.h>

#include <cassert>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/pg.h"

namespace hollowmark::platform::pg {
namespace {

using namespace std::chrono_literals;

// A COMMIT or ROLLBACK run through Tx::Query ends the transaction under the
// Tx's feet; what follows would run outside it.
Error EndedInside() { return Error("the transaction was ended by a statement run in it"); }
// The server would answer COMMIT with a rollback, not an error.
Error FailedBefore() { return Error("the transaction was rolled back after an earlier error", "25P02"); }
}  // namespace

struct Tx::state {
  // A statement waiting for its round trip; `id` indexes `results`.
  struct queued {
    std::string sql;
    Params params;
    size_t id;
  };
  static constexpr size_t kNoHandle = static_cast<size_t>(-1);  // BEGIN's

  Pool* pool;
  std::unique_ptr<Conn> conn;     // null once given back
  std::vector<queued> queue;      // BEGIN first until it is sent
  std::vector<std::optional<Result<Rows>>> results;  // of queued statements, once sent
  bool begun = false;             // BEGIN has been sent
  bool failed = false;            // a statement failed: nothing more runs
  std::optional<Error> failure;   // the first failure of a round trip of queued statements

  // Why nothing may be sent now, if so.
  std::optional<Error> Refusal() const {
    if (!conn) return Error("tx is closed");
    if (failed) return FailedBefore();
    if (begun && conn->TxStatus() == PQTRANS_IDLE) return EndedInside();
    return std::nullopt;
  }

  // Sends the queue, then `sql` when `params` is given, in one round trip,
  // and hands the results to the queued statements' handles; the index of the
  // statement that failed goes to `failed_at`. The rows of the last statement sent.
  Result<Rows> Flush(Context& ctx, std::string_view sql, const Params* params, size_t* failed_at) {
    std::vector<Conn::Sent> batch;
    batch.reserve(queue.size() + 1);
    for (const auto& q : queue) batch.push_back({q.sql, &q.params});
    if (params) batch.push_back({sql, params});
    Conn::Outcome how;
    auto rows = conn->Batch(ctx, batch, how);
    if (failed_at) *failed_at = how.failed_at;
    if (how.sent) begun = true;
    std::vector<queued> sent = std::move(queue);
    queue.clear();
    if (!rows) {
      failed = true;
      if (!failure) failure = rows.error();
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].id == kNoHandle) continue;
      if (rows) {
        results[sent[i].id] = (*rows)[i];
      } else if (i < how.ran.size()) {
        results[sent[i].id] = how.ran[i];
      } else {
        results[sent[i].id] = Fail(rows.error());
      }
    }
    if (!rows) return Fail(rows.error());
    return rows->back();
  }

  // The rows of queued statement `id`, sending it first when it waits.
  Result<Rows> Get(Context& ctx, size_t id) {
    if (!results[id]) {
      if (!conn) return Fail("the transaction ended before the statement was sent");
      if (auto no = Refusal()) return Fail(*no);
      (void)Flush(ctx, {}, nullptr, nullptr);
    }
    return *results[id];
  }
};

Tx::Tx(Pool* pool, std::unique_ptr<Conn> conn) : s_(std::make_shared<state>()) {
  assert(pool != nullptr && conn != nullptr);
  s_->pool = pool;
  s_->conn = std::move(conn);
  s_->queue.push_back({"BEGIN", {}, state::kNoHandle});
}

Tx::~Tx() {
  if (s_ && s_->conn) {
    Context ctx;
    (void)Rollback(ctx);
  }
}

Pending<Rows> Tx::Queue(std::string_view sql, Params params) {
  const size_t id = s_->results.size();
  s_->results.emplace_back();
  if (auto no = s_->Refusal()) {
    s_->results[id] = Fail(*no);
  } else {
    s_->queue.push_back({std::string(sql), std::move(params), id});
  }
  return Pending<Rows>([weak = std::weak_ptr<state>(s_), id](Context& ctx) -> Result<Rows> {
    auto s = weak.lock();
    if (!s) return Fail("the transaction ended before the statement was sent");
    return s->Get(ctx, id);
  });
}

Result<Rows> Tx::Query(Context& ctx, std::string_view sql, const Params& params) {
  if (auto no = s_->Refusal()) return Fail(*no);
  if (s_->queue.empty()) return s_->conn->Query(ctx, sql, params);
  return s_->Flush(ctx, sql, &params, nullptr);
}

Result<void> Tx::Commit(Context& ctx) {
  state& s = *s_;
  if (!s.conn) return Fail("tx is closed");
  auto release = [&] {
    s.queue.clear();
    if (s.conn) s.pool->Release(std::move(s.conn));
  };
  if (s.failed) {
    Error why = s.failure.value_or(FailedBefore());
    (void)Rollback(ctx);
    return Fail(why);
  }
  if (!s.begun && s.queue.size() == 1) {  // only BEGIN: nothing ran, nothing to commit
    release();
    return {};
  }
  if (s.begun) {
    switch (s.conn->TxStatus()) {
      case PQTRANS_INERROR:
        release();
        return Fail(FailedBefore());
      case PQTRANS_IDLE:
        release();
        return Fail(EndedInside());
      default:
        break;
    }
  }
  Result<void> out;
  if (s.queue.empty()) {
    if (auto r = s.conn->Query(ctx, "COMMIT", {}); !r) {
      s.conn->Retire();
      out = Fail(r.error());
    }
  } else {
    const Params none;
    const size_t commit_at = s.queue.size();
    size_t failed_at = Conn::kNoStatement;
    if (auto r = s.Flush(ctx, "COMMIT", &none, &failed_at); !r) {
      // A statement before COMMIT failed and the server skipped COMMIT: the
      // rollback on release settles it. Otherwise the outcome is unknown.
      if (failed_at >= commit_at) s.conn->Retire();
      out = Fail(r.error());
    }
  }
  release();
  return out;
}

Result<void> Tx::Rollback(Context& ctx) {
  state& s = *s_;
  if (!s.conn) return Fail("tx is closed");
  s.queue.clear();
  if (!s.begun) {  // nothing reached the server inside a transaction
    s.pool->Release(std::move(s.conn));
    return {};
  }
  // A rollback must happen even when the caller has gone, yet a server that
  // does not answer must not hold the caller up.
  Context own = ctx.Detached().WithDeadline(Context::Clock::now() + kSettleTimeout);
  auto r = s.conn->Query(own, "ROLLBACK", {}, 0s);
  if (!r) s.conn->Retire();
  s.pool->Release(std::move(s.conn));
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace hollowmark::platform::pg

/*
 * Runs statements on one libpq connection, cutting its waits on the socket into short polls so
 * that the caller's context is looked at between them. Query and Batch both go through Prepared,
 * ValuesOf and Send; Query then reads with Collect and Batch with CollectPipeline, and both
 * readers wait through AwaitInput, which cancels by way of KeepWaiting. A failure of the
 * connection itself sets broken_, after which Query and Batch refuse to start, while an error the
 * server reports for a statement does not set it. Settle comes last, before another caller gets
 * the connection.
 */
#include "internal/platform/pg/conn.h"

#include <poll.h>

#include <cassert>

#include <fmt/format.h>

#include "internal/platform/executor/executor.h"
#include "internal/platform/fiber/fiber.h"
#include "internal/platform/pg/types.h"

namespace hollowmark::platform::pg {
namespace {

using namespace std::chrono_literals;

// Waits until the socket is ready or 50 ms pass; with `also_write`, ready
// for reading or writing. On a fiber the thread serves its loop meanwhile.
void PollSocket(int fd, bool for_write, bool also_write = false) {
  short events = for_write ? POLLOUT : POLLIN;
  if (also_write) events |= POLLOUT;
  // The caller is not told whether the socket became ready or the time ran out; it asks libpq
  // again in either case.
  fiber::WaitFd(fd, events, 50ms);
}

}  // namespace

// A run of breaks and tabs becomes one space, and none is kept at either end: "a\n\tb\n" gives "a
// b". Ordinary double spaces inside the text stay.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// `keys` and `values` run in parallel, so they must have the same length. The handshake is driven
// by PQconnectPoll, with the context checked before each wait.
Result<std::unique_ptr<Conn>> Conn::Open(Context& ctx, const std::vector<std::string>& keys,
                                         const std::vector<std::string>& values) {
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(k.data(), v.data(), 0);
  if (raw == nullptr) return Fail("out of memory");
  // Ownership is taken before the first status check, so that each return below closes the
  // connection through the destructor.
  auto conn = std::unique_ptr<Conn>(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return Fail(OneLine(PQerrorMessage(raw)));
  // libpq asks that a fresh connection be treated as if the last poll had wanted to write.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(OneLine(PQerrorMessage(raw)));
    if (ctx.Done()) return Fail(ContextError(ctx));
    // The socket is asked for anew each round, since libpq may change it between polls, as when it
    // tries another host.
    PollSocket(PQsocket(raw), st == PGRES_POLLING_WRITING);
    st = PQconnectPoll(raw);
  }
  return conn;
}

bool Conn::Settle() {
  if (Broken()) return false;
  PGTransactionStatusType st = TxStatus();
  if (st == PQTRANS_INTRANS || st == PQTRANS_INERROR) {
    Context own = Context().WithDeadline(Context::Clock::now() + kSettleTimeout);
    // With no grace, a server silent until the deadline gets the connection marked broken at once,
    // instead of a cancel and a further wait.
    if (!Query(own, "ROLLBACK", {}, 0s)) return false;
    st = TxStatus();
  }
  // PQTRANS_ACTIVE means results left unread (only an exception in the
  // middle of reading does that): such a connection is dropped, not drained.
  return !retired_ && !Broken() && st == PQTRANS_IDLE;
}

Result<Rows> Conn::Query(Context& ctx, std::string_view sql, const Params& params,
                         Context::Clock::duration cancel_grace) {
  if (broken_) return Fail("connection given up after an earlier failure");
  assert(TxStatus() != PQTRANS_ACTIVE && "a statement is still running on this connection");
  // Nothing has been sent yet, so a context that has already ended leaves the connection fit for
  // use.
  if (ctx.Done()) return Fail(ContextError(ctx));
  HM_ASSIGN_OR_RETURN(const Statement* st, Prepared(ctx, sql, cancel_grace));
  // The values point into `params`; that is enough, because libpq copies them into its own buffer
  // while sending.
  HM_ASSIGN_OR_RETURN(Values v, ValuesOf(*st, params));
  if (!Send(*st, v)) return Broke();
  HM_ASSIGN_OR_RETURN(auto res, Collect(ctx, cancel_grace));
  return Rows(std::move(res));
}

Result<std::vector<Rows>> Conn::Batch(Context& ctx, const std::vector<Sent>& batch, Outcome& how) {
  size_t& failed_at = how.failed_at;
  if (broken_) return Fail("connection given up after an earlier failure");
  assert(TxStatus() != PQTRANS_ACTIVE && "a statement is still running on this connection");
  if (ctx.Done()) return Fail(ContextError(ctx));
  std::vector<const Statement*> statements;
  std::vector<Values> values;
  statements.reserve(batch.size());
  values.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    // Preparing makes round trips of its own, read by Collect, so it is done for the whole batch
    // before pipeline mode begins.
    auto st = Prepared(ctx, batch[i].sql, kCancelGrace);
    if (!st) {
      // On a broken connection the failure is not this statement's, and failed_at keeps
      // kNoStatement.
      if (!broken_) failed_at = i;
      return Fail(st.error());
    }
    auto v = ValuesOf(**st, *batch[i].params);
    if (!v) {
      failed_at = i;
      return Fail(v.error());
    }
    statements.push_back(*st);
    values.push_back(std::move(*v));
  }
  // Non-blocking while sending, so that a long batch cannot deadlock with a
  // server that is writing results nobody reads yet.
  how.sent = true;
  if (!PQenterPipelineMode(c_) || PQsetnonblocking(c_, 1) != 0) return Broke();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!Send(*statements[i], values[i])) return Broke();
  }
  // The sync ends the batch: its own result is what CollectPipeline stops at.
  if (!PQpipelineSync(c_)) return Broke();
  std::vector<std::shared_ptr<pg_result>> results(batch.size());
  auto collected = CollectPipeline(ctx, kCancelGrace, results, failed_at);
  if (broken_) return collected ? Fail("connection lost") : Fail(collected.error());
  // Everything up to the sync is read: back to one statement at a time.
  if (!PQexitPipelineMode(c_) || PQsetnonblocking(c_, 0) != 0) return Broke();
  // All of them, or those before the one that failed.
  const size_t ran = collected ? results.size() : failed_at == kNoStatement ? 0 : failed_at;
  std::vector<Rows> out;
  out.reserve(ran);
  // If the second of three statements fails, failed_at and so `ran` is 1, and only the first one's
  // rows go to how.ran.
  for (size_t i = 0; i < ran && results[i]; ++i) out.push_back(Rows(std::move(results[i])));
  if (!collected) {
    how.ran = std::move(out);
    return Fail(collected.error());
  }
  return out;
}

// Nothing in this class clears broken_ again, so call this only when the connection cannot go on.
std::unexpected<Error> Conn::Broke() {
  broken_ = true;
  return Fail(OneLine(PQerrorMessage(c_)));
}

// The exact SQL text is the key, so a change of one space prepares another statement. An entry is
// stored only after both round trips succeed, and the pointer returned is good for the life of the
// Conn.
Result<const Conn::Statement*> Conn::Prepared(Context& ctx, std::string_view sql,
                                              Context::Clock::duration cancel_grace) {
  std::string key(sql);
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    Statement st{fmt::format("hm_{}", prepared_.size() + 1), {}};
    // No parameter types are given: the server infers them, and the describe below reads them
    // back.
    if (!PQsendPrepare(c_, st.name.c_str(), key.c_str(), 0, nullptr)) return Broke();
    HM_RETURN_IF_ERROR(Collect(ctx, cancel_grace));
    if (!PQsendDescribePrepared(c_, st.name.c_str())) return Broke();
    HM_ASSIGN_OR_RETURN(auto desc, Collect(ctx, cancel_grace));
    st.binary.resize(static_cast<size_t>(PQnparams(desc.get())));
    for (size_t i = 0; i < st.binary.size(); ++i) {
      st.binary[i] = TakesRawText(PQparamtype(desc.get(), static_cast<int>(i)));
    }
    const int columns = PQnfields(desc.get());
    // libpq takes one result format for all columns, so a single column that ReadsBinary refuses
    // puts the whole result in text form.
    st.binary_results = columns > 0;
    for (int i = 0; i < columns; ++i) st.binary_results = st.binary_results && ReadsBinary(PQftype(desc.get(), i));
    it = prepared_.emplace(std::move(key), std::move(st)).first;
  }
  return &it->second;  // nodes of an unordered_map stay where they are
}

Result<Conn::Values> Conn::ValuesOf(const Statement& st, const Params& params) {
  Values v;
  v.values.reserve(params.size());
  v.lengths.reserve(params.size());
  v.formats.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // A parameter beyond those the server described goes as text; the count is not checked here.
    bool binary = i < st.binary.size() && st.binary[i];
    // libpq reads a text-format value up to its first NUL; refuse rather than cut.
    if (p && !binary && p->find('\0') != std::string::npos) {
      return Fail(Error(fmt::format("parameter ${} holds a NUL byte, which its type cannot take", i + 1),
                        std::string(kCharacterNotInRepertoire)));
    }
    // A null pointer means SQL NULL. An empty string keeps a real pointer with length 0, so it
    // stays an empty string.
    v.values.push_back(p ? p->data() : nullptr);
    v.lengths.push_back(p ? static_cast<int>(p->size()) : 0);
    v.formats.push_back(binary ? 1 : 0);
  }
  return v;
}

// True means only that libpq took the statement; an error from the server shows up later, among
// the results.
bool Conn::Send(const Statement& st, const Values& v) {
  return PQsendQueryPrepared(c_, st.name.c_str(), static_cast<int>(v.values.size()), v.values.data(),
                             v.lengths.data(), v.formats.data(), st.binary_results ? 1 : 0) == 1;
}

std::unexpected<Error> Conn::ErrorOf(const std::shared_ptr<pg_result>& failed) {
  const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(failed.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(failed.get(), PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    // A result without a primary message did not come from the server as an error report, so a
    // lost connection may be behind it. The state is stored in broken_, the flag that Query and
    // Batch test.
    if (Broken()) broken_ = true;
    return Fail(OneLine(PQresultErrorMessage(failed.get())));
  }
  std::string code = state ? state : "";
  // For example "ERROR: division by zero (SQLSTATE 22012)", with 22012 also passed on by itself.
  return Fail(Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, code), code));
}

bool Conn::KeepWaiting(Context& ctx, canceller& c) {
  if (!c.cancelled && ctx.Done()) {
    if (c.grace <= Context::Clock::duration::zero()) return false;
    c.cancelled = true;
    // Taken before the cancel request goes out, so the time that request needs counts against the
    // grace. If it cannot be made or fails, the grace still runs out.
    c.started = Context::Clock::now();
    if (PGcancel* cancel = PQgetCancel(c_)) {
      // A cancel opens a connection of its own and waits for the server:
      // on a fiber, on a thread of its own.
      executor::Blocking([cancel] {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
      });
      PQfreeCancel(cancel);
    }
  }
  // A server that ignores the cancel costs the connection, not the caller.
  return !(c.cancelled && Context::Clock::now() - c.started > c.grace);
}

Result<void> Conn::AwaitInput(Context& ctx, canceller& c, bool also_write) {
  if (!KeepWaiting(ctx, c)) {
    // The statement may still be running with results unread, so no other can follow it here.
    broken_ = true;
    return Fail(ContextError(ctx));
  }
  PollSocket(PQsocket(c_), false, also_write);
  if (!PQconsumeInput(c_)) return Broke();
  return {};
}

// For three statements of which the second fails, libpq gives: result, null, error, null, aborted,
// null, sync. Each null moves `at` on, so failed_at becomes 1.
Result<void> Conn::CollectPipeline(Context& ctx, Context::Clock::duration cancel_grace,
                                   std::vector<std::shared_ptr<pg_result>>& out, size_t& failed_at) {
  canceller c{cancel_grace};
  const size_t n = out.size();
  std::shared_ptr<pg_result> first_error;
  size_t at = 0;  // the statement whose results come next
  while (true) {
    // Sending is non-blocking, so part of the batch may still sit in libpq's buffer. Each round
    // pushes more out; 1 means some is left, and the wait then also ends when there is room to
    // write.
    int unsent = PQflush(c_);
    if (unsent < 0) return Broke();
    if (PQisBusy(c_)) {
      HM_RETURN_IF_ERROR(AwaitInput(ctx, c, unsent == 1));
      continue;
    }
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) {  // the end of one statement's results
      ++at;
      continue;
    }
    auto res = std::shared_ptr<pg_result>(r, PQclear);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!first_error) {
        first_error = res;
        failed_at = at;
      }
    } else if (st != PGRES_PIPELINE_ABORTED && at < n) {
      out[at] = res;
    }
  }
  // If the last slot is filled and nothing failed, the batch beat the cancel and its results
  // stand. out.back() needs a batch of at least one statement.
  if (c.cancelled && (first_error || !out.back())) {
    // The error reported is the context's, so no statement is blamed and Batch hands out no rows.
    failed_at = kNoStatement;
    return Fail(ContextError(ctx));
  }
  if (first_error) return ErrorOf(first_error);
  for (const auto& r : out) {
    if (!r) return Fail("no result from the server");
  }
  return {};
}

Result<std::shared_ptr<pg_result>> Conn::Collect(Context& ctx, Context::Clock::duration cancel_grace) {
  canceller c{cancel_grace};
  std::shared_ptr<pg_result> first_error, last;
  // Each caller has just sent a statement: its results are waited for first.
  PollSocket(PQsocket(c_), false);
  if (!PQconsumeInput(c_)) return Broke();
  while (true) {
    // PQgetResult would block inside libpq while busy, where the end of the context goes unseen.
    if (PQisBusy(c_)) {
      HM_RETURN_IF_ERROR(AwaitInput(ctx, c));
      continue;
    }
    PGresult* r = PQgetResult(c_);
    // libpq accepts the next statement only after this null, so the loop goes on reading even
    // after an error.
    if (r == nullptr) break;
    auto res = std::shared_ptr<pg_result>(r, PQclear);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!first_error) first_error = res;
    } else {
      last = res;
    }
  }
  // A statement that finished before the cancel reached it stands (a COMMIT
  // among them): its result is reported, not the cancellation.
  if (c.cancelled && (first_error || !last)) return Fail(ContextError(ctx));
  if (first_error) return ErrorOf(first_error);
  if (!last) return Fail("no result from the server");
  return last;
}

}  // namespace hollowmark::platform::pg

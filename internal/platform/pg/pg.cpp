#include "internal/platform/pg/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/platform/executor/executor.h"
#include "internal/platform/fiber/fiber.h"

namespace hollowmark::platform::pg {
namespace {

using namespace std::chrono_literals;

// How long a cancelled statement may take to stop before its connection is given up.
constexpr auto kCancelGrace = 5s;
// How long a rollback on the way back to the pool may take; a server that does
// not answer in time costs the connection, not the caller.
constexpr auto kSettleTimeout = 2s;
// The back-off between attempts to connect while the server cannot be reached.
constexpr std::chrono::milliseconds kRetryFirst = 50ms;
constexpr std::chrono::milliseconds kRetryMost = 2s;

template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};

// libpq messages end in a line break and may span lines; ours are one line.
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

// Types whose binary form is the text itself. Their values are sent in binary
// form, so with their length: a NUL inside reaches the server, which refuses
// it, instead of libpq cutting the text there.
bool TakesRawText(Oid type) {
  constexpr Oid kName = 19, kText = 25, kJson = 114, kBpchar = 1042, kVarchar = 1043;
  return type == kText || type == kVarchar || type == kBpchar || type == kName || type == kJson;
}

constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kTimestamptz = 1184;
// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01.
constexpr int64_t kPgEpochSeconds = 946684800;

// Result columns the accessors read in binary form.
bool ReadsBinary(Oid type) {
  return TakesRawText(type) || type == kBool || type == kInt8 || type == kInt2 || type == kInt4 ||
         type == kTimestamptz;
}

uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// A binary timestamptz as the server writes it in text with TimeZone=UTC and
// DateStyle ISO: "2023-11-14 22:13:20.12+00", "0044-03-15 00:00:00+00 BC".
std::string TimestamptzText(int64_t micros) {
  if (micros == INT64_MAX) return "infinity";
  if (micros == INT64_MIN) return "-infinity";
  Time t{std::chrono::microseconds(micros) + std::chrono::seconds(kPgEpochSeconds)};
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - days};
  int year = static_cast<int>(ymd.year());
  const bool bc = year <= 0;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", bc ? 1 - year : year,
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto us = hms.subseconds().count(); us != 0) {
    std::string frac = fmt::format("{:06}", us);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += "+00";
  if (bc) out += " BC";
  return out;
}

// Waits until the socket is ready or 50 ms pass; with `also_write`, ready
// for reading or writing. On a fiber the thread serves its loop meanwhile.
void PollSocket(int fd, bool for_write, bool also_write = false) {
  short events = for_write ? POLLOUT : POLLIN;
  if (also_write) events |= POLLOUT;
  fiber::WaitFd(fd, events, 50ms);
}

}  // namespace

Param Text(std::string_view v) { return std::string(v); }
Param Int(int64_t v) { return std::to_string(v); }
Param Bool(bool v) { return std::string(v ? "true" : "false"); }

Param TimeParam(Time v) {
  auto days = std::chrono::floor<std::chrono::days>(v);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{v - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

Param TextArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param IntArray(const std::vector<int64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(v[i]);
  }
  out += '}';
  return out;
}

// ---- Rows ----

Rows::Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)) {
  if (Binary()) rendered_ = std::make_shared<std::vector<std::unique_ptr<std::string>>>();
}
bool Rows::Binary() const { return PQbinaryTuples(res_.get()) == 1; }
bool Rows::BinaryAt(int col) const { return PQfformat(res_.get(), col) == 1; }
int Rows::Count() const { return PQntuples(res_.get()); }
int Rows::Columns() const { return PQnfields(res_.get()); }
int64_t Rows::Affected() const {
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}
bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) == 1; }
namespace {
std::string_view Value(const pg_result* res, int row, int col) {
  return {PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col))};
}
}  // namespace

std::string_view Rows::GetText(int row, int col) const {
  std::string_view v = Value(res_.get(), row, col);
  const Oid type = PQftype(res_.get(), col);
  if (!BinaryAt(col) || TakesRawText(type) || IsNull(row, col)) return v;
  std::string text;
  switch (type) {
    case kBool: text.push_back(GetBool(row, col) ? 't' : 'f'); break;
    case kTimestamptz: text = TimestamptzText(static_cast<int64_t>(BigEndian(v))); break;
    default: text = std::to_string(GetInt(row, col)); break;
  }
  return *rendered_->emplace_back(std::make_unique<std::string>(std::move(text)));
}
int64_t Rows::GetInt(int row, int col) const {
  std::string_view s = Value(res_.get(), row, col);
  if (BinaryAt(col)) {
    switch (PQftype(res_.get(), col)) {
      case kInt8: return static_cast<int64_t>(BigEndian(s));
      case kInt4: return static_cast<int32_t>(static_cast<uint32_t>(BigEndian(s)));
      case kInt2: return static_cast<int16_t>(static_cast<uint16_t>(BigEndian(s)));
      default: break;  // a text: the same bytes as in text form
    }
  }
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}
bool Rows::GetBool(int row, int col) const {
  std::string_view s = Value(res_.get(), row, col);
  if (BinaryAt(col) && PQftype(res_.get(), col) == kBool) return s.size() == 1 && s[0] != 0;
  return s == "t";
}

Result<Time> Rows::GetTime(int row, int col) const {
  if (BinaryAt(col) && PQftype(res_.get(), col) == kTimestamptz) {
    std::string_view b = Value(res_.get(), row, col);
    if (b.size() != 8) return Fail("cannot parse timestamp \"\"");  // NULL
    const auto micros = static_cast<int64_t>(BigEndian(b));
    if (micros == INT64_MAX || micros == INT64_MIN) {
      return Fail(fmt::format("cannot parse timestamp \"{}\"", TimestamptzText(micros)));
    }
    return Time(std::chrono::microseconds(micros) + std::chrono::seconds(kPgEpochSeconds));
  }
  // "YYYY-MM-DD HH:MM:SS[.ffffff]+00[:MM[:SS]]", possibly with " BC".
  std::string_view s = GetText(row, col);
  const std::string_view orig = s;
  auto bad = [&] { return Fail(fmt::format("cannot parse timestamp \"{}\"", orig)); };
  auto num = [&](size_t max_digits, int& out) {
    size_t n = 0;
    out = 0;
    while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    return n > 0;
  };
  auto expect = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(9, y) || !expect('-') || !num(2, mo) || !expect('-') || !num(2, d) || !expect(' ') ||
      !num(2, h) || !expect(':') || !num(2, mi) || !expect(':') || !num(2, sec)) {
    return bad();
  }
  int64_t micros = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (digits < 6) micros = micros * 10 + (s[0] - '0');
      ++digits;
      s.remove_prefix(1);
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset_seconds = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    if (!num(2, oh)) return bad();
    if (expect(':') && !num(2, om)) return bad();
    if (expect(':') && !num(2, os)) return bad();
    offset_seconds = sign * (oh * 3600 + om * 60 + os);
  }
  if (s == " BC") {
    y = 1 - y;
    s = {};
  }
  if (!s.empty()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad();
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec) + std::chrono::microseconds(micros) -
         std::chrono::seconds(offset_seconds);
}

Result<std::vector<std::string>> Rows::GetTextArray(int row, int col) const {
  std::vector<std::string> out;
  if (IsNull(row, col)) return out;
  std::string_view s = GetText(row, col);
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') {
    return Fail(fmt::format("cannot parse array \"{}\"", s));
  }
  s = s.substr(1, s.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    std::string item;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item += s[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < s.size() && s[i] != ',') item += s[i++];
    }
    if (quoted || item != "NULL") out.push_back(std::move(item));
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

// ---- Conn ----

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(Context& ctx, const std::vector<std::string>& keys,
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
    auto conn = std::unique_ptr<Conn>(new Conn(raw));
    if (PQstatus(raw) == CONNECTION_BAD) return Fail(OneLine(PQerrorMessage(raw)));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Fail(OneLine(PQerrorMessage(raw)));
      if (ctx.Done()) return Fail(ContextError(ctx));
      PollSocket(PQsocket(raw), st == PGRES_POLLING_WRITING);
      st = PQconnectPoll(raw);
    }
    return conn;
  }

  ~Conn() { PQfinish(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Broken() const { return broken_ || PQstatus(c_) != CONNECTION_OK; }
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(c_); }
  // Not to be reused once given back, though still fit for a rollback.
  void Retire() { retired_ = true; }

  // Brings the connection back to idle for the next caller: a transaction left
  // open or failed is rolled back under a short deadline of its own, whatever
  // the caller's context says. False when it must be dropped instead.
  bool Settle() {
    if (Broken()) return false;
    PGTransactionStatusType st = TxStatus();
    if (st == PQTRANS_INTRANS || st == PQTRANS_INERROR) {
      Context own = Context().WithDeadline(Context::Clock::now() + kSettleTimeout);
      if (!Query(own, "ROLLBACK", {}, 0s)) return false;
      st = TxStatus();
    }
    // PQTRANS_ACTIVE means results left unread (only an exception in the
    // middle of reading does that): such a connection is dropped, not drained.
    return !retired_ && !Broken() && st == PQTRANS_IDLE;
  }

  // `cancel_grace` 0 gives the connection up at once when the context ends
  // mid-statement instead of cancelling the statement and waiting.
  Result<Rows> Query(Context& ctx, std::string_view sql, const Params& params,
                     Context::Clock::duration cancel_grace = kCancelGrace) {
    if (broken_) return Fail("connection given up after an earlier failure");
    assert(TxStatus() != PQTRANS_ACTIVE && "a statement is still running on this connection");
    if (ctx.Done()) return Fail(ContextError(ctx));
    HM_ASSIGN_OR_RETURN(const Statement* st, Prepared(ctx, sql, cancel_grace));
    HM_ASSIGN_OR_RETURN(Values v, ValuesOf(*st, params));
    if (!Send(*st, v)) return Broke();
    HM_ASSIGN_OR_RETURN(auto res, Collect(ctx, cancel_grace));
    return Rows(std::move(res));
  }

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
  Result<std::vector<Rows>> Batch(Context& ctx, const std::vector<Sent>& batch, Outcome& how) {
    size_t& failed_at = how.failed_at;
    if (broken_) return Fail("connection given up after an earlier failure");
    assert(TxStatus() != PQTRANS_ACTIVE && "a statement is still running on this connection");
    if (ctx.Done()) return Fail(ContextError(ctx));
    std::vector<const Statement*> statements;
    std::vector<Values> values;
    statements.reserve(batch.size());
    values.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      auto st = Prepared(ctx, batch[i].sql, kCancelGrace);
      if (!st) {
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
    for (size_t i = 0; i < ran && results[i]; ++i) out.push_back(Rows(std::move(results[i])));
    if (!collected) {
      how.ran = std::move(out);
      return Fail(collected.error());
    }
    return out;
  }

 private:
  explicit Conn(PGconn* c) : c_(c) {}

  std::unexpected<Error> Broke() {
    broken_ = true;
    return Fail(OneLine(PQerrorMessage(c_)));
  }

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
  Result<const Statement*> Prepared(Context& ctx, std::string_view sql, Context::Clock::duration cancel_grace) {
    std::string key(sql);
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      Statement st{fmt::format("hm_{}", prepared_.size() + 1), {}};
      if (!PQsendPrepare(c_, st.name.c_str(), key.c_str(), 0, nullptr)) return Broke();
      HM_RETURN_IF_ERROR(Collect(ctx, cancel_grace));
      if (!PQsendDescribePrepared(c_, st.name.c_str())) return Broke();
      HM_ASSIGN_OR_RETURN(auto desc, Collect(ctx, cancel_grace));
      st.binary.resize(static_cast<size_t>(PQnparams(desc.get())));
      for (size_t i = 0; i < st.binary.size(); ++i) {
        st.binary[i] = TakesRawText(PQparamtype(desc.get(), static_cast<int>(i)));
      }
      const int columns = PQnfields(desc.get());
      st.binary_results = columns > 0;
      for (int i = 0; i < columns; ++i) st.binary_results = st.binary_results && ReadsBinary(PQftype(desc.get(), i));
      it = prepared_.emplace(std::move(key), std::move(st)).first;
    }
    return &it->second;  // nodes of an unordered_map stay where they are
  }

  static Result<Values> ValuesOf(const Statement& st, const Params& params) {
    Values v;
    v.values.reserve(params.size());
    v.lengths.reserve(params.size());
    v.formats.reserve(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      bool binary = i < st.binary.size() && st.binary[i];
      // libpq reads a text-format value up to its first NUL; refuse rather than cut.
      if (p && !binary && p->find('\0') != std::string::npos) {
        return Fail(Error(fmt::format("parameter ${} holds a NUL byte, which its type cannot take", i + 1),
                          std::string(kCharacterNotInRepertoire)));
      }
      v.values.push_back(p ? p->data() : nullptr);
      v.lengths.push_back(p ? static_cast<int>(p->size()) : 0);
      v.formats.push_back(binary ? 1 : 0);
    }
    return v;
  }

  bool Send(const Statement& st, const Values& v) {
    return PQsendQueryPrepared(c_, st.name.c_str(), static_cast<int>(v.values.size()), v.values.data(),
                               v.lengths.data(), v.formats.data(), st.binary_results ? 1 : 0) == 1;
  }

  // The error of a failed result, with its SQLSTATE.
  std::unexpected<Error> ErrorOf(const std::shared_ptr<pg_result>& failed) {
    const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
    const char* severity = PQresultErrorField(failed.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = PQresultErrorField(failed.get(), PG_DIAG_MESSAGE_PRIMARY);
    if (primary == nullptr) {
      if (Broken()) broken_ = true;
      return Fail(OneLine(PQresultErrorMessage(failed.get())));
    }
    std::string code = state ? state : "";
    return Fail(Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, code), code));
  }

  // Cancels the running statement once the context ends; false when the
  // connection must be given up instead (no grace, or the grace ran out).
  struct canceller {
    Context::Clock::duration grace;
    bool cancelled = false;
    Context::Clock::time_point started{};
  };
  bool KeepWaiting(Context& ctx, canceller& c) {
    if (!c.cancelled && ctx.Done()) {
      if (c.grace <= Context::Clock::duration::zero()) return false;
      c.cancelled = true;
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

  // Waits for more of the results, and reads them in: input is read only
  // after a wait, since a read with the next result not yet come finds
  // nothing. With `also_write`, a wait for room to send the rest too.
  Result<void> AwaitInput(Context& ctx, canceller& c, bool also_write = false) {
    if (!KeepWaiting(ctx, c)) {
      broken_ = true;
      return Fail(ContextError(ctx));
    }
    PollSocket(PQsocket(c_), false, also_write);
    if (!PQconsumeInput(c_)) return Broke();
    return {};
  }

  // Reads the results of the statements sent in pipeline mode, one slot of
  // `out` each, and the sync after them: per statement its last result; the
  // first error wins, and the slots before it stay filled.
  Result<void> CollectPipeline(Context& ctx, Context::Clock::duration cancel_grace,
                               std::vector<std::shared_ptr<pg_result>>& out, size_t& failed_at) {
    canceller c{cancel_grace};
    const size_t n = out.size();
    std::shared_ptr<pg_result> first_error;
    size_t at = 0;  // the statement whose results come next
    while (true) {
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
    if (c.cancelled && (first_error || !out.back())) {
      failed_at = kNoStatement;
      return Fail(ContextError(ctx));
    }
    if (first_error) return ErrorOf(first_error);
    for (const auto& r : out) {
      if (!r) return Fail("no result from the server");
    }
    return {};
  }

  // Reads every result of the statement sent; the first error wins. Returns
  // only with the results drained or the connection marked broken.
  Result<std::shared_ptr<pg_result>> Collect(Context& ctx, Context::Clock::duration cancel_grace) {
    canceller c{cancel_grace};
    std::shared_ptr<pg_result> first_error, last;
    // Each caller has just sent a statement: its results are waited for first.
    PollSocket(PQsocket(c_), false);
    if (!PQconsumeInput(c_)) return Broke();
    while (true) {
      if (PQisBusy(c_)) {
        HM_RETURN_IF_ERROR(AwaitInput(ctx, c));
        continue;
      }
      PGresult* r = PQgetResult(c_);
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

  PGconn* c_;
  bool broken_ = false;
  bool retired_ = false;
  std::unordered_map<std::string, Statement> prepared_;
};

// ---- connection string ----

Result<SplitConnString> SplitPoolOptions(std::string_view cs) {
  SplitConnString out;
  auto take_max = [&](std::string_view value) -> Result<void> {
    int v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size() || v < 1) {
      return Fail(fmt::format("cannot parse pool_max_conns: invalid value \"{}\"", value));
    }
    out.max_conns = v;
    return {};
  };
  if (cs.starts_with("postgres://") || cs.starts_with("postgresql://")) {
    size_t q = cs.find('?');
    if (q == std::string_view::npos) {
      out.conn_string = std::string(cs);
      return out;
    }
    std::string kept;
    std::string_view query = cs.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      if (part.starts_with("pool_max_conns=")) {
        HM_RETURN_IF_ERROR(take_max(part.substr(15)));
        continue;
      }
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    out.conn_string = std::string(cs.substr(0, q));
    if (!kept.empty()) out.conn_string += "?" + kept;
    return out;
  }
  // key = value pairs; values bare or single-quoted, with backslash escapes.
  size_t i = 0;
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < cs.size()) {
    while (i < cs.size() && space(cs[i])) ++i;
    if (i >= cs.size()) break;
    size_t start = i;
    while (i < cs.size() && !space(cs[i]) && cs[i] != '=') ++i;
    std::string_view key = cs.substr(start, i - start);
    while (i < cs.size() && space(cs[i])) ++i;
    if (i >= cs.size() || cs[i] != '=') {
      // Leave the error to libpq's parser, which words it.
      out.conn_string = std::string(cs);
      return out;
    }
    ++i;
    while (i < cs.size() && space(cs[i])) ++i;
    std::string value;
    if (i < cs.size() && cs[i] == '\'') {
      ++i;
      while (i < cs.size() && cs[i] != '\'') {
        if (cs[i] == '\\' && i + 1 < cs.size()) ++i;
        value += cs[i++];
      }
      ++i;
    } else {
      while (i < cs.size() && !space(cs[i])) {
        if (cs[i] == '\\' && i + 1 < cs.size()) ++i;
        value += cs[i++];
      }
    }
    if (key == "pool_max_conns") {
      HM_RETURN_IF_ERROR(take_max(value));
      continue;
    }
    if (!out.conn_string.empty()) out.conn_string += ' ';
    out.conn_string += cs.substr(start, std::min(i, cs.size()) - start);
  }
  return out;
}

// ---- Pool ----

struct Pool::State {
  // Set by Create, read-only afterwards.
  std::vector<std::string> keys, values;
  int max_conns = 4;
  // Guards `idle` and `open`; never held while talking to a server.
  std::mutex mu;
  // Signalled when a connection comes back or an open slot frees.
  std::condition_variable cv;
  // Fibers waiting for the same, first come first woken.
  std::deque<fiber::Waker> parked;
  // Under mu, once a connection or a slot is free: tells a thread, and
  // returns the wake of a fiber, to be sent after the lock.
  fiber::Waker Signal() {
    cv.notify_one();
    if (parked.empty()) return {};
    fiber::Waker w = std::move(parked.front());
    parked.pop_front();
    return w;
  }
  // Connections outside any transaction, with nothing left to read.
  std::vector<std::unique_ptr<Conn>> idle;
  // Connections opened and not dropped: idle, in use, or being opened.
  int open = 0;

  // While the server cannot be reached, a new connection is tried once a
  // back-off has passed (doubling, capped, with jitter), one attempt at a
  // time; callers that find no idle connection meanwhile get the last
  // attempt's error at once. All guarded by mu.
  std::optional<Error> unreachable;
  std::chrono::milliseconds backoff{0};
  std::chrono::steady_clock::time_point retry_at;
  bool trying = false;
  std::minstd_rand jitter{std::random_device{}()};

  // Under mu, after an attempt that began with `was_failing`: the server
  // answers again, or the back-off grows (once for attempts that fail
  // together).
  void Attempted(const Result<std::unique_ptr<Conn>>& c, Context& ctx, bool was_failing) {
    if (c) {
      unreachable.reset();
      backoff = std::chrono::milliseconds(0);
      return;
    }
    if (ctx.Done()) return;  // the caller's end, not the server's
    if (!unreachable || was_failing) {
      backoff = std::clamp(backoff * 2, kRetryFirst, kRetryMost);
      // Between half and all of it, so that replicas do not try in step.
      std::uniform_int_distribution<int64_t> part(backoff.count() / 2, backoff.count());
      retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(part(jitter));
    }
    unreachable = c.error();
  }
};

Pool::Pool(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pool::~Pool() {
  assert(state_->open == static_cast<int>(state_->idle.size()) &&
         "a transaction or query outlived its pool");
}
int Pool::MaxConns() const { return state_->max_conns; }
Pool::Stats Pool::Stat() const {
  std::lock_guard lock(state_->mu);
  return {state_->open, state_->open - static_cast<int>(state_->idle.size())};
}

Result<std::unique_ptr<Pool>> Pool::Create(std::string_view conn_string) {
  HM_ASSIGN_OR_RETURN(SplitConnString split, SplitPoolOptions(conn_string));
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(split.conn_string.c_str(), &err);
  if (opts == nullptr) {
    std::string message = err ? OneLine(err) : "cannot parse the connection string";
    PQfreemem(err);
    return Fail("cannot parse the connection string: " + message);
  }
  auto state = std::make_unique<State>();
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "options") {
      options = o->val;
      continue;
    }
    state->keys.emplace_back(o->keyword);
    state->values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  // Times are read and written in UTC whatever the server's default is.
  state->keys.emplace_back("options");
  state->values.push_back(options.empty() ? "-c TimeZone=UTC" : options + " -c TimeZone=UTC");
  state->max_conns = split.max_conns.value_or(
      std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  return std::unique_ptr<Pool>(new Pool(std::move(state)));
}

Result<std::unique_ptr<Conn>> Pool::Acquire(Context& ctx) {
  std::unique_lock lk(state_->mu);
  while (true) {
    if (!state_->idle.empty()) {
      auto c = std::move(state_->idle.back());
      state_->idle.pop_back();
      assert((c->Broken() || c->TxStatus() == PQTRANS_IDLE) && "a connection came back in a transaction");
      return c;
    }
    if (state_->open < state_->max_conns) {
      const bool failing = state_->unreachable.has_value();
      if (failing && (state_->trying || std::chrono::steady_clock::now() < state_->retry_at)) {
        return Fail(*state_->unreachable);
      }
      state_->trying = failing;
      ++state_->open;
      lk.unlock();
      // On a fiber the connection is made on a thread of its own: a host
      // name to resolve would hold up the loop.
      std::optional<Result<std::unique_ptr<Conn>>> c;
      executor::Blocking([&] { c = Conn::Open(ctx, state_->keys, state_->values); });
      lk.lock();
      if (failing) state_->trying = false;
      state_->Attempted(*c, ctx, failing);
      fiber::Waker parked;
      if (!*c) {
        --state_->open;
        parked = state_->Signal();
      }
      lk.unlock();
      parked.Wake();
      return std::move(*c);
    }
    if (ctx.Done()) return Fail(ContextError(ctx));
    if (fiber::Waker w = fiber::Park()) {
      // A fiber must not hold its thread: the connection it waits for may
      // be another fiber's there.
      state_->parked.push_back(w);
      lk.unlock();
      // Also when the sleep throws (its loop unwinds it): the list keeps no
      // stale wakes.
      OnExit unpark{[&] {
        lk.lock();
        std::erase(state_->parked, w);
      }};
      fiber::Sleep(w, 50ms);
    } else {
      state_->cv.wait_for(lk, 50ms);
    }
  }
}

// The one way back into the pool: only an idle connection is kept.
void Pool::Release(std::unique_ptr<Conn> conn) {
  bool keep = conn->Settle();
  fiber::Waker parked;
  {
    std::lock_guard lk(state_->mu);
    if (keep) {
      state_->idle.push_back(std::move(conn));
    } else {
      --state_->open;
    }
    parked = state_->Signal();
  }
  parked.Wake();
  // A dropped connection is closed here, outside the lock.
}

Result<Rows> Pool::Query(Context& ctx, std::string_view sql, const Params& params) {
  HM_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  OnExit give_back{[&] { if (conn) Release(std::move(conn)); }};
  auto r = conn->Query(ctx, sql, params);
  if (r && conn->TxStatus() != PQTRANS_IDLE) {
    return Fail("a statement run on the pool opened a transaction; it was rolled back (use Begin)");
  }
  return r;
}

Result<Tx> Pool::Begin(Context& ctx) {
  HM_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  return Tx(this, std::move(conn));
}

Result<int64_t> Queryer::Exec(Context& ctx, std::string_view sql, const Params& params) {
  HM_ASSIGN_OR_RETURN(Rows rows, Query(ctx, sql, params));
  return rows.Affected();
}

// ---- Tx ----

namespace {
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

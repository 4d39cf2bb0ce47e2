#include <libpq-fe.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "internal/platform/executor/executor.h"
#include "internal/platform/fiber/fiber.h"
#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/pg.h"

namespace hollowmark::platform::pg {
namespace {

using namespace std::chrono_literals;

// The back-off between attempts to connect while the server cannot be reached.
constexpr std::chrono::milliseconds kRetryFirst = 50ms;
constexpr std::chrono::milliseconds kRetryMost = 2s;

template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};

}  // namespace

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

Result<std::unique_ptr<Conn>> Pool::Acquire(Context& ctx, uint64_t affinity) {
  std::unique_lock lk(state_->mu);
  while (true) {
    if (auto& idle = state_->idle; !idle.empty()) {
      // Without a key, the one used last (its caches are warm); with one,
      // the key's own, else the one idle longest, which is least likely to be
      // another key's that comes back for it.
      auto at = std::prev(idle.end());
      if (affinity != 0) {
        auto own = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& c) { return c->affinity == affinity; });
        at = own != idle.rend() ? std::prev(own.base()) : idle.begin();
      }
      auto c = std::move(*at);
      idle.erase(at);
      assert((c->Broken() || c->TxStatus() == PQTRANS_IDLE) && "a connection came back in a transaction");
      if (affinity != 0) c->affinity = affinity;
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
      } else {
        (**c)->affinity = affinity;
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

Result<Tx> Pool::Begin(Context& ctx, uint64_t affinity) {
  HM_ASSIGN_OR_RETURN(auto conn, Acquire(ctx, affinity));
  return Tx(this, std::move(conn));
}

Result<int64_t> Queryer::Exec(Context& ctx, std::string_view sql, const Params& params) {
  HM_ASSIGN_OR_RETURN(Rows rows, Query(ctx, sql, params));
  return rows.Affected();
}

}  // namespace hollowmark::platform::pg

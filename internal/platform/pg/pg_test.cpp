// Against the test stack's PostgreSQL.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>

#include "internal/platform/fiber/fiber.h"
#include "internal/platform/pg/pg.h"
#include "tests/support/loop_ticks.h"
#include "tests/support/test_database.h"

namespace hollowmark::platform::pg {
namespace {

using namespace std::chrono_literals;

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::Create(db_.Url() + " pool_max_conns=2");
    ASSERT_TRUE(p) << p.error().Message();
    pool_ = std::move(*p);
    ASSERT_TRUE(pool_->Exec(ctx_, "create table t (id bigserial primary key, name text unique, "
                                  "tags text[], at timestamptz, flag bool)"));
  }
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<Pool> pool_;
  Context ctx_;
};

TEST_F(PgTest, ParametersAndTypesRoundTrip) {
  Time at = kZeroTime;
  std::vector<std::string> tags{"a", "b c", "q\"\\", ""};
  auto ins = pool_->Query(ctx_, "insert into t (name, tags, at, flag) values ($1, $2, $3, $4) returning id",
                          {Text("кириллица"), TextArray(tags), TimeParam(at), Bool(true)});
  ASSERT_TRUE(ins) << ins.error().Message();
  int64_t id = ins->GetInt(0, 0);
  auto row = pool_->Query(ctx_, "select name, tags, at, flag, null::text from t where id = $1", {Int(id)});
  ASSERT_TRUE(row) << row.error().Message();
  ASSERT_EQ(row->Count(), 1);
  EXPECT_EQ(row->GetText(0, 0), "кириллица");
  EXPECT_EQ(*row->GetTextArray(0, 1), tags);
  EXPECT_EQ(*row->GetTime(0, 2), at);
  EXPECT_TRUE(row->GetBool(0, 3));
  EXPECT_TRUE(row->IsNull(0, 4));
  Time now = Now();
  auto back = pool_->Query(ctx_, "select $1::timestamptz", {TimeParam(now)});
  EXPECT_EQ(*back->GetTime(0, 0), now);
  EXPECT_EQ(*pool_->Exec(ctx_, "update t set flag = false where id = $1", {Int(id)}), 1);
}

// A text goes to the server whole: a NUL inside is refused there, not cut off
// by the client, and every other byte comes back as sent.
TEST_F(PgTest, TextsTravelWithTheirLength) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string sql;
    Params params;
  };
  const Case refused[] = {
      {"text column", "insert into t (name) values ($1)", {Text("a\0b"s)}},
      {"trailing NUL", "insert into t (name) values ($1)", {Text("ab\0"s)}},
      {"varchar cast", "insert into t (name) values ($1::varchar)", {Text("a\0b"s)}},
      {"array element", "insert into t (tags) values ($1)", {TextArray({"a", "b\0c"s})}},
      {"not UTF-8", "insert into t (name) values ($1)", {Text("a\xff" "b")}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = pool_->Exec(ctx_, c.sql, c.params);
    ASSERT_FALSE(r) << "stored";
    EXPECT_EQ(r.error().Code(), kCharacterNotInRepertoire) << r.error().Message();
  }
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from t")->GetInt(0, 0), 0);

  std::string every;
  for (int b = 1; b < 0x80; ++b) every.push_back(static_cast<char>(b));
  // The edges of each UTF-8 length.
  every += "\u0080\u07ff\u0800\uffff\U00010000\U0010ffff";
  auto id = pool_->Query(ctx_, "insert into t (name, tags) values ($1, $2) returning id",
                         {Text(every), TextArray({every, ""})});
  ASSERT_TRUE(id) << id.error().Message();
  auto back = pool_->Query(ctx_, "select name, tags, length(name), name = $2 from t where id = $1",
                           {Int(id->GetInt(0, 0)), Text(every)});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->GetText(0, 0), every);
  EXPECT_EQ(*back->GetTextArray(0, 1), (std::vector<std::string>{every, ""}));
  EXPECT_EQ(back->GetInt(0, 2), 0x7f + 6);
  EXPECT_TRUE(back->GetBool(0, 3));
  // Other types keep their text form.
  auto typed = pool_->Query(ctx_, "select $1::bigint + 1, $2::bool, $3::timestamptz",
                            {Int(41), Bool(true), TimeParam(kZeroTime)});
  ASSERT_TRUE(typed) << typed.error().Message();
  EXPECT_EQ(typed->GetInt(0, 0), 42);
  EXPECT_TRUE(typed->GetBool(0, 1));
  EXPECT_EQ(*typed->GetTime(0, 2), kZeroTime);
}

// A statement whose columns are all texts, integers, booleans or times gets
// its values in binary form; each reads as the same values do in text form,
// which they take beside a jsonb column.
TEST_F(PgTest, BinaryValuesReadAsTheirTextForms) {
  enum Kind { kText, kInt, kBool, kTime };
  struct Case {
    const char* value;
    Kind kind;
  };
  const Case cases[] = {
      {"'кириллица'::text", kText},
      {"''::varchar", kText},
      {"null::text", kText},
      {"(-9223372036854775807 - 1)::bigint", kInt},
      {"9223372036854775807::bigint", kInt},
      {"(-2147483648)::int", kInt},
      {"(-32768)::smallint", kInt},
      {"null::bigint", kInt},
      {"true", kBool},
      {"false", kBool},
      {"'2023-11-14 22:13:20.123456+00'::timestamptz", kTime},
      {"'2023-11-14 22:13:20.1+00'::timestamptz", kTime},
      {"'1999-12-31 23:59:59.999999+00'::timestamptz", kTime},
      {"'0001-01-01 00:00:00+00'::timestamptz", kTime},
      {"'0044-03-15 12:00:00+00 BC'::timestamptz", kTime},
      {"'infinity'::timestamptz", kTime},
      {"null::timestamptz", kTime},
  };
  std::string select = "select ";
  for (const auto& c : cases) select += std::string(&c == cases ? "" : ", ") + c.value;
  auto binary = pool_->Query(ctx_, select);
  auto text = pool_->Query(ctx_, select + ", '[]'::jsonb");
  ASSERT_TRUE(binary) << binary.error().Message();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(binary->Binary());
  EXPECT_FALSE(text->Binary());
  for (int c = 0; c < static_cast<int>(std::size(cases)); ++c) {
    SCOPED_TRACE(cases[c].value);
    EXPECT_EQ(binary->IsNull(0, c), text->IsNull(0, c));
    EXPECT_EQ(binary->GetText(0, c), text->GetText(0, c));
    switch (cases[c].kind) {
      case kInt: EXPECT_EQ(binary->GetInt(0, c), text->GetInt(0, c)); break;
      case kBool: EXPECT_EQ(binary->GetBool(0, c), text->GetBool(0, c)); break;
      case kTime: {
        auto b = binary->GetTime(0, c);
        auto t = text->GetTime(0, c);
        ASSERT_EQ(b.has_value(), t.has_value());
        if (b) EXPECT_EQ(*b, *t);
        else EXPECT_EQ(b.error().Message(), t.error().Message());
        break;
      }
      case kText: break;
    }
  }
}

TEST_F(PgTest, ErrorsCarrySqlState) {
  ASSERT_TRUE(pool_->Exec(ctx_, "insert into t (name) values ($1)", {Text("x")}));
  auto dup = pool_->Exec(ctx_, "insert into t (name) values ($1)", {Text("x")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Code(), kUniqueViolation);
  auto bad = pool_->Query(ctx_, "select * from nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), "42P01");
  // The connection that failed is still good for the next statement.
  EXPECT_TRUE(pool_->Query(ctx_, "select 1"));
}

// Runs `body` on a fiber of a loop of its own, to its end.
void OnAFiber(const std::function<void()>& body) {
  boost::asio::io_context ioc;
  fiber::Home home(ioc);
  home.Start(body);
  ioc.run();
}

// On a thread and on a fiber, where the cancel goes out from a thread of its own.
TEST_F(PgTest, DeadlineCancelsTheStatement) {
  auto check = [this] {
    Context ctx = ctx_.WithDeadline(Context::Clock::now() + 200ms);
    auto start = std::chrono::steady_clock::now();
    auto r = pool_->Query(ctx, "select pg_sleep(10)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(pool_->Query(ctx_, "select 1"));
  };
  check();
  OnAFiber(check);
}

TEST_F(PgTest, BrokenConnectionsAreDropped) {
  // Kill every connection of the pool behind its back; each is used again only
  // until its failure shows, and the pool then opens new ones.
  for (int round = 0; round < 3; ++round) {
    auto killer = Pool::Create(db_.Url());
    ASSERT_TRUE((*killer)->Query(ctx_, "select pg_terminate_backend(pid) from pg_stat_activity "
                                       "where datname = current_database() and pid <> pg_backend_pid()"));
    int failures = 0;
    for (int i = 0; i < 4; ++i) {
      if (!pool_->Query(ctx_, "select 1")) ++failures;
    }
    EXPECT_LE(failures, 2);
  }
  EXPECT_TRUE(pool_->Query(ctx_, "select 1"));
}

TEST_F(PgTest, TransactionsCommitOrRollBack) {
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "insert into t (name) values ('rolled back')"));
  }  // destroyed without commit
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx->Exec(ctx_, "insert into t (name) values ('kept')"));
    ASSERT_TRUE(tx->Commit(ctx_));
  }
  {
    // A COMMIT run as a statement ends the transaction; the Tx refuses to go on outside it.
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx->Exec(ctx_, "commit"));
    EXPECT_FALSE(tx->Exec(ctx_, "insert into t (name) values ('outside')"));
    EXPECT_FALSE(tx->Commit(ctx_));
  }
  auto names = pool_->Query(ctx_, "select name from t order by id");
  ASSERT_EQ(names->Count(), 1);
  EXPECT_EQ(names->GetText(0, 0), "kept");
}

// Queued statements go out only when a handle, a Query or the commit asks,
// all in one round trip and in the order queued; the first failure among them
// is the handles' from there on, and nothing of the transaction stays.
TEST_F(PgTest, QueuedStatementsRunWhenAskedAllOrNothing) {
  auto names = [&] {
    std::string out;
    auto rows = pool_->Query(ctx_, "select name from t order by id");
    for (int r = 0; rows && r < rows->Count(); ++r) out += std::string(rows->GetText(r, 0)) + " ";
    return out;
  };
  // Sessions of this database, other than the asking one, inside a transaction.
  auto open = [&] {
    auto rows = pool_->Query(ctx_,
                             "select count(*) from pg_stat_activity where datname = current_database() "
                             "and xact_start is not null and pid <> pg_backend_pid()");
    return rows ? rows->GetInt(0, 0) : -1;
  };
  auto insert = [](std::string_view name) { return Params{Text(name)}; };
  constexpr std::string_view kInsert = "insert into t (name) values ($1)";
  constexpr std::string_view kSelect = "select name from t where name = $1";
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto a = tx->Queue(kInsert, insert("a"));
    auto seenA = tx->Queue(kSelect, insert("a"));
    auto b = tx->Queue(kInsert, insert("b"));
    EXPECT_EQ(open(), 0);  // not even BEGIN has gone out
    auto rows = seenA.Get(ctx_);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->Count(), 1);
    EXPECT_EQ(open(), 1);
    EXPECT_EQ(b.Get(ctx_)->Affected(), 1);  // sent with the other two
    EXPECT_EQ(a.Get(ctx_)->Affected(), 1);
    auto seen = tx->Query(ctx_, "select count(*) from t");
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_EQ(seen->GetInt(0, 0), 2);
    auto c = tx->Queue(kInsert, insert("c"));
    auto done = tx->Commit(ctx_);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(c.Get(ctx_)->Affected(), 1);  // went with the commit
  }
  EXPECT_EQ(names(), "a b c ");

  struct Case {
    const char* name;
    // Runs statements on the transaction; the error the transaction ends with.
    std::function<Result<void>(Tx&)> run;
    std::string_view code;  // of that error
  };
  const Case cases[] = {
      {"a queued write fails at commit",
       [&](Tx& tx) -> Result<void> {
         (void)tx.Queue(kInsert, insert("d"));
         (void)tx.Queue(kInsert, insert("a"));  // taken
         (void)tx.Queue(kInsert, insert("e"));
         return tx.Commit(ctx_);
       },
       kUniqueViolation},
      {"a queued write fails its round trip and all after it",
       [&](Tx& tx) -> Result<void> {
         auto before = tx.Queue(kInsert, insert("d"));
         auto taken = tx.Queue(kInsert, insert("a"));
         auto after = tx.Queue(kSelect, insert("a"));
         auto r = after.Get(ctx_);
         EXPECT_EQ(before.Get(ctx_)->Affected(), 1);  // ran, to be rolled back
         EXPECT_EQ(taken.Get(ctx_).error().Code(), kUniqueViolation);
         EXPECT_FALSE(tx.Queue(kSelect, insert("a")).Get(ctx_));
         EXPECT_FALSE(tx.Exec(ctx_, "select 1"));
         EXPECT_FALSE(tx.Commit(ctx_));
         return r ? Result<void>() : Fail(r.error());
       },
       kUniqueViolation},
      {"a statement refused before it was sent",
       [&](Tx& tx) -> Result<void> {
         (void)tx.Queue(kInsert, insert("f"));
         auto r = tx.Queue("select $1::int", {std::string("1\0", 2)}).Get(ctx_);
         EXPECT_FALSE(tx.Commit(ctx_));
         return r ? Result<void>() : Fail(r.error());
       },
       kCharacterNotInRepertoire},
  };
  auto one = Pool::Create(db_.Url() + " pool_max_conns=1");
  ASSERT_TRUE(one);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = (*one)->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto r = c.run(*tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code) << r.error().Message();
    EXPECT_EQ(names(), "a b c ");
    // The connection came back outside a transaction.
    auto next = (*one)->Query(ctx_, "select pg_current_xact_id_if_assigned() is null");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->GetBool(0, 0));
  }

  // A handle whose transaction ended before it was sent says so; its
  // statement never runs.
  {
    std::optional<Pending<Rows>> late;
    {
      auto tx = pool_->Begin(ctx_);
      late = tx->Queue(kInsert, insert("g"));
      ASSERT_TRUE(tx->Rollback(ctx_));
      EXPECT_FALSE(late->Get(ctx_));
    }
    EXPECT_FALSE(late->Get(ctx_));
    EXPECT_EQ(names(), "a b c ");
  }
  // A transaction that ran nothing commits and rolls back without a word.
  EXPECT_TRUE(pool_->Begin(ctx_)->Commit(ctx_));
  EXPECT_TRUE(pool_->Begin(ctx_)->Rollback(ctx_));
}

// However a transaction ends, its connection goes back to the pool outside any
// transaction: the next caller on it sees only committed data, and the row the
// transaction locked can be locked at once from elsewhere.
TEST_F(PgTest, ConnectionsGoBackToThePoolOutsideATransaction) {
  ASSERT_TRUE(pool_->Exec(ctx_, "create table r (id bigint primary key, state text)"));
  bool cancelled = false;
  Context cancellable = ctx_.WithCancel([&] { return cancelled; });
  // Locks row `id` and changes it, uncommitted.
  auto lock_and_change = [&](Pool& pool, int64_t id) {
    Tx tx = pool.Begin(ctx_).value();
    EXPECT_TRUE(tx.Query(ctx_, "select state from r where id = $1 for update", {Int(id)}));
    EXPECT_TRUE(tx.Exec(ctx_, "update r set state = 'uncommitted' where id = $1", {Int(id)}));
    return tx;
  };
  struct Case {
    const char* name;
    std::function<void(Pool&, int64_t id)> way_out;
  };
  const Case cases[] = {
      {"cancelled before commit",
       [&](Pool& pool, int64_t id) {
         Tx tx = lock_and_change(pool, id);
         cancelled = true;
         EXPECT_FALSE(tx.Commit(cancellable));
       }},
      {"cancelled before rollback",
       [&](Pool& pool, int64_t id) {
         Tx tx = lock_and_change(pool, id);
         cancelled = true;
         EXPECT_TRUE(tx.Rollback(cancellable));
       }},
      {"failed statement, then destruction",
       [&](Pool& pool, int64_t id) {
         Tx tx = lock_and_change(pool, id);
         EXPECT_FALSE(tx.Exec(ctx_, "select 1 / 0"));
       }},
      {"failed statement, then commit",
       [&](Pool& pool, int64_t id) {
         Tx tx = lock_and_change(pool, id);
         EXPECT_FALSE(tx.Exec(ctx_, "select 1 / 0"));
         auto r = tx.Commit(ctx_);
         ASSERT_FALSE(r) << "a commit that rolled back reported success";
         EXPECT_EQ(r.error().Code(), "25P02");
       }},
      {"long statement cancelled, then commit",
       [&](Pool& pool, int64_t id) {
         Tx tx = lock_and_change(pool, id);
         Context soon = ctx_.WithDeadline(Context::Clock::now() + 200ms);
         EXPECT_FALSE(tx.Query(soon, "select pg_sleep(10)"));
         EXPECT_FALSE(tx.Commit(ctx_));
       }},
      {"exception inside the scope",
       [&](Pool& pool, int64_t id) {
         try {
           Tx tx = lock_and_change(pool, id);
           throw std::runtime_error("boom");
         } catch (const std::runtime_error&) {
         }
       }},
      {"begin run on the pool",
       [&](Pool& pool, int64_t id) {
         EXPECT_FALSE(pool.Query(ctx_, "begin"));
         EXPECT_TRUE(pool.Query(ctx_, "select state from r where id = $1 for update", {Int(id)}));
       }},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    cancelled = false;
    auto row = pool_->Exec(ctx_, "insert into r values ($1, 'committed')", {Int(id)});
    ASSERT_TRUE(row) << row.error().Message();
    auto one = Pool::Create(db_.Url() + " pool_max_conns=1");
    ASSERT_TRUE(one);
    c.way_out(**one, id);
    auto next = (*one)->Query(
        ctx_, "select state, pg_current_xact_id_if_assigned() is null from r where id = $1", {Int(id)});
    if (!next) {
      ADD_FAILURE() << c.name << ": the next caller failed: " << next.error().Message();
    } else {
      EXPECT_EQ(next->GetText(0, 0), std::string_view("committed")) << c.name;
      EXPECT_TRUE(next->GetBool(0, 1)) << c.name << ": the next caller runs inside a transaction";
    }
    auto other = pool_->Query(ctx_, "select state from r where id = $1 for update nowait", {Int(id)});
    EXPECT_TRUE(other) << c.name << ": " << (other ? "" : other.error().Message());
  }
}

TEST_F(PgTest, ManyThreadsShareTwoConnections) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      Context ctx;
      if (pool_->Exec(ctx, "insert into t (name) values ($1)", {Int(i)})) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from t")->GetInt(0, 0), 16);
}

// Fibers on one loop hold both connections across their waits; the others
// wait for one without holding the thread, which serves the loop meanwhile.
// A fiber that held the thread while it waited would keep the connection it
// waits for from coming back.
TEST_F(PgTest, FibersOnOneLoopShareTwoConnections) {
  boost::asio::io_context ioc;
  fiber::Home home(ioc);
  constexpr int kFibers = 6;
  int committed = 0;
  for (int i = 0; i < kFibers; ++i) {
    home.Start([&, i] {
      Context ctx = Context().WithDeadline(Context::Clock::now() + 10s);
      auto tx = pool_->Begin(ctx);
      ASSERT_TRUE(tx) << tx.error().Message();
      ASSERT_TRUE(tx->Exec(ctx, "insert into t (name) values ($1)", {Int(i)}));
      ASSERT_TRUE(tx->Exec(ctx, "select pg_sleep(0.05)"));
      ASSERT_TRUE(tx->Commit(ctx));
      ++committed;
    });
  }
  // A thread waits for a connection beside the fibers.
  std::thread beside([&] { EXPECT_TRUE(pool_->Exec(ctx_, "insert into t (name) values ('thread')")); });
  hollowmark::testing::LoopTicks ticks(ioc, [&] { return home.Live() > 0; });
  ioc.run();
  beside.join();
  EXPECT_EQ(committed, kFibers);
  EXPECT_GE(ticks.Count(), 5) << "the loop stood still while its fibers waited";
  EXPECT_EQ(pool_->Query(ctx_, "select count(*) from t")->GetInt(0, 0), kFibers + 1);
  EXPECT_EQ(pool_->Stat().in_use, 0);
}

// A key's transaction runs on the connection of the key's last one while that
// one is idle; a new key takes the connection idle longest rather than another
// key's; a transaction without a key takes the one used last.
TEST_F(PgTest, AKeyComesBackToItsConnection) {
  auto pool = Pool::Create(db_.Url() + " pool_max_conns=3");
  ASSERT_TRUE(pool);
  auto backend = [&](Tx& tx) { return tx.Query(ctx_, "select pg_backend_pid()")->GetInt(0, 0); };
  int64_t a = 0, b = 0, c = 0;
  {
    auto one = (*pool)->Begin(ctx_, 1);
    auto two = (*pool)->Begin(ctx_, 2);
    auto none = (*pool)->Begin(ctx_);
    ASSERT_TRUE(one && two && none);
    a = backend(*one), b = backend(*two), c = backend(*none);
  }  // back in the order none, two, one: one's is the last used
  auto next = [&](uint64_t key) {
    auto tx = (*pool)->Begin(ctx_, key);
    return tx ? backend(*tx) : -1;
  };
  EXPECT_EQ(next(2), b);
  EXPECT_EQ(next(0), b);
  EXPECT_EQ(next(3), c) << "a new key took a connection another key used later";
  EXPECT_EQ(next(1), a);
  EXPECT_EQ(next(3), c);
}

// What metrics show of the pool: open connections and those in use.
TEST_F(PgTest, StatCountsConnectionsInUse) {
  auto stat = [this] { return std::pair{pool_->Stat().open, pool_->Stat().in_use}; };
  EXPECT_EQ(stat(), std::pair(1, 0));  // the one that made the table, idle
  {
    auto first = pool_->Begin(ctx_);
    ASSERT_TRUE(first);
    EXPECT_EQ(stat(), std::pair(1, 1));
    auto second = pool_->Begin(ctx_);
    ASSERT_TRUE(second);
    EXPECT_EQ(stat(), std::pair(2, 2));
  }
  EXPECT_EQ(stat(), std::pair(2, 0));
}

}  // namespace
}  // namespace hollowmark::platform::pg

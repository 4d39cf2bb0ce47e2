#include <gtest/gtest.h>

#include "internal/platform/pg/pg.h"

namespace hollowmark::platform::pg {
namespace {

TEST(PgConnString, PoolSizeIsTakenOutOfBothForms) {
  struct Case {
    const char* in;
    const char* out;
    std::optional<int> max;
  };
  const Case cases[] = {
      {"postgres://u:p@h:5432/db?sslmode=disable&pool_max_conns=7", "postgres://u:p@h:5432/db?sslmode=disable", 7},
      {"postgresql://h/db?pool_max_conns=2", "postgresql://h/db", 2},
      {"postgres://h/db?a=1&pool_max_conns=3&b=2", "postgres://h/db?a=1&b=2", 3},
      {"postgres://h/db", "postgres://h/db", std::nullopt},
      {"host=h pool_max_conns=9 dbname='my db'", "host=h dbname='my db'", 9},
      {"host=h password='a b\\' c'", "host=h password='a b\\' c'", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = SplitPoolOptions(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->conn_string, c.out);
    EXPECT_EQ(r->max_conns, c.max) << c.in;
  }
  EXPECT_FALSE(SplitPoolOptions("postgres://h/db?pool_max_conns=zero"));
  EXPECT_FALSE(SplitPoolOptions("host=h pool_max_conns=0"));
}

TEST(PgPool, CreateValidatesWithoutConnecting) {
  // Nothing listens on port 1: creation must still succeed.
  auto ok = Pool::Create("postgres://user:secret@127.0.0.1:1/db?sslmode=disable&pool_max_conns=3");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->MaxConns(), 3);
  EXPECT_GE((*Pool::Create(""))->MaxConns(), 4);
  for (const char* bad : {"host", "nosuchoption=1", "postgres://h/db?bogus=1"}) {
    auto r = Pool::Create(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
  }
}

TEST(PgPool, UnreachableServerFailsTheQueryNotTheProcess) {
  auto pool = Pool::Create("host=127.0.0.1 port=1 dbname=x connect_timeout=2");
  ASSERT_TRUE(pool);
  Context ctx;
  auto r = (*pool)->Query(ctx, "select 'Hello, world!'");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("127.0.0.1"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find('\n'), std::string::npos);
}

TEST(PgParams, TextForms) {
  EXPECT_EQ(*TimeParam(kZeroTime), "0001-01-01T00:00:00.000000Z");
  EXPECT_EQ(*TimeParam(Time(std::chrono::microseconds(1'700'000'000'123'456))),
            "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(*TextArray({"a", "b c", "q\"\\"}), "{\"a\",\"b c\",\"q\\\"\\\\\"}");
  EXPECT_EQ(*TextArray({}), "{}");
  EXPECT_EQ(*Int(-5), "-5");
  EXPECT_EQ(*Bool(true), "true");
}

}  // namespace
}  // namespace hollowmark::platform::pg

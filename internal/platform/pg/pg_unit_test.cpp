#include <gtest/gtest.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// A server that takes connections and closes them at once, as one that is
// going down does; counts them.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        close(c);
      }
    });
  }
  ~ClosingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// While the server cannot be reached, calls fail at once with the error of
// the last attempt, and attempts wait out a back-off instead of following
// each call; one is made again once it has passed.
TEST(PgPool, AttemptsToConnectBackOffWhileTheServerIsDown) {
  ClosingServer down;
  auto pool = Pool::Create(fmt::format("host=127.0.0.1 port={} dbname=x connect_timeout=2 sslmode=disable pool_max_conns=8",
                                       down.Port()));
  ASSERT_TRUE(pool);
  Context ctx;
  auto first = (*pool)->Query(ctx, "SELECT 1");
  ASSERT_FALSE(first);
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i) {
    auto r = (*pool)->Query(ctx, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), first.error().Message());
  }
  // A spin would have made one attempt a call; the back-off allows a few
  // over the time the calls took.
  EXPECT_LT(down.Accepted(), 10);
  const int before = down.Accepted();
  for (int i = 0; i < 400 && down.Accepted() == before; ++i) {
    (void)(*pool)->Query(ctx, "SELECT 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(down.Accepted(), before) << "no attempt after the back-off";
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

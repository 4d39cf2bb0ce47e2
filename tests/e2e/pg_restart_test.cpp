// The server under write load while its PostgreSQL restarts or goes away for a while: calls fail
// only during the outage and never hang, the service recovers by itself, and every acknowledged
// write is stored exactly once. The test's PostgreSQL is a cluster of its own, since the test
// stack's one is shared by the tests that run beside this one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/platform/pg/pg.h"
#include "tests/support/e2e.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

extern char** environ;

namespace hollowmark {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace pg = platform::pg;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No call may take longer than this, outage or not.
constexpr auto kCallBound = 5s;
// Once PostgreSQL is back, the service answers within this.
constexpr auto kRecoveryBound = 2s;
// How long PostgreSQL stays stopped: long enough for many calls to meet the outage.
constexpr auto kOutage = 2500ms;
constexpr int kWriters = 6;
// Small, so that a connection the pool loses track of shows as calls that wait for one.
constexpr int kPoolSize = 4;

// Runs `argv` to its end with its output appended to `log`; its exit status.
int Run(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Programs of the postgres user are run through runuser when the test runs as root.
int AsPostgres(std::vector<std::string> argv, const std::string& log) {
  if (geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return Run(argv, log);
}

// Stops the cluster in `dir` and removes the directory once this process ends, however it ends
// (a failed assertion, an exception, a crash, the test runner's kill): a child process waits for
// the end of a pipe only this process holds. Destruction cleans up and waits for it.
class Reaper {
 public:
  explicit Reaper(const std::string& dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(fds[1]);
      setsid();  // outlives a signal sent to the test's process group
      char byte;
      ssize_t n;
      do {
        n = read(fds[0], &byte, 1);
      } while (n != 0 && (n > 0 || errno == EINTR));
      std::string data = dir + "/data", log = dir + "/commands.log";
      AsPostgres({HM_PG_BIN "/pg_ctl", "-D", data, "-m", "immediate", "-w", "-t", "10", "stop"}, log);
      std::ifstream in(data + "/postmaster.pid");
      if (pid_t pid = 0; in >> pid && pid > 0) kill(pid, SIGKILL);
      std::error_code ec;
      fs::remove_all(dir, ec);
      _exit(0);
    }
    close(fds[0]);
    hold_ = fds[1];
  }
  ~Reaper() {
    close(hold_);
    waitpid(pid_, nullptr, 0);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

std::string MakeScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "hm_pgrestart_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A throw-away PostgreSQL cluster in a scratch directory, with the migrated database
// "hollowmark", gone when destroyed or when the test process ends. Used by one thread.
class Cluster {
 public:
  Cluster() : dir_(MakeScratchDir()), reaper_(dir_), data_(dir_ + "/data"), log_(dir_ + "/commands.log") {
    fs::create_directories(dir_ + "/run");
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("no postgres user");
      for (const auto& p : {fs::path(dir_), fs::path(dir_ + "/run")}) {
        if (chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
      }
    }
    port_ = testing::FreePort();
    if (AsPostgres({HM_PG_BIN "/initdb", "-D", data_, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                    "--locale=C.UTF-8", "--no-sync"}, log_) != 0) {
      throw std::runtime_error("initdb failed: " + Log());
    }
    Start();
    if (Run({"psql", "-X", "-q", Url("postgres"), "-c", "create database hollowmark"}, log_) != 0 ||
        Run({HM_SOURCE_DIR "/scripts/migrate", Url("hollowmark"), HM_SOURCE_DIR "/migrations"}, log_) != 0) {
      throw std::runtime_error("the database was not made: " + Log());
    }
  }

  void Start() {
    Must({HM_PG_BIN "/pg_ctl", "-D", data_, "-l", dir_ + "/postgres.log", "-w", "-t", "30", "start", "-o",
          "-p " + std::to_string(port_) + " -k " + dir_ + "/run -c listen_addresses=127.0.0.1 -c fsync=off "
          "-c full_page_writes=off"});
  }
  void Stop() { Must({HM_PG_BIN "/pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "30", "stop"}); }
  void Restart() { Must({HM_PG_BIN "/pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "30", "restart"}); }

  // A key/value connection string of `db` on this cluster.
  std::string Url(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + db;
  }
  std::string Log() const {
    std::string text;
    for (const auto& f : {log_, dir_ + "/postgres.log"}) {
      std::ifstream in(f);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

 private:
  void Must(const std::vector<std::string>& argv) {
    if (AsPostgres(argv, log_) != 0) throw std::runtime_error(argv[0] + " " + argv.back() + " failed: " + Log());
  }

  std::string dir_;
  Reaper reaper_;
  std::string data_, log_;
  int port_ = 0;
};

// One call of a writer: when it ran, what came back, and the scenario it asked for.
struct Call {
  Clock::time_point begin, end;
  long status = 0;
  std::string error;  // the answer's `error`, or what stood in for an answer
  std::string name;
  int64_t id = 0;
  bool Acked() const { return status == 200 && error.empty() && id > 0; }
};

// Creates scenario `name` as `auth`.
Call Create(testing::HttpClient& http, const std::string& auth, const std::string& name) {
  Call c{.begin = Clock::now(), .name = name};
  auto r = http.Do("POST", "/api/scenario", json::serialize(json::object{{"name", name}}), {auth});
  c.end = Clock::now();
  c.status = r.status;
  try {
    json::value v = json::parse(r.body);
    const auto& o = v.as_object();
    if (const auto* e = o.if_contains("error")) c.error = e->is_string() ? std::string(e->as_string()) : "<?>";
    if (const auto* id = o.if_contains("id"); id != nullptr && id->is_int64()) c.id = id->as_int64();
  } catch (const std::exception&) {
    c.error = "<not JSON: " + r.body.substr(0, 200) + ">";
  }
  return c;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class PgRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testing::ServerEnv(cluster_.Url("hollowmark") + " pool_max_conns=" + std::to_string(kPoolSize));
    server_ = std::make_unique<testing::ServerProcess>(testing::ServerProcess::Options{.env = env});
    ASSERT_TRUE(server_->WaitForLog("Serving docs on")) << server_->Log();
  }

  // A fresh pool each time: one kept across a restart would hold dead connections.
  std::unique_ptr<pg::Pool> Pool() {
    auto p = pg::Pool::Create(cluster_.Url("hollowmark"));
    if (!p) throw std::runtime_error(p.error().Message());
    return std::move(*p);
  }

  Cluster cluster_;
  std::unique_ptr<testing::ServerProcess> server_;
};

// An outage as the test caused it: from the command that took PostgreSQL down to its return
// with PostgreSQL accepting connections again.
struct Outage {
  const char* what;
  Clock::time_point down, up;
};

TEST_F(PgRestartTest, WritesSurviveRestartAndOutage) {
  std::vector<testing::Caller> authors;
  {
    auto pool = Pool();
    for (int i = 0; i < kWriters; ++i) authors.push_back(testing::NewCaller(*pool, {"user", "author"}));
  }

  std::atomic<bool> stop{false};
  std::vector<std::vector<Call>> calls(kWriters);
  std::vector<std::thread> writers;
  // The writers end on every way out of the load, a failed pg_ctl included.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{stop, writers};
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      testing::HttpClient http;
      for (int i = 0; !stop.load(); ++i) {
        calls[t].push_back(Create(http, authors[t].auth, "w" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  std::vector<Outage> outages;
  std::this_thread::sleep_for(1s);
  {
    Outage o{"restart", Clock::now(), {}};
    cluster_.Restart();
    o.up = Clock::now();
    outages.push_back(o);
  }
  std::this_thread::sleep_for(kRecoveryBound + 1s);
  {
    // Stopped for a couple of seconds under load: enough to show the calls failing fast, which a
    // longer outage would only repeat.
    Outage o{"stop", Clock::now(), {}};
    cluster_.Stop();
    std::this_thread::sleep_for(kOutage);
    cluster_.Start();
    o.up = Clock::now();
    outages.push_back(o);
  }
  std::this_thread::sleep_for(kRecoveryBound + 1s);
  stop = true;
  for (auto& w : writers) w.join();

  std::vector<Call> all;
  for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end(), [](const Call& a, const Call& b) { return a.begin < b.begin; });
  ASSERT_FALSE(all.empty());

  // No call hangs, whatever PostgreSQL is doing.
  for (const auto& c : all) {
    EXPECT_LT(c.end - c.begin, kCallBound) << c.name << " took " << Ms(c.end - c.begin) << " ms";
  }
  // A failure is told as one: a status or an error, never an empty answer that looks like success.
  for (const auto& c : all) {
    if (!c.Acked()) {
      EXPECT_TRUE(c.status != 200 || !c.error.empty()) << c.name << " " << c.status;
    }
  }

  for (const auto& o : outages) {
    SCOPED_TRACE(o.what);
    int failed = 0;
    std::string sample;
    for (const auto& c : all) {
      if (c.end < o.down || c.begin > o.up || c.Acked()) continue;
      if (++failed == 1) sample = std::to_string(c.status) + " " + c.error;
    }
    std::cout << o.what << ": " << Ms(o.up - o.down) << " ms down, " << failed
              << " calls failed, e.g. " << sample << "\n";
    const Call* first = nullptr;
    for (const auto& c : all) {
      if (c.begin >= o.up && c.Acked()) {
        first = &c;
        break;
      }
    }
    ASSERT_NE(first, nullptr) << "no write acknowledged after PostgreSQL came back";
    std::cout << o.what << ": first acknowledged write " << Ms(first->end - o.up) << " ms after it came back\n";
    EXPECT_LT(first->end - o.up, kRecoveryBound);
    // Once recovered, it stays recovered: no connection left over from before fails later.
    for (const auto& c : all) {
      if (c.begin >= o.up + kRecoveryBound && c.begin < o.up + kRecoveryBound + 500ms) {
        EXPECT_TRUE(c.Acked()) << c.name << ": " << c.status << " " << c.error;
      }
    }
  }
  // While PostgreSQL was stopped, nothing was acknowledged and every writer met the outage.
  const Outage& stopped = outages[1];
  int failed_while_stopped = 0;
  for (const auto& c : all) {
    if (c.begin > stopped.down + 500ms && c.end < stopped.up - 500ms) {
      EXPECT_FALSE(c.Acked()) << c.name << " acknowledged while PostgreSQL was stopped";
      ++failed_while_stopped;
    }
  }
  EXPECT_GT(failed_while_stopped, kWriters);

  // Every acknowledged write is there exactly once, under the id it was acknowledged with; none
  // was stored twice.
  auto pool = Pool();
  platform::Context ctx;
  auto rows = pool->Query(ctx, "select name, count(*), min(id) from scenarios group by name");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::map<std::string, std::pair<int64_t, int64_t>> stored;
  for (int i = 0; i < rows->Count(); ++i) {
    stored[std::string(rows->GetText(i, 0))] = {rows->GetInt(i, 1), rows->GetInt(i, 2)};
    EXPECT_EQ(rows->GetInt(i, 1), 1) << rows->GetText(i, 0) << " stored more than once";
  }
  int acked = 0;
  for (const auto& c : all) {
    if (!c.Acked()) continue;
    ++acked;
    auto it = stored.find(c.name);
    ASSERT_NE(it, stored.end()) << c.name << " was acknowledged but is not stored";
    EXPECT_EQ(it->second.second, c.id) << c.name;
  }
  std::cout << all.size() << " calls, " << acked << " acknowledged, " << stored.size() << " stored\n";

  // Nothing is stuck: more callers at once than the pool has connections all get through, and
  // afterwards the server holds no session busy or in a transaction, nor more than its pool.
  std::vector<std::thread> burst;
  std::vector<std::vector<Call>> burst_calls(2 * kPoolSize);
  for (int t = 0; t < 2 * kPoolSize; ++t) {
    burst.emplace_back([&, t] {
      testing::HttpClient http;
      for (int i = 0; i < 3; ++i) {
        burst_calls[t].push_back(Create(http, authors[t % kWriters].auth, "b" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& b : burst) b.join();
  for (const auto& calls_of : burst_calls) {
    for (const auto& c : calls_of) {
      EXPECT_TRUE(c.Acked()) << c.name << ": " << c.status << " " << c.error;
      EXPECT_LT(c.end - c.begin, kCallBound) << c.name;
    }
  }
  auto sessions = pool->Query(ctx,
                              "select count(*) filter (where state <> 'idle'), count(*) from pg_stat_activity "
                              "where datname = 'hollowmark' and backend_type = 'client backend' "
                              "and pid <> pg_backend_pid()");
  ASSERT_TRUE(sessions) << sessions.error().Message();
  EXPECT_EQ(sessions->GetInt(0, 0), 0) << "sessions busy or in a transaction after every call returned";
  EXPECT_LE(sessions->GetInt(0, 1), kPoolSize);
}

}  // namespace
}  // namespace hollowmark

// A REST load client for the team calls, one keep-alive connection per thread.
//
//   games_load moves BASE FIRST_TEAM TEAMS PASSWORD PLACES SECONDS
//     TEAMS threads, each making the moves of its own team one after another
//     (team keys FIRST_TEAM...), codes P0, P1, ... P<PLACES-1>, then again;
//     prints the rate of moves.
//   games_load story BASE TEAM PASSWORD CONNECTIONS SECONDS
//     CONNECTIONS threads reading the story of one team; prints p50 and p99.
//   games_load board BASE GAME JWT_SECRET CONNECTIONS SECONDS
//     CONNECTIONS threads reading the game's board as an organiser; prints
//     p50 and p99 of a read.
//   games_load stories BASE FIRST_TEAM TEAMS PASSWORD CONNECTIONS SECONDS
//     CONNECTIONS threads each reading the stories of TEAMS teams (keys
//     FIRST_TEAM...) one after another; prints p50 and p99 of such a sweep.
//
// A call counts only when it answers HTTP 200 with an empty `error`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "tests/support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string base_;  // the server's REST address, from the command line

bool Ok(const hollowmark::testing::HttpResponse& r) {
  return r.status == 200 && r.body.compare(0, 11, R"({"error":"")") == 0;
}

int Moves(const std::string& base, long firstTeam, int teams, const std::string& password, int places, int seconds) {
  std::atomic<long> moves{0}, failures{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < teams; ++t) {
    threads.emplace_back([&, t] {
      hollowmark::testing::HttpClient http(base);
      const std::string path = "/api/teams/" + std::to_string(firstTeam + t) + "/actions";
      long n = 0, bad = 0;
      for (long k = 0; Clock::now() < until; ++k) {
        std::string body = R"({"password":")" + password + R"(","code":"P)" + std::to_string(k % places) + R"("})";
        if (Ok(http.Do("POST", path, body))) ++n; else ++bad;
      }
      moves += n;
      failures += bad;
    });
  }
  for (auto& t : threads) t.join();
  std::printf("moves %.0f/s failures %ld\n", static_cast<double>(moves) / seconds, failures.load());
  return failures == 0 ? 0 : 1;
}

// CONNECTIONS threads, each running `one` (which says whether it succeeded)
// until the time is up; prints p50 and p99 of its duration after `what`.
template <typename One>
int Latencies(const char* what, int connections, int seconds, One one) {
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<long> failures{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      hollowmark::testing::HttpClient http(base_);
      while (Clock::now() < until) {
        auto start = Clock::now();
        bool ok = one(http);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return 1;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  std::printf("%s p50 %.2f ms p99 %.2f ms (%.1f/s) failures %ld\n", what, at(0.50), at(0.99),
              static_cast<double>(all.size()) / seconds, failures.load());
  return failures == 0 ? 0 : 1;
}

int Story(long team, const std::string& password, int connections, int seconds) {
  const std::string path = "/api/teams/" + std::to_string(team) + "/story?password=" + password;
  return Latencies("story", connections, seconds, [&](auto& http) { return Ok(http.Do("GET", path)); });
}

int Board(long game, const std::string& secret, int connections, int seconds) {
  auto jwt = hollowmark::processor_jwt::NewProcessor(secret);
  if (!jwt) return 2;
  const std::vector<std::string> roles = {"organizer"};
  auto token = (*jwt)->GenerateAccessToken(1, "bench@example.org", roles);
  if (!token) return 2;
  const std::string path = "/api/games/" + std::to_string(game) + "/board";
  const std::string auth = "Authorization: Bearer " + *token;
  return Latencies("board", connections, seconds, [&](auto& http) { return Ok(http.Do("GET", path, "", {auth})); });
}

int Stories(long firstTeam, int teams, const std::string& password, int connections, int seconds) {
  return Latencies("stories", connections, seconds, [&](auto& http) {
    bool ok = true;
    for (long t = firstTeam; t < firstTeam + teams; ++t) {
      ok = Ok(http.Do("GET", "/api/teams/" + std::to_string(t) + "/story?password=" + password)) && ok;
    }
    return ok;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "moves" && argc == 8) {
    return Moves(argv[2], std::atol(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]), std::atoi(argv[7]));
  }
  if (argc > 2) base_ = argv[2];
  if (mode == "story" && argc == 7) return Story(std::atol(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  if (mode == "board" && argc == 7) return Board(std::atol(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  if (mode == "stories" && argc == 8) {
    return Stories(std::atol(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]), std::atoi(argv[7]));
  }
  std::fprintf(stderr,
               "usage: games_load moves BASE FIRST_TEAM TEAMS PASSWORD PLACES SECONDS\n"
               "       games_load story BASE TEAM PASSWORD CONNECTIONS SECONDS\n"
               "       games_load board BASE GAME JWT_SECRET CONNECTIONS SECONDS\n"
               "       games_load stories BASE FIRST_TEAM TEAMS PASSWORD CONNECTIONS SECONDS\n");
  return 2;
}

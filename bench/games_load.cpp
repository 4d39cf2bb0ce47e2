// A REST load client for the team calls, one keep-alive connection per thread.
//
//   games_load moves BASE FIRST_TEAM TEAMS PASSWORD PLACES SECONDS
//     TEAMS threads, each making the moves of its own team one after another
//     (team keys FIRST_TEAM...), codes P0, P1, ... P<PLACES-1>, then again;
//     prints the rate of moves.
//   games_load story BASE TEAM PASSWORD CONNECTIONS SECONDS
//     CONNECTIONS threads reading the story of one team; prints p50 and p99.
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

#include "tests/support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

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

int Story(const std::string& base, long team, const std::string& password, int connections, int seconds) {
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<long> failures{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      hollowmark::testing::HttpClient http(base);
      const std::string path = "/api/teams/" + std::to_string(team) + "/story?password=" + password;
      while (Clock::now() < until) {
        auto start = Clock::now();
        bool ok = Ok(http.Do("GET", path));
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
  std::printf("story p50 %.2f ms p99 %.2f ms (%.0f/s) failures %ld\n", at(0.50), at(0.99),
              static_cast<double>(all.size()) / seconds, failures.load());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "moves" && argc == 8) {
    return Moves(argv[2], std::atol(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]), std::atoi(argv[7]));
  }
  if (mode == "story" && argc == 7) {
    return Story(argv[2], std::atol(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  }
  std::fprintf(stderr,
               "usage: games_load moves BASE FIRST_TEAM TEAMS PASSWORD PLACES SECONDS\n"
               "       games_load story BASE TEAM PASSWORD CONNECTIONS SECONDS\n");
  return 2;
}

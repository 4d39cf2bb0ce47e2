// The documentation page in a real browser: headless Chromium loads /docs/
// from the real server and the rendered page lists the API's operations.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace hollowmark {
namespace {

// Looks for a browser in the PATH directories, starts the server on a test database of its own,
// and has the browser print the page's DOM once its scripts have run. The test then searches that
// text for the title, paths and summaries. The server must be logging and listening before the
// browser starts, since the page is fetched once. Without a browser the test is skipped before any
// of this is set up.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path == nullptr ? "" : path;
  size_t start = 0;
  // With <=, the empty entry after a trailing colon is tried too: for "/a:" start becomes 3, equal
  // to the size, and the last entry is "", read as the current directory. An unset PATH also gives
  // that one entry.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Runs `command` and returns what it wrote to standard output.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(RestDocsBrowser, RenderedPageShowsTheOperations) {
  std::string chromium = FindOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not on PATH";
  testing::TestDatabase db = testing::TestDatabase::Create();
  testing::ServerProcess server({.env = testing::ServerEnv(db.Url())});
  ASSERT_TRUE(server.WaitForLog("Serving docs on http://0.0.0.0:8090/docs")) << server.Log();
  ASSERT_TRUE(testing::WaitForPort(8090));

  // mkdtemp overwrites the six X's in place, so afterwards this string holds the real directory
  // name.
  std::string profile = (std::filesystem::temp_directory_path() / "hm_chromium_XXXXXX").string();
  ASSERT_NE(::mkdtemp(profile.data()), nullptr);
  // Chromium won't start as root with its sandbox on. The virtual time budget gives the page's
  // scripts time to render before the dump.
  std::string command = "timeout 120 " + chromium + (::geteuid() == 0 ? " --no-sandbox" : "") +
                        " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                        " --disable-component-update --disable-sync --user-data-dir=" + profile +
                        " --virtual-time-budget=20000 --dump-dom http://127.0.0.1:8090/docs/ 2>/dev/null";
  // The exit status is not looked at: a browser that fails or times out leaves text without the
  // title, which the first check reports.
  std::string dom = Capture(command);
  std::filesystem::remove_all(profile);

  EXPECT_NE(dom.find("<title>API</title>"), std::string::npos) << dom.substr(0, 2000);
  // Swagger UI renders each operation with its path and summary.
  EXPECT_NE(dom.find("/api/test/ping"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("Проверить доступность"), std::string::npos);
  EXPECT_NE(dom.find("/api/teams/{id}/last-actions"), std::string::npos);
  for (const char* shown : {"/api/games/{id}/rules", "Получить правила игры", "Обновить правила игры",
                            "/api/teams/{id}/lockout/clear", "Снять блокировку команды"}) {
    EXPECT_NE(dom.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace hollowmark

/*
 * Checks Parse on text held in memory and Load on a real file in the temporary directory. The
 * parsing tests touch nothing outside themselves, while the loading test changes the process
 * environment and reads it back with getenv.
 */
#include "internal/platform/dotenv/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace hollowmark::platform::dotenv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesCommonForms) {
  // The compiler resolves one level of escapes first: SINGLE and DOUBLE both hand the parser a
  // backslash followed by n, which the first must keep as two characters and the second turn into
  // a newline, while MULTI holds a real line break.
  const char* text =
      "# settings\n"
      "\n"
      "DATABASE_URL=postgres://u:p@h:5432/db?sslmode=disable\n"
      "export JWT_SECRET=abc\n"
      "  SPACED = value with spaces   \n"
      "BARE=a#b # trailing comment\n"
      "SINGLE='lit $HOME \\n'\n"
      "DOUBLE=\"line1\\nline2 \\\"q\\\"\" # comment\n"
      "MULTI=\"first\nsecond\"\n"
      "EMPTY=\n"
      "WINDOWS=crlf\r\n";
  auto r = Parse(text);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (Pairs{{"DATABASE_URL", "postgres://u:p@h:5432/db?sslmode=disable"},
                       {"JWT_SECRET", "abc"},
                       {"SPACED", "value with spaces"},
                       {"BARE", "a#b"},
                       {"SINGLE", "lit $HOME \\n"},
                       {"DOUBLE", "line1\nline2 \"q\""},
                       {"MULTI", "first\nsecond"},
                       {"EMPTY", ""},
                       {"WINDOWS", "crlf"}}));
}

TEST(Dotenv, RejectsBrokenLines) {
  for (const char* text : {"NOEQUALS\n", "=value\n", "Q=\"unterminated\n", "Q='a' trailing\n"}) {
    EXPECT_FALSE(Parse(text)) << text;
  }
}

TEST(Dotenv, EnvironmentKeepsItsValue) {
  auto dir = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / ".env").string();
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before Load opens it.
  std::ofstream(path) << "HM_DOTENV_SET=from-file\nHM_DOTENV_NEW=from-file\n";
  setenv("HM_DOTENV_SET", "from-env", 1);
  unsetenv("HM_DOTENV_NEW");
  ASSERT_TRUE(Load(path));
  EXPECT_STREQ(getenv("HM_DOTENV_SET"), "from-env");
  EXPECT_STREQ(getenv("HM_DOTENV_NEW"), "from-file");
  EXPECT_FALSE(Load((dir / "missing.env").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hollowmark::platform::dotenv

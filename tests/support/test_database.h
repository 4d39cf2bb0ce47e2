#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/pg/pg.h"

namespace hollowmark::testing {

// A fresh database copied from the migrated template of the test stack
// (HM_TEST_PG, HM_TEST_TEMPLATE, written by `./dev stack up`); dropped when
// destroyed. Throws when the test stack is not there.
class TestDatabase {
 public:
  static TestDatabase Create();
  TestDatabase(TestDatabase&& other) noexcept;
  TestDatabase& operator=(TestDatabase&&) = delete;
  ~TestDatabase();

  // A libpq connection string (key/value form) of the new database.
  const std::string& Url() const { return url_; }
  const std::string& Name() const { return name_; }

 private:
  TestDatabase(std::string admin, std::string name, std::string url)
      : admin_(std::move(admin)), name_(std::move(name)), url_(std::move(url)) {}
  std::string admin_, name_, url_;
};

// Inserts a user named `name` (e-mail name@example.org) holding `roles_json`,
// a JSON array of role names; returns its key. Throws on failure.
int64_t InsertUser(platform::pg::Pool& pool, const std::string& name,
                   const std::string& roles_json = R"(["user"])");

}  // namespace hollowmark::testing

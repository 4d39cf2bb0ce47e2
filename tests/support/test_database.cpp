/*
 * Gives a test its own PostgreSQL database. Create copies the template under a new name through
 * AdminExec and keeps the connection string that WithDatabase derives; the destructor drops the
 * copy the same way. An empty name marks an object with nothing to drop. InsertUser adds a row
 * through a pool the caller opened.
 */
#include "tests/support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace hollowmark::testing {
namespace {

void AdminExec(const std::string& admin, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(admin.c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test stack PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), PQclear);
  // A statement that returns rows reports PGRES_TUPLES_OK and would throw here, so this suits
  // commands such as create and drop.
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(res.get()));
  }
}

// The admin connection string with another database name.
std::string WithDatabase(const std::string& admin, const std::string& name) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(admin.c_str(), &err);
  if (opts == nullptr) {
    std::string message = err ? err : "?";
    PQfreemem(err);
    throw std::runtime_error("HM_TEST_PG: " + message);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    std::string key = o->keyword;
    // The admin's dbname is left out so that the one appended at the end stands alone.
    if (key == "dbname" || o->val == nullptr) continue;
    out += fmt::format("{}={} ", key, o->val);
  }
  PQconninfoFree(opts);
  return out + "dbname=" + name;
}

}  // namespace

TestDatabase TestDatabase::Create() {
  const char* admin = std::getenv("HM_TEST_PG");
  const char* tmpl = std::getenv("HM_TEST_TEMPLATE");
  if (admin == nullptr || tmpl == nullptr) {
    throw std::runtime_error("HM_TEST_PG is not set: run the tests with ./dev test (or ./dev stack up)");
  }
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter the databases within
  // one: t_4711_0, then t_4711_1.
  std::string name = fmt::format("t_{}_{}", getpid(), counter++);
  AdminExec(admin, fmt::format("create database {} template {} strategy file_copy", name, tmpl));
  return TestDatabase(admin, name, WithDatabase(admin, name));
}

TestDatabase::TestDatabase(TestDatabase&& other) noexcept
    : admin_(std::move(other.admin_)), name_(std::move(other.name_)), url_(std::move(other.url_)) {
  // A moved-from string has unspecified contents; without the clear, both destructors could try to
  // drop the same database.
  other.name_.clear();
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  try {
    // With force, PostgreSQL ends the sessions still open on the database, which would otherwise
    // make the drop fail.
    AdminExec(admin_, fmt::format("drop database if exists {} with (force)", name_));
  } catch (const std::exception&) {
    // A left-over database dies with the test stack.
  }
}

int64_t InsertUser(platform::pg::Pool& pool, const std::string& name, const std::string& roles_json) {
  namespace pg = platform::pg;
  platform::Context ctx;
  auto r = pool.Query(ctx,
                      "insert into users (username, email, password_hash, roles) "
                      "values ($1, $2, 'x', $3::jsonb) returning id",
                      {pg::Text(name), pg::Text(name + "@example.org"), pg::Text(roles_json)});
  if (!r) throw std::runtime_error("insert user: " + r.error().Message());
  return r->GetInt(0, 0);
}

}  // namespace hollowmark::testing

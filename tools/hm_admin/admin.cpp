/*
 * Gives an account a role, takes one away or lists the accounts, as one command line asks. Run
 * checks the shape of the arguments, then the role name, then the database URL, so a mistyped
 * command ends before a pool is created. Results go to `out`, complaints to `err`, and the return
 * value is the exit status.
 */
#include "tools/hm_admin/admin.h"

#include <algorithm>
#include <chrono>

#include "internal/modules/roles/roles.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/time/time.h"
#include "internal/repos/users_repo/users_repo.h"

namespace hollowmark::admin {
namespace {

constexpr std::string_view kUsageText =
    "usage: hm_admin grant EMAIL ROLE    give the account with this address a role\n"
    "       hm_admin revoke EMAIL ROLE   take a role away\n"
    "       hm_admin list                every account, newest first\n"
    "roles: admin, author, organizer, user. Reads DATABASE_URL from the environment or ./.env.\n"
    "exit status: 0 done, 1 failed, 2 bad usage\n";

std::string knownRoles() {
  std::string out;
  for (auto r : roles::AllRoles) out += (out.empty() ? "" : ", ") + std::string(r);
  return out;
}

// An account without roles shows "-", so its column in the tab-separated list is not empty.
std::string joined(const std::vector<std::string>& roles) {
  std::string out;
  for (const auto& r : roles) out += (out.empty() ? "" : ",") + r;
  return out.empty() ? "-" : out;
}

// The day is taken in UTC. Rounding down, not toward zero, also puts times before 1970 on the
// right day.
std::string date(platform::Time t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

int Run(std::span<const std::string> args, std::string_view databaseUrl, std::ostream& out, std::ostream& err) {
  // The count must match exactly: "grant" with an address but no role has two arguments and gets
  // the usage text.
  const bool change = args.size() == 3 && (args[0] == "grant" || args[0] == "revoke");
  const bool list = args.size() == 1 && args[0] == "list";
  if (!change && !list) {
    err << kUsageText;
    return kUsage;
  }
  // Testing `change` first guards args[2], which "list" does not have. The role must match a known
  // name exactly, for revoke as well as grant.
  if (change && std::find(roles::AllRoles.begin(), roles::AllRoles.end(), args[2]) == roles::AllRoles.end()) {
    err << "hm_admin: unknown role \"" << args[2] << "\" (known: " << knownRoles() << ")\n";
    return kUsage;
  }
  if (databaseUrl.empty()) {
    err << "hm_admin: DATABASE_URL is not set (neither in the environment nor in ./.env)\n";
    return kFailed;
  }
  auto pool = platform::pg::Pool::Create(databaseUrl);
  if (!pool) {
    err << "hm_admin: bad DATABASE_URL: " << pool.error().Message() << "\n";
    return kFailed;
  }
  auto repo = users_repo::NewUserRepo(**pool);
  // One deadline of 30 seconds covers the whole run: the change gets only what the lookup before
  // it has left.
  platform::Context ctx = platform::Context().WithDeadline(platform::Context::Clock::now() + std::chrono::seconds(30));

  if (list) {
    auto users = repo.GetUsers(ctx);
    if (!users) {
      err << "hm_admin: " << users.error().Message() << "\n";
      return kFailed;
    }
    for (const auto& u : *users) {
      out << u.ID << "\t" << u.Email << "\t" << u.Username << "\t" << joined(u.Roles) << "\t" << date(u.CreatedAt)
          << "\n";
    }
    return kOK;
  }

  // The lookup and the messages below use the normalized address, which may differ from what was
  // typed.
  const std::string email = string_tools::NormalizeEmail(args[1]);
  const std::string& role = args[2];
  auto user = repo.GetUserByEmail(ctx, email);
  // A missing account gets its own message; other lookup errors fall through to the next check.
  if (!user && user.error().Is(repos::ErrUserNotFound)) {
    err << "hm_admin: no account with the address " << email << "\n";
    return kFailed;
  }
  if (!user) {
    err << "hm_admin: " << user.error().Message() << "\n";
    return kFailed;
  }
  // The change goes by the key just looked up, not by the address.
  auto changed = args[0] == "grant" ? repo.AddUserRole(ctx, user->ID, role) : repo.DeleteUserRole(ctx, user->ID, role);
  if (!changed) {
    err << "hm_admin: " << changed.error().Message() << "\n";
    return kFailed;
  }
  out << (args[0] == "grant" ? "granted " : "revoked ") << role << (args[0] == "grant" ? " to " : " from ") << email
      << " (id " << user->ID << ")\n";
  return kOK;
}

}  // namespace hollowmark::admin

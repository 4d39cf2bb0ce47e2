#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

// hm_admin: grants and withdraws roles and lists accounts, straight on the
// database of DATABASE_URL, for the first administrator and for repairs.
namespace hollowmark::admin {

// Exit codes.
inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;  // no database, no such account, a failing statement
inline constexpr int kUsage = 2;   // unknown command, wrong arguments, unknown role

// Runs one command (`args` without the program name) against the database at
// `databaseUrl`; what it did goes to `out`, errors to `err`.
int Run(std::span<const std::string> args, std::string_view databaseUrl, std::ostream& out, std::ostream& err);

}  // namespace hollowmark::admin

// hm_admin grant EMAIL ROLE | revoke EMAIL ROLE | list — see admin.h.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/platform/dotenv/dotenv.h"
#include "tools/hm_admin/admin.h"

int main(int argc, char** argv) {
  // Like the server: a missing .env is fine, the environment wins over it.
  (void)hollowmark::platform::dotenv::Load(".env");
  const char* url = std::getenv("DATABASE_URL");
  std::vector<std::string> args(argv + 1, argv + argc);
  return hollowmark::admin::Run(args, url == nullptr ? "" : url, std::cout, std::cerr);
}

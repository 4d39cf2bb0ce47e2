#include "internal/services/ui_service/ui_service.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "internal/modules/roles/roles.h"

namespace hollowmark::ui_service {
namespace {

struct RolePages {
  std::string_view role;
  std::vector<std::string_view> pages;
};

// The pages of each role.
const std::array<RolePages, 4> permissions = {{
    {roles::kAdmin, {"users_page"}},
    {roles::kAuthor, {"scenarios_page", "scenario_editor_page"}},
    {roles::kOrganizer, {"scenarios_page", "games_page", "game_panel_page"}},
    {roles::kUser, {"games_page", "catalog_page"}},
}};

// Page names keyed for uniqueness; the list is kept in first-seen order so
// that answers are stable, although callers may not rely on the order.
class PageSet {
 public:
  void Add(std::string_view page) {
    if (seen_.insert(page).second) order_.emplace_back(page);
  }
  std::vector<std::string> Take() && { return std::move(order_); }

 private:
  std::set<std::string_view> seen_;
  std::vector<std::string> order_;
};

PageSet getPermissionsMap(std::span<const std::string> given) {
  PageSet set;
  bool admin = std::find(given.begin(), given.end(), roles::kAdmin) != given.end();
  if (admin) {
    for (const RolePages& entry : permissions) {
      for (std::string_view page : entry.pages) set.Add(page);
    }
    return set;
  }
  for (const std::string& role : given) {
    for (const RolePages& entry : permissions) {
      if (entry.role != role) continue;
      for (std::string_view page : entry.pages) set.Add(page);
    }
  }
  return set;
}

}  // namespace

std::vector<std::string> UiService::GetPermissions(platform::Context& /*ctx*/,
                                                   std::span<const std::string> given) const {
  return getPermissionsMap(given).Take();
}

UiService NewUiService() { return UiService(); }

}  // namespace hollowmark::ui_service

/*
 * Checks GetPermissions through a table of role lists and the pages each must yield, covering
 * single roles, overlaps, repeats, unknown names, wrong case and no roles at all.
 */
#include "internal/services/ui_service/ui_service.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hollowmark::ui_service {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(UiServiceTest, PagesPerRoleSet) {
  using V = std::vector<std::string>;
  // The four roles list eight pages between them, but two roles share "scenarios_page" and two
  // share "games_page", so the union holds six.
  const V all = {"users_page",  "scenarios_page",  "scenario_editor_page",
                 "games_page", "game_panel_page", "catalog_page"};
  struct Case {
    V roles;
    V pages;
  };
  const Case cases[] = {
      {{"admin"}, all},
      {{"user", "admin"}, all},
      {{"admin", "bogus", "author"}, all},
      {{"author", "organizer"}, {"scenarios_page", "scenario_editor_page", "games_page", "game_panel_page"}},
      {{"organizer", "user"}, {"scenarios_page", "games_page", "game_panel_page", "catalog_page"}},
      {{"user", "user"}, {"games_page", "catalog_page"}},
      {{"user"}, {"games_page", "catalog_page"}},
      {{"author"}, {"scenarios_page", "scenario_editor_page"}},
      {{}, {}},
      {{"Admin", "USER", ""}, {}},
  };
  UiService ui = NewUiService();
  platform::Context ctx;
  for (const Case& c : cases) {
    // Order is ignored but counts are not: a page returned twice would fail here.
    EXPECT_THAT(ui.GetPermissions(ctx, c.roles), UnorderedElementsAreArray(c.pages))
        << ::testing::PrintToString(c.roles);
  }
}

}  // namespace
}  // namespace hollowmark::ui_service

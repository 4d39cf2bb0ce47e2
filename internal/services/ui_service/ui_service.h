#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"

namespace hollowmark::ui_service {

// Tells the web client which of its pages a user may see. Holds nothing;
// safe to share between threads.
class UiService {
 public:
  // The page names allowed to holders of `roles`, each once. "admin" anywhere
  // in the list unlocks every page; unknown roles add nothing. The order of
  // the names carries no meaning.
  std::vector<std::string> GetPermissions(platform::Context& ctx,
                                          std::span<const std::string> roles) const;
};

UiService NewUiService();

}  // namespace hollowmark::ui_service

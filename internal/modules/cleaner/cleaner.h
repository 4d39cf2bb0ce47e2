#pragma once

#include <string>
#include <string_view>

#include "internal/modules/storytelling/story.h"

// Makes place codes comparable however a player types them, and removes code
// markers from texts before players see them.
namespace hollowmark::cleaner {

class ICleaner {
 public:
  virtual ~ICleaner() = default;
  // The code normalised for comparison: one enclosing "(" "[" ... ")" "]"
  // removed from the raw code, lower-cased, trimmed, hyphens dropped and
  // Latin look-alike letters turned into Cyrillic ones.
  virtual std::string ClearCode(std::string_view code) const = 0;
  // The text without code markers such as "([А-12])", trimmed.
  virtual std::string ClearText(std::string_view text) const = 0;
};

// The cleaner. It has no state: one instance serves the whole process and is
// handed to the game service as an ICleaner and to the story engine as a
// storytelling::ICleaner. Safe to use from any number of threads.
class service final : public ICleaner, public storytelling::ICleaner {
 public:
  std::string ClearCode(std::string_view code) const override;
  std::string ClearText(std::string_view text) const override;
};

service NewCleaner();

}  // namespace hollowmark::cleaner

#pragma once

#include <memory>

#include "internal/modules/storytelling/story.h"

namespace hollowmark::storytelling {

// Creates the story engine. The engine keeps nothing between calls and is safe
// to share between threads; `cleaner` is borrowed and must outlive it.
std::unique_ptr<IStory> NewStory(const ICleaner& cleaner);

}  // namespace hollowmark::storytelling

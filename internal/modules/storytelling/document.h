#pragma once

#include <string>
#include <string_view>

#include "internal/modules/storytelling/story.h"
#include "internal/platform/error/error.h"

// The story document: the JSON text of one Story as the scenarios table keeps
// it. Pure functions, safe from any thread.
namespace hollowmark::storytelling {

// The document of a story without places, as a new scenario starts with it.
inline constexpr std::string_view kEmptyStoryDocument = R"({"places":[]})";

// Reads a document. The text must be JSON whose values have the document's
// types; unknown keys are ignored, and a missing key or a null list leaves
// the field empty (a null "doors" or "keys" is kept as no list).
platform::Result<Story> DecodeStory(std::string_view document);

// Writes the compact document with keys in their fixed order. "applications"
// is left out when empty; "doors" and "keys" are [] for an empty list and
// null for none. "<", ">", "&", U+2028 and U+2029 are escaped, and bytes
// that are not valid UTF-8 become U+FFFD (Boost.JSON's serializer does
// neither, so the writer is ours). Never fails.
std::string EncodeStory(const Story& story);

}  // namespace hollowmark::storytelling

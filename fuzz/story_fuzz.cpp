// The story document decoder on any text: a story that decodes must encode to
// a document that decodes to the same story, and encoding that is stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/modules/storytelling/document.h"

using hollowmark::storytelling::DecodeStory;
using hollowmark::storytelling::EncodeStory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto story = DecodeStory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!story) return 0;
  const std::string document = EncodeStory(*story);
  auto again = DecodeStory(document);
  if (!again) std::abort();            // our own output does not decode
  if (*again != *story) std::abort();  // the story changed on the way
  if (EncodeStory(*again) != document) std::abort();
  return 0;
}

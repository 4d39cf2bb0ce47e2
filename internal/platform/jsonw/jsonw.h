#pragma once

#include <string>
#include <string_view>

// Pieces of our own JSON writers, for the texts whose bytes are fixed: Go's
// encoding/json form, which Boost.JSON's serializer does not write (it escapes
// neither "<", ">", "&", U+2028 nor U+2029, and copies invalid UTF-8 as it is).
namespace hollowmark::platform::jsonw {

enum class Escaping {
  // Controls, the quote and the backslash; "<", ">", "&", U+2028 and U+2029
  // as \u escapes too, so the text is safe inside HTML and JavaScript.
  kHtmlSafe,
  // Controls, the quote and the backslash only.
  kMinimal,
};

// Appends `s` as a quoted JSON string. Bytes that are not valid UTF-8 become
// U+FFFD, one for each maximal invalid sequence.
void AppendString(std::string& out, std::string_view s, Escaping escaping = Escaping::kHtmlSafe);

}  // namespace hollowmark::platform::jsonw

#pragma once

#include <libpq-fe.h>

// The server's types that values travel in binary form for.
namespace hollowmark::platform::pg {

// Types whose binary form is the text itself. Their values are sent in binary
// form, so with their length: a NUL inside reaches the server, which refuses
// it, instead of libpq cutting the text there.
inline bool TakesRawText(Oid type) {
  constexpr Oid kName = 19, kText = 25, kJson = 114, kBpchar = 1042, kVarchar = 1043;
  return type == kText || type == kVarchar || type == kBpchar || type == kName || type == kJson;
}

inline constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kTimestamptz = 1184;
// Result columns the accessors read in binary form.
inline bool ReadsBinary(Oid type) {
  return TakesRawText(type) || type == kBool || type == kInt8 || type == kInt2 || type == kInt4 ||
         type == kTimestamptz;
}

}  // namespace hollowmark::platform::pg

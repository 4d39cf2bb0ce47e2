#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error/error.h"

// Parsing of one mail address as RFC 5322 writes it (with RFC 6532 UTF-8):
// a bare address "a@b.c", a named one "Name <a@b.c>", quoted local parts,
// comments, folding white space and domain literals. Pure functions.
namespace hollowmark::platform::mailaddr {

struct Address {
  // The display name with quoting undone; for a bare address followed by a
  // comment, the comment's text ("a@b.c (Name)"). Empty when there is none.
  std::string Name;
  // The bare address as it goes into SMTP commands: the local part as a
  // dot-atom, or as a quoted string where it cannot be one; comments and
  // white space removed.
  std::string Address;
};

// Parses `text` as exactly one address. Errors name what is wrong
// ("mail: missing @ in addr-spec", "mail: expected single address", ...).
Result<Address> ParseAddress(std::string_view text);

}  // namespace hollowmark::platform::mailaddr

/*
 * Runs ParseAddress over two tables, one of inputs it has to accept and one of inputs it has to
 * refuse. Accepted inputs are checked on both the decoded display name and the normalised address,
 * refused ones on the exact error text. The parser keeps no state between calls, so the rows are
 * independent and a new case is just one more row.
 */
#include "internal/platform/mailaddr/mailaddr.h"

#include <gtest/gtest.h>

namespace hollowmark::platform::mailaddr {
namespace {

// Each row gives the input, the expected display name and the expected address; an empty name
// means that none may be reported.
TEST(ParseAddress, AcceptsTheFormsOfOneAddress) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  };
  // A comment gives the name only when it follows a bare address: "(lead)
  // john(inner)@(d)example.com" must yield no name, and "John <...> (work (nested))" must keep
  // "John".
  const Case cases[] = {
      {"user@example.com", "", "user@example.com"},
      {"  first.last+tag@sub.example.org\t", "", "first.last+tag@sub.example.org"},
      {"!#$%&'*+-/=?^_`{|}~@example.com", "", "!#$%&'*+-/=?^_`{|}~@example.com"},
      {"John Doe <john@example.com>", "John Doe", "john@example.com"},
      {"<john@example.com>", "", "john@example.com"},
      {"\"Doe, John\" <john@example.com>", "Doe, John", "john@example.com"},
      {"John Q. Public <jqp@example.com>", "John Q. Public", "jqp@example.com"},
      {"\"esc \\\" quote\" <a@example.com>", "esc \" quote", "a@example.com"},
      {"Иван Петров <ivan@пример.рф>", "Иван Петров", "ivan@пример.рф"},
      {"почта@пример.рф", "", "почта@пример.рф"},
      // Quoted local parts stay quoted where they cannot be a dot-atom.
      {"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
      {"\"a\\\\b\\\"c\"@example.com", "", "\"a\\\\b\\\"c\"@example.com"},
      {"\"plain\"@example.com", "", "plain@example.com"},
      {"\"a\".b@example.com", "", "a.b@example.com"},
      // Comments vanish; one after a bare address names it.
      {"john@example.com (John Doe)", "John Doe", "john@example.com"},
      {"(lead) john(inner)@(d)example.com", "", "john@example.com"},
      {"John <john@example.com> (work (nested))", "John", "john@example.com"},
      {"a . b @ example . com", "", "a.b@example.com"},
      {"John\r\n Doe <j@example.com>", "John Doe", "j@example.com"},
      {"user@[192.0.2.1]", "", "user@[192.0.2.1]"},
      {"user@[IPv6:2001:db8::1]", "", "user@[IPv6:2001:db8::1]"},
      {"hollowmark@localhost", "", "hollowmark@localhost"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.text);
    // The assertion has to come before the reads through `got`, which holds no address after a
    // failure.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Name, c.name) << c.text;
    EXPECT_EQ(got->Address, c.address) << c.text;
  }
}

// The whole message is compared, so rewording an error in the parser means changing its row here.
TEST(ParseAddress, RefusesWhatIsNotExactlyOneAddress) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "mail: no address"},
      {"   ", "mail: no address"},
      {"(only a comment)", "mail: no address"},
      {"plainaddress", "mail: missing @ in addr-spec"},
      {"two words", "mail: missing @ in addr-spec"},
      {"@example.com", "mail: no local part in addr-spec"},
      {"user@", "mail: no domain in addr-spec"},
      {"user@@example.com", "mail: misformatted domain"},
      {"user@example..com", "mail: misformatted domain"},
      {"user@example.com.", "mail: misformatted domain"},
      {".user@example.com", "mail: misformatted local part"},
      {"us..er@example.com", "mail: misformatted local part"},
      {"a@b.com, c@d.com", "mail: expected single address"},
      {"A <a@b.com>, C <c@d.com>", "mail: expected single address"},
      {"a@b.com c@d.com", "mail: unexpected text after address"},
      {"John <john@example.com> trailing", "mail: unexpected text after address"},
      {"John <john@example.com", "mail: unclosed angle-addr"},
      {"John <john@example.com x>", "mail: unexpected text in angle-addr"},
      {"John john@example.com>", "mail: missing @ in addr-spec"},
      {"John <>", "mail: misformatted local part"},
      {"\"unclosed@example.com", "mail: unclosed quoted-string"},
      {"\"bad\x01\"@example.com", "mail: invalid character in quoted-string"},
      {"user@example.com (unclosed", "mail: unclosed comment"},
      {"user@[192.0.2.1", "mail: unclosed domain-literal"},
      {"user@[a[b]", "mail: invalid character in domain-literal"},
      {"team: a@b.com;", "mail: address groups are not supported"},
      {"user\r\nBcc: x@y.com@example.com", "mail: missing @ in addr-spec"},
      {"\xff@example.com", "mail: invalid UTF-8"},
      {"a\0b@example.com"sv, "mail: missing @ in addr-spec"},
      {"a@example.com\0"sv, "mail: unexpected text after address"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseAddress(text);
    // On an unexpected success the failure output shows which address was read.
    ASSERT_FALSE(got) << text << " parsed as " << got->Address;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

}  // namespace
}  // namespace hollowmark::platform::mailaddr

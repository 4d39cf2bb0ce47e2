/*
 * Parses a single mail address, either bare or as an optional display name with the address in
 * angle brackets, into the name and the address. ParseAddress checks the encoding, then drives one
 * Parser that moves a position over the text. It tries the bare form first and, if that does not
 * fit, rewinds and reads the name and the brackets. The parsing methods advance as they read and
 * do not restore the position on an error, so whoever goes on after one must reset it.
 */
#include "internal/platform/mailaddr/mailaddr.h"

#include <cstring>
#include <vector>

#include "internal/platform/utf8/utf8.h"

namespace hollowmark::platform::mailaddr {
namespace {

// The text has been checked to be valid UTF-8, so every byte from 0x80 on
// belongs to a whole non-ASCII character, which RFC 6532 allows wherever
// atext, qtext, ctext or dtext may stand.
bool NonAscii(unsigned char c) { return c >= 0x80; }

bool Atext(unsigned char c) {
  if (NonAscii(c)) return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the terminating zero, so NUL has to be excluded first.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool Wsp(unsigned char c) { return c == ' ' || c == '\t'; }
bool Vchar(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || NonAscii(c); }
// Leaves out the quote (0x22) and the backslash (0x5c), which QuotedString handles itself.
bool Qtext(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || NonAscii(c); }
// Leaves out both parentheses and the backslash, which Comment handles itself.
bool Ctext(unsigned char c) { return (c >= 0x21 && c <= 0x27) || (c >= 0x2a && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || NonAscii(c); }
bool Dtext(unsigned char c) { return (c >= 0x21 && c <= 0x5a) || (c >= 0x5e && c <= 0x7e) || NonAscii(c); }

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Index i + 1 is in range because the last character is known not to be a dot.
      if (s[i + 1] == '.') return false;
    } else if (!Atext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Reverses what QuotedString undoes: a"b is written as "a\"b".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A cursor over text it does not own: the viewed characters must outlive the parser. Methods that
// read a delimited item expect the caller to have seen its opening character.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Empty() const { return pos_ >= s_.size(); }
  // Only valid when Empty() is false.
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }
  bool Consume(char c) {
    if (Empty() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  size_t Pos() const { return pos_; }
  void Reset(size_t pos) { pos_ = pos; }

  // Folding white space: blanks, and a line break only when a blank follows.
  void SkipFWS() {
    while (!Empty()) {
      if (Wsp(Peek())) {
        ++pos_;
      } else if (s_.substr(pos_, 2) == "\r\n" && pos_ + 2 < s_.size() && Wsp(s_[pos_ + 2])) {
        // Takes just the line break; the blank behind it goes in the next round. A break at the
        // end of the text or before another character stays unread.
        pos_ += 2;
      } else {
        break;
      }
    }
  }

  // White space and comments; the comments' texts are joined into *comments.
  Result<void> SkipCFWS(std::string* comments = nullptr) {
    while (true) {
      SkipFWS();
      if (Empty() || Peek() != '(') return {};
      HM_ASSIGN_OR_RETURN(std::string c, Comment());
      if (comments != nullptr && !c.empty()) {
        // "(a) (b)" yields "a b"; empty comments add no space.
        if (!comments->empty()) *comments += ' ';
        *comments += c;
      }
    }
  }

  Result<std::string> AddrSpec() {
    HM_ASSIGN_OR_RETURN(std::string local, LocalPart());
    // LocalPart has already skipped blanks and comments, so they may stand before the @.
    if (!Consume('@')) return Fail("mail: missing @ in addr-spec");
    HM_ASSIGN_OR_RETURN(std::string domain, Domain());
    return local + "@" + domain;
  }

  // Words (atoms, with the dots of obs-phrase, or quoted strings) joined by
  // single spaces; stops at the first character that cannot continue it.
  Result<std::string> Phrase() {
    std::vector<std::string> words;
    while (true) {
      HM_RETURN_IF_ERROR(SkipCFWS());
      if (Empty()) break;
      if (Peek() == '"') {
        HM_ASSIGN_OR_RETURN(std::string w, QuotedString());
        words.push_back(std::move(w));
      } else if (Atext(Peek()) || (Peek() == '.' && !words.empty())) {
        // A dot cannot start the first word but may occur inside one: "J. Doe" gives the words
        // "J." and "Doe".
        size_t start = pos_;
        while (!Empty() && (Atext(Peek()) || Peek() == '.')) ++pos_;
        words.emplace_back(s_.substr(start, pos_ - start));
      } else {
        break;
      }
    }
    if (words.empty()) return Fail("mail: no angle-addr");
    std::string out = words[0];
    for (size_t i = 1; i < words.size(); ++i) out += " " + words[i];
    return out;
  }

 private:
  // May return an empty string without moving; the callers treat that as an error.
  std::string Atom() {
    size_t start = pos_;
    while (!Empty() && Atext(Peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // dot-atom, quoted-string, or the obsolete words joined by dots; written
  // back as a dot-atom where it is one, else as one quoted string.
  Result<std::string> LocalPart() {
    std::string content;
    while (true) {
      HM_RETURN_IF_ERROR(SkipCFWS());
      if (!Empty() && Peek() == '"') {
        HM_ASSIGN_OR_RETURN(std::string q, QuotedString());
        content += q;
      } else {
        std::string a = Atom();
        if (a.empty()) {
          // Nothing has been read yet, so the local part is absent rather than malformed. A second
          // dot in "a..b" fails with the message below instead.
          if (content.empty() && (Empty() || Peek() == '@')) {
            return Fail(Empty() ? "mail: missing @ in addr-spec" : "mail: no local part in addr-spec");
          }
          return Fail("mail: misformatted local part");
        }
        content += a;
      }
      HM_RETURN_IF_ERROR(SkipCFWS());
      if (!Consume('.')) break;
      content += '.';
    }
    // Needless quotes go and needed ones stay: "john" in quotes becomes john, while "a b".c
    // becomes "a b.c" in a single pair. An empty quoted string remains two quotes.
    return IsDotAtom(content) ? content : Quote(content);
  }

  Result<std::string> Domain() {
    HM_RETURN_IF_ERROR(SkipCFWS());
    if (Empty() || (Peek() != '[' && !Atext(Peek()))) {
      return Fail(Empty() ? "mail: no domain in addr-spec" : "mail: misformatted domain");
    }
    if (Peek() == '[') return DomainLiteral();
    std::string out;
    while (true) {
      std::string label = Atom();
      // Catches a doubled dot and a dot at the end.
      if (label.empty()) return Fail("mail: misformatted domain");
      out += label;
      // White space and comments after the last label belong to the caller
      // (a bare address may be followed by a comment that names it).
      size_t end = pos_;
      HM_RETURN_IF_ERROR(SkipCFWS());
      if (!Consume('.')) {
        pos_ = end;
        break;
      }
      out += '.';
      HM_RETURN_IF_ERROR(SkipCFWS());
    }
    return out;
  }

  // Returns the content without the outer quotes and with the backslash escapes resolved.
  Result<std::string> QuotedString() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (Empty()) return Fail("mail: unclosed quoted-string");
      unsigned char c = Peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Fail("mail: unclosed quoted-string");
        unsigned char e = static_cast<unsigned char>(s_[pos_ + 1]);
        if (!Vchar(e) && !Wsp(e)) return Fail("mail: invalid character in quoted-string");
        out += static_cast<char>(e);
        pos_ += 2;
      } else if (c == '\r') {
        size_t before = pos_;
        // From a carriage return this moves only over a real fold, which becomes one space
        // together with the blanks after it. A stray one leaves the position unchanged and is
        // refused.
        SkipFWS();
        if (pos_ == before) return Fail("mail: invalid character in quoted-string");
        out += ' ';
      } else if (Qtext(c) || Wsp(c)) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        return Fail("mail: invalid character in quoted-string");
      }
    }
  }

  // A comment, nested ones included; its text without the outer parentheses.
  Result<std::string> Comment() {
    ++pos_;  // the opening parenthesis
    std::string out;
    // Counts the open parentheses; only the outermost pair is dropped, so "(a (b) c)" yields "a
    // (b) c".
    int depth = 1;
    while (true) {
      if (Empty()) return Fail("mail: unclosed comment");
      unsigned char c = Peek();
      if (c == '(') {
        ++depth;
        out += '(';
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--depth == 0) break;
        out += ')';
      } else if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Fail("mail: unclosed comment");
        unsigned char e = static_cast<unsigned char>(s_[pos_ + 1]);
        if (!Vchar(e) && !Wsp(e)) return Fail("mail: invalid character in comment");
        out += static_cast<char>(e);
        pos_ += 2;
      } else if (Wsp(c) || c == '\r') {
        size_t before = pos_;
        // Unlike in a quoted string, each run of plain blanks shrinks to one space too.
        SkipFWS();
        if (pos_ == before) return Fail("mail: invalid character in comment");
        out += ' ';
      } else if (Ctext(c)) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        return Fail("mail: invalid character in comment");
      }
    }
    // Trims the ends; a comment of blanks alone becomes empty, and SkipCFWS then ignores it.
    size_t b = out.find_first_not_of(' '), e = out.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  }

  Result<std::string> DomainLiteral() {
    ++pos_;  // the opening bracket
    std::string out = "[";
    while (true) {
      SkipFWS();
      if (Empty()) return Fail("mail: unclosed domain-literal");
      unsigned char c = Peek();
      if (c == ']') {
        ++pos_;
        return out + "]";
      }
      if (!Dtext(c)) return Fail("mail: invalid character in domain-literal");
      out += static_cast<char>(c);
      ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// A comma suggests a list of addresses, so it gets its own message.
Result<void> End(Parser& p) {
  if (p.Empty()) return {};
  if (p.Peek() == ',') return Fail("mail: expected single address");
  return Fail("mail: unexpected text after address");
}

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  if (!utf8::Valid(text)) return Fail("mail: invalid UTF-8");
  Parser p(text);
  HM_RETURN_IF_ERROR(p.SkipCFWS());
  if (p.Empty()) return Fail("mail: no address");
  // Both attempts start here, after the leading blanks and comments, whose text is not kept.
  const size_t start = p.Pos();

  // A bare addr-spec is the stricter form: try it first.
  Result<std::string> spec = p.AddrSpec();
  if (spec) {
    std::string comment;
    HM_RETURN_IF_ERROR(p.SkipCFWS(&comment));
    // Comments after a bare address serve as its name; without one the name is empty.
    if (p.Empty()) return Address{std::move(comment), std::move(*spec)};
    if (p.Peek() == ',') return Fail("mail: expected single address");
  }
  // Without any angle bracket the text was meant as a bare address, and the
  // addr-spec's error says best what is wrong with it.
  const bool angled = text.find('<', start) != std::string_view::npos;
  // If the address itself was readable, the trouble is what follows it, as in "a@b c".
  Error bare = spec ? Error("mail: unexpected text after address") : spec.error();

  // The text was not empty at this position, so the Peek below is allowed.
  p.Reset(start);
  std::string name;
  if (p.Peek() != '<') {
    Result<std::string> phrase = p.Phrase();
    // The bracket test only selects the error to report; it does not change what is accepted.
    if (!phrase) return Fail(angled ? phrase.error() : bare);
    name = std::move(*phrase);
    // In "team: a@b;" the phrase ends at the colon, which marks a group.
    if (!p.Empty() && p.Peek() == ':') return Fail("mail: address groups are not supported");
  }
  if (!p.Consume('<')) return Fail(angled ? Error("mail: no angle-addr") : bare);
  HM_ASSIGN_OR_RETURN(std::string addr, p.AddrSpec());
  HM_RETURN_IF_ERROR(p.SkipCFWS());
  if (!p.Consume('>')) {
    return Fail(p.Empty() ? "mail: unclosed angle-addr" : "mail: unexpected text in angle-addr");
  }
  // Comments after the closing bracket are skipped and never become the name.
  HM_RETURN_IF_ERROR(p.SkipCFWS());
  HM_RETURN_IF_ERROR(End(p));
  return Address{std::move(name), std::move(addr)};
}

}  // namespace hollowmark::platform::mailaddr

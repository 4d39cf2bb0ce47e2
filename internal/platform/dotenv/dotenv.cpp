/*
 * Reads KEY=VALUE text and puts the pairs into the process environment. Parser goes through the
 * text once, its methods sharing one position and one line counter: Run skips to an entry, reads
 * key, separator and value, and repeats until the text ends. Load parses the whole file before it
 * sets anything, so a syntax error leaves the environment as it was.
 */
#include "internal/platform/dotenv/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace hollowmark::platform::dotenv {
namespace {

// '\n' is left out because it ends an entry. '\r' is in, so lines ending in "\r\n" give the same
// values as plain ones.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::vector<std::pair<std::string, std::string>>> Run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
      SkipBlankAndComments();
      if (pos_ >= s_.size()) break;
      // Kept aside because a quoted value may span lines and move line_ on; errors name the line
      // where the entry began.
      size_t line = line_;
      std::string key = Key();
      // `export` is a prefix only when a space follows it, so "export=1" sets a variable of that
      // name.
      if (key == "export" && pos_ < s_.size() && IsSpace(s_[pos_])) {
        SkipSpaces();
        key = Key();
      }
      SkipSpaces();
      // SkipSpaces does not cross a line end, so a key alone on its line fails here instead of
      // taking its value from the next.
      if (key.empty() || pos_ >= s_.size() || (s_[pos_] != '=' && s_[pos_] != ':')) {
        return Fail(fmt::format("line {}: expected KEY=VALUE", line));
      }
      ++pos_;
      SkipSpaces();
      HM_ASSIGN_OR_RETURN(std::string value, Value(line));
      out.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }

 private:
  void SkipSpaces() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  void SkipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  void SkipBlankAndComments() {
    while (pos_ < s_.size()) {
      SkipSpaces();
      if (pos_ < s_.size() && s_[pos_] == '#') SkipToLineEnd();
      // Values end before their newline, so it is consumed and counted here.
      if (pos_ < s_.size() && s_[pos_] == '\n') {
        ++pos_;
        ++line_;
        continue;
      }
      break;
    }
  }
  std::string Key() {
    size_t start = pos_;
    while (pos_ < s_.size() && IsKeyChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // After a value only spaces and a comment may follow on its line.
  Result<void> EndOfLine(size_t line) {
    SkipSpaces();
    if (pos_ < s_.size() && s_[pos_] == '#') SkipToLineEnd();
    if (pos_ < s_.size() && s_[pos_] != '\n') {
      return Fail(fmt::format("line {}: unexpected text after the value", line));
    }
    return {};
  }
  Result<std::string> Value(size_t line) {
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char quote = s_[pos_++];
      std::string v;
      while (pos_ < s_.size() && s_[pos_] != quote) {
        char c = s_[pos_++];
        if (c == '\n') ++line_;
        // Escapes work in double quotes only; between single quotes a backslash is an ordinary
        // character. Taking the next character here also keeps \" from ending the value.
        if (quote == '"' && c == '\\' && pos_ < s_.size()) {
          char e = s_[pos_++];
          switch (e) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case 'r': v += '\r'; break;
            case '"': case '\\': case '$': v += e; break;
            // An unknown escape keeps its backslash, so "\d" stays two characters.
            default: v += '\\'; v += e; break;
          }
          continue;
        }
        v += c;
      }
      if (pos_ >= s_.size()) return Fail(fmt::format("line {}: unterminated quoted value", line));
      ++pos_;
      HM_RETURN_IF_ERROR(EndOfLine(line));
      return v;
    }
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      // " #" starts a comment; a '#' inside a bare value (a#b) does not.
      if (s_[pos_] == '#' && pos_ > start && IsSpace(s_[pos_ - 1])) break;
      ++pos_;
    }
    // For `a#b  # note` the loop stops at the second '#', and trimming the spaces before it leaves
    // `a#b`.
    std::string_view v = s_.substr(start, pos_ - start);
    while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
    SkipToLineEnd();
    return std::string(v);
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text) {
  return Parser(text).Run();
}

Result<void> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot read the file", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  HM_ASSIGN_OR_RETURN(auto pairs, Parse(buf.str()));
  // Pairs come in file order, so of two lines with the same key the first takes effect: the second
  // finds the variable already set.
  for (const auto& [key, value] : pairs) {
    // overwrite = 0: what the environment already has wins.
    ::setenv(key.c_str(), value.c_str(), 0);
  }
  return {};
}

}  // namespace hollowmark::platform::dotenv

#include "internal/modules/cleaner/cleaner.h"

#include <re2/re2.h>

#include <array>

#include "internal/modules/string_tools/string_tools.h"

namespace hollowmark::cleaner {

namespace {

namespace st = string_tools;

// Latin letters that look like Cyrillic ones, indexed by letter - 'a'; codes
// are normalised towards Cyrillic. Zero means the letter stays Latin.
constexpr std::array<char32_t, 26> replaceMap = [] {
  std::array<char32_t, 26> t{};
  t['a' - 'a'] = U'а';
  t['e' - 'a'] = U'е';
  t['o' - 'a'] = U'о';
  t['c' - 'a'] = U'с';
  t['p' - 'a'] = U'р';
  t['x' - 'a'] = U'х';
  t['y' - 'a'] = U'у';
  t['k' - 'a'] = U'к';
  t['m' - 'a'] = U'м';
  t['t' - 'a'] = U'т';
  t['h' - 'a'] = U'н';
  t['b' - 'a'] = U'в';
  t['u' - 'a'] = U'и';
  return t;
}();

// The code-marker pattern, as in "([А-12])". Built once; RE2 objects are
// safe for concurrent matching.
const RE2& re() {
  static const RE2 pattern(R"re(\(\[[a-zA-Zа-яА-Я\d-]+\]\))re");
  return pattern;
}

void AppendNormalised(std::string& out, char32_t r) {
  if (r == '-') return;
  r = st::ToLowerRune(r);
  if (r >= 'a' && r <= 'z' && replaceMap[r - 'a'] != 0) r = replaceMap[r - 'a'];
  st::AppendRune(out, r);
}

}  // namespace

std::string service::ClearCode(std::string_view code) const {
  // Brackets come off the raw code, before lower-casing and trimming, at most
  // one of each kind at each end.
  if (code.starts_with('(')) code.remove_prefix(1);
  if (code.starts_with('[')) code.remove_prefix(1);
  if (code.ends_with(')')) code.remove_suffix(1);
  if (code.ends_with(']')) code.remove_suffix(1);
  // Lower-casing never turns a character into white space or out of it, so
  // trimming first gives the same result as trimming the lower-cased code.
  code = st::TrimSpace(code);

  std::string out;
  out.reserve(code.size() * 2);
  while (!code.empty()) {
    const auto b = static_cast<unsigned char>(code[0]);
    if (b < 0x80) {
      AppendNormalised(out, b);
      code.remove_prefix(1);
      continue;
    }
    const st::Rune r = st::DecodeRune(code);
    if (r.valid) {
      AppendNormalised(out, r.value);
    } else {
      out.append(code.substr(0, r.size));
    }
    code.remove_prefix(r.size);
  }
  return out;
}

std::string service::ClearText(std::string_view text) const {
  if (text.find("([") == std::string_view::npos) return std::string(st::TrimSpace(text));
  std::string out(text);
  RE2::GlobalReplace(&out, re(), "");
  return std::string(st::TrimSpace(out));
}

service NewCleaner() {
  // The pattern is compiled at start-up rather than by the first request.
  re();
  return service{};
}

}  // namespace hollowmark::cleaner

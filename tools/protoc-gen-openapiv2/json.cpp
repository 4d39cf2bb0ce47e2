/*
 * Turns a JSON value into indented text by walking it recursively and appending to one string.
 * Encode starts at depth 0 and adds the final newline. Write picks the form for each kind, and
 * Nested lays out both arrays and objects, calling back into Write one level deeper for each item.
 * Strings and member names both go through AppendQuoted, so they are escaped alike.
 */
#include "tools/protoc-gen-openapiv2/json.h"

#include <boost/json/serialize.hpp>

#include "internal/platform/jsonw/jsonw.h"

namespace hollowmark::openapiv2 {
namespace {

namespace json = boost::json;

// `open`, each item on a line of its own one level deeper, `close`; nothing
// between the two for no items.
template <typename Items, typename WriteItem>
void Nested(std::string& out, int depth, char open, char close, const Items& items, WriteItem write_item) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += '\n';
    out.append(static_cast<size_t>(2 * (depth + 1)), ' ');
    write_item(item);
  }
  // Still true only when there were no items, which gives "[]" or "{}". Otherwise the closing
  // bracket lines up with its parent: at depth 1, items get four spaces and the bracket two.
  if (!first) {
    out += '\n';
    out.append(static_cast<size_t>(2 * depth), ' ');
  }
  out += close;
}

void Write(std::string& out, const json::value& v, int depth) {
  switch (v.kind()) {
    case json::kind::string: AppendQuoted(out, v.get_string()); return;
    case json::kind::array:
      Nested(out, depth, '[', ']', v.get_array(), [&](const json::value& e) { Write(out, e, depth + 1); });
      return;
    case json::kind::object:
      Nested(out, depth, '{', '}', v.get_object(), [&](const json::key_value_pair& m) {
        AppendQuoted(out, m.key());
        out += ": ";
        Write(out, m.value(), depth + 1);
      });
      return;
    default: out += json::serialize(v); return;  // null, true, false, numbers
  }
}

}  // namespace

std::string Encode(const json::value& doc) {
  std::string out;
  Write(out, doc, 0);
  out += '\n';
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) { platform::jsonw::AppendString(out, s); }

}  // namespace hollowmark::openapiv2

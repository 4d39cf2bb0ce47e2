/*
 * Builds a JSON tree in memory and turns it into indented text. An object keeps keys_ and values_
 * in parallel, index i giving the name and value of one member, while an array fills values_
 * alone, so Write can handle both in one loop. Key lookups are linear scans, which keeps insertion
 * order without a separate index.
 */
#include "tools/protoc-gen-openapiv2/json.h"

#include "internal/platform/jsonw/jsonw.h"

namespace hollowmark::openapiv2 {

Json& Json::Set(std::string key, Json value) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      values_[i] = std::move(value);
      return values_[i];
    }
  }
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
  // The reference points into values_, so adding another member to this object may reallocate and
  // invalidate it. Finish filling a child before adding its sibling.
  return values_.back();
}

const Json* Json::Get(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &values_[i];
  }
  return nullptr;
}

Json& Json::Push(Json value) {
  values_.push_back(std::move(value));
  return values_.back();
}

std::string Json::Encode() const {
  std::string out;
  Write(out, 0);
  out += '\n';
  return out;
}

void Json::Write(std::string& out, int depth) const {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  switch (kind_) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += bool_ ? "true" : "false"; return;
    case Kind::kString: AppendQuoted(out, string_); return;
    case Kind::kArray:
    case Kind::kObject: {
      const bool object = kind_ == Kind::kObject;
      out += object ? '{' : '[';
      if (values_.empty()) {
        out += object ? '}' : ']';
        return;
      }
      for (size_t i = 0; i < values_.size(); ++i) {
        if (i) out += ',';
        // Children sit one level deeper than the brackets: at depth 0 members get two spaces and
        // the closing bracket none.
        newline(depth + 1);
        if (object) {
          AppendQuoted(out, keys_[i]);
          out += ": ";
        }
        values_[i].Write(out, depth + 1);
      }
      newline(depth);
      out += object ? '}' : ']';
      return;
    }
  }
}

void AppendQuoted(std::string& out, std::string_view s) { platform::jsonw::AppendString(out, s); }

}  // namespace hollowmark::openapiv2

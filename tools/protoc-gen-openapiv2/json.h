#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hollowmark::openapiv2 {

// A JSON value whose objects keep their members in insertion order, written
// the way Go's encoding/json encoder writes with a two-space indent (the form
// of the usual OpenAPI generator's output). A plain value type.
class Json {
 public:
  enum class Kind { kNull, kBool, kString, kArray, kObject };

  Json() = default;
  Json(bool b) : kind_(Kind::kBool), bool_(b) {}                       // NOLINT
  Json(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}  // NOLINT
  Json(const char* s) : Json(std::string(s)) {}                        // NOLINT
  static Json Object() { return Json(Kind::kObject); }
  static Json Array() { return Json(Kind::kArray); }

  Kind kind() const { return kind_; }

  // Object members: Set appends a new key, or replaces the value in place.
  Json& Set(std::string key, Json value);
  const Json* Get(std::string_view key) const;
  const std::vector<std::string>& Keys() const { return keys_; }
  size_t size() const { return values_.size(); }

  // Array elements.
  Json& Push(Json value);

  // The whole text: indented members, "\n" at the end, like json.Encoder.
  std::string Encode() const;

 private:
  explicit Json(Kind k) : kind_(k) {}
  void Write(std::string& out, int depth) const;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string string_;
  std::vector<std::string> keys_;  // objects only
  std::vector<Json> values_;       // object member values or array elements
};

// A JSON string literal as Go writes it: <, > and & as \u003c, \u003e and
// \u0026, control characters, U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace hollowmark::openapiv2

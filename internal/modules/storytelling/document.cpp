/*
 * Turns the JSON text of a story into a Story and back. Decoding parses the text into a tree and
 * walks it from places down to doors, keys and applications; the first value of a wrong type ends
 * the walk with an error that names its path. Encoding builds no tree and appends to one string in
 * a fixed member order. Unknown members are skipped on reading, so they are lost when a story is
 * written back.
 */
#include "internal/modules/storytelling/document.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/jsonw/jsonw.h"

namespace hollowmark::storytelling {

namespace {

namespace json = boost::json;
using platform::Error;
using platform::Fail;
using platform::Result;

// ---- reading ----

// Where a value sits in the document, for error texts; built only on failure.
struct Where {
  // Null for a key of the root object. Otherwise it points to a Where in a calling function's
  // frame, so the chain is valid only while the read is under way.
  const Where* parent;
  std::string_view key;   // empty for an array element
  std::size_t index = 0;  // for an array element
};

// Builds the path from the outside in by recursing to the parent first. A bad name in the first
// door of the third place reads places[2].doors[0].name.
std::string Describe(const Where* w) {
  if (w == nullptr) return "document";
  std::string s = w->parent == nullptr ? std::string() : Describe(w->parent);
  if (!w->key.empty()) {
    if (!s.empty()) s += '.';
    s += w->key;
  } else {
    s += '[' + std::to_string(w->index) + ']';
  }
  return s;
}

std::unexpected<Error> TypeError(const Where& at, std::string_view want) {
  return Fail("story document: " + Describe(&at) + ": expected " + std::string(want));
}

// A missing key is no error and leaves `out` as it was; null is refused, unlike in ReadList.
Result<void> ReadString(const json::object& o, std::string_view key, const Where* parent,
                        std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(Where{parent, key}, "a string");
  const json::string& s = v->get_string();
  // The text must be copied: the tree lives in memory that is released when DecodeStory returns.
  out.assign(s.data(), s.size());
  return {};
}

Result<void> ReadBool(const json::object& o, std::string_view key, const Where* parent,
                      bool& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return TypeError(Where{parent, key}, "true or false");
  out = v->get_bool();
  return {};
}

// A list of objects; a missing key and null both mean no list.
template <typename T, typename ReadElement>
Result<std::optional<std::vector<T>>> ReadList(const json::object& o, std::string_view key,
                                               const Where* parent, ReadElement read) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<T>>();
  // Must outlive the loop, since each element's Where points to it.
  const Where at{parent, key};
  if (!v->is_array()) return TypeError(at, "an array or null");
  const json::array& a = v->get_array();
  std::vector<T> list;
  list.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Where item{&at, {}, i};
    // One bad element, null included, refuses the whole list.
    if (!a[i].is_object()) return TypeError(item, "an object");
    T element;
    HM_RETURN_IF_ERROR(read(a[i].get_object(), &item, element));
    list.push_back(std::move(element));
  }
  // An empty array gives a list that is present but empty, distinct from no list, so [] and null
  // stay apart for doors and keys.
  return std::optional<std::vector<T>>(std::move(list));
}

Result<void> ReadKey(const json::object& o, const Where* at, Key& k) {
  return ReadString(o, "name", at, k.Name);
}

Result<void> ReadApplication(const json::object& o, const Where* at, Application& a) {
  HM_RETURN_IF_ERROR(ReadString(o, "name", at, a.Name));
  return ReadString(o, "image", at, a.Image);
}

Result<void> ReadDoor(const json::object& o, const Where* at, Door& d) {
  HM_RETURN_IF_ERROR(ReadString(o, "code", at, d.Code));
  HM_RETURN_IF_ERROR(ReadString(o, "name", at, d.Name));
  HM_ASSIGN_OR_RETURN(d.Keys, ReadList<Key>(o, "keys", at, ReadKey));
  return {};
}

Result<void> ReadPlace(const json::object& o, const Where* at, Place& p) {
  HM_RETURN_IF_ERROR(ReadString(o, "code", at, p.Code));
  HM_RETURN_IF_ERROR(ReadString(o, "name", at, p.Name));
  HM_RETURN_IF_ERROR(ReadString(o, "text", at, p.Text));
  HM_RETURN_IF_ERROR(ReadString(o, "image", at, p.Image));
  HM_RETURN_IF_ERROR(ReadBool(o, "hidden", at, p.Hidden));
  HM_ASSIGN_OR_RETURN(auto applications,
                      ReadList<Application>(o, "applications", at, ReadApplication));
  // Applications is a plain vector, so missing, null and [] cannot be told apart after reading.
  if (applications) p.Applications = std::move(*applications);
  HM_ASSIGN_OR_RETURN(p.Doors, ReadList<Door>(o, "doors", at, ReadDoor));
  HM_ASSIGN_OR_RETURN(p.Keys, ReadList<Key>(o, "keys", at, ReadKey));
  return {};
}

// ---- writing ----

void WriteString(std::string& out, std::string_view s) { platform::jsonw::AppendString(out, s); }

template <typename T, typename WriteElement>
void WriteList(std::string& out, const std::vector<T>& list, WriteElement write) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    write(out, list[i]);
  }
  out.push_back(']');
}

template <typename T, typename WriteElement>
void WriteOptionalList(std::string& out, const std::optional<std::vector<T>>& list,
                       WriteElement write) {
  // No list is written as null and an empty one as [], matching what ReadList tells apart.
  if (list) {
    WriteList(out, *list, write);
  } else {
    out += "null";
  }
}

void WriteKey(std::string& out, const Key& k) {
  out += R"({"name":)";
  WriteString(out, k.Name);
  out.push_back('}');
}

void WriteApplication(std::string& out, const Application& a) {
  out += R"({"name":)";
  WriteString(out, a.Name);
  out += R"(,"image":)";
  WriteString(out, a.Image);
  out.push_back('}');
}

void WriteDoor(std::string& out, const Door& d) {
  out += R"({"code":)";
  WriteString(out, d.Code);
  out += R"(,"name":)";
  WriteString(out, d.Name);
  out += R"(,"keys":)";
  WriteOptionalList(out, d.Keys, WriteKey);
  out.push_back('}');
}

void WritePlace(std::string& out, const Place& p) {
  out += R"({"code":)";
  WriteString(out, p.Code);
  out += R"(,"name":)";
  WriteString(out, p.Name);
  out += R"(,"text":)";
  WriteString(out, p.Text);
  out += R"(,"image":)";
  WriteString(out, p.Image);
  out += p.Hidden ? R"(,"hidden":true)" : R"(,"hidden":false)";
  // The key is left out altogether when empty, whereas "doors" and "keys" are always written.
  if (!p.Applications.empty()) {
    out += R"(,"applications":)";
    WriteList(out, p.Applications, WriteApplication);
  }
  out += R"(,"doors":)";
  WriteOptionalList(out, p.Doors, WriteDoor);
  out += R"(,"keys":)";
  WriteOptionalList(out, p.Keys, WriteKey);
  out.push_back('}');
}

}  // namespace

Result<Story> DecodeStory(std::string_view document) {
  // Declared first so that it is destroyed last: the parser and the tree use its memory without
  // owning it.
  json::monotonic_resource mr;
  json::parse_options options;
  options.max_depth = 1000;  // unknown keys may nest deeper than the default 32
  json::parser parser(json::storage_ptr(), options);
  parser.reset(&mr);
  boost::system::error_code ec;
  // Expects one complete JSON value; a text cut short or followed by extra characters sets `ec`.
  // The returned count of characters read serves as the offset in the error.
  const std::size_t used = parser.write(document.data(), document.size(), ec);
  if (ec) {
    return Fail("story document: " + ec.message() + " at offset " + std::to_string(used));
  }
  // release() needs a finished parse, so it must come after the error check.
  const json::value root = parser.release();
  if (!root.is_object()) return Fail("story document: expected an object");

  Story story;
  // The null parent makes error paths start at "places". A document without that key, or with null
  // there, is accepted.
  HM_ASSIGN_OR_RETURN(auto places,
                      ReadList<Place>(root.get_object(), "places", nullptr, ReadPlace));
  if (places) story.Places = std::move(*places);
  return story;
}

std::string EncodeStory(const Story& story) {
  std::string out;
  // Only a first estimate to save reallocations; longer stories still grow the string.
  out.reserve(64 + story.Places.size() * 256);
  out += R"({"places":)";
  // A story without places gives {"places":[]}, not null.
  WriteList(out, story.Places, WritePlace);
  out.push_back('}');
  return out;
}

}  // namespace hollowmark::storytelling

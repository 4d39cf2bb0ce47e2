#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/platform/error/error.h"

// JSON form of protobuf messages for the REST side, over protobuf reflection.
//
// Writing (writer.cpp): every field in declaration order, also at its zero value; an unset
// singular message as null; an unset field with explicit presence (proto3
// `optional`, oneof members) left out; 64-bit integers as strings; Timestamp
// as RFC 3339 UTC with 0, 3, 6 or 9 fractional digits; bytes as standard
// base64 with padding; invalid UTF-8 as U+FFFD. protobuf's own printer writes
// no null for unset messages and does not keep field order, hence this one;
// and not through Boost.JSON, whose serializer copies invalid UTF-8 as it is
// and needs a tree per answer: the catalog answer through a tree built from
// the generated accessors took 1.66 times as long as this writer's reflective
// walk (bench/protojson_bench.cpp).
//
// Reading (reader.cpp; bare texts in text.cpp): the JSON name or the schema name of each field; unknown keys are
// ignored; null leaves a field at its default; integers as numbers or strings;
// timestamps with any RFC 3339 offset; bytes in either base64 alphabet, with
// or without padding.
//
// The texts of times, integers and base64 are platform/time, platform/integer
// and platform/base64. All functions are stateless and safe to call from many
// threads.
namespace hollowmark::platform::protojson {

// Writes `msg` as a JSON object. Fails only on values that have no JSON form
// (a Timestamp outside years 1..9999, a Duration out of range).
Result<std::string> Marshal(const google::protobuf::Message& msg);
// Same, appending to `out`; on failure `out` holds a partial text.
Result<void> AppendMarshal(const google::protobuf::Message& msg, std::string& out);

// Merges the JSON object `json` into `msg`. The error text says what was wrong.
Result<void> Unmarshal(std::string_view json, google::protobuf::Message& msg);

// Reads the JSON value `json` into the one field `field` of `msg`, by the
// same rules (a body bound to one field of a request).
Result<void> UnmarshalField(std::string_view json, google::protobuf::Message& msg,
                            const google::protobuf::FieldDescriptor* field);

// Sets the singular scalar `field` of `msg` (or adds to it when repeated) from
// a bare text, as a query parameter carries it: decimal integers, true/false,
// base64 bytes, enum names or numbers, RFC 3339 for Timestamp. Message fields
// other than the well-known Timestamp, Duration and wrappers are refused.
Result<void> SetFromText(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* field,
                         std::string_view text);

// The field of `d` that `key` names by its JSON name or its schema name, as
// JSON objects and query keys name fields; nullptr when none does.
const google::protobuf::FieldDescriptor* FindField(const google::protobuf::Descriptor* d, std::string_view key);

// Appends `s` as a JSON string literal (quoted and escaped). Invalid UTF-8 is
// written as U+FFFD, once per maximal invalid sequence.
void AppendString(std::string_view s, std::string& out);

}  // namespace hollowmark::platform::protojson

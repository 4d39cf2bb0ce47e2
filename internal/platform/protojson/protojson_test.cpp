/*
 * Pins down how protobuf messages turn into JSON and back, using one generated message type,
 * Sample, whose fields cover the scalar kinds, maps, lists, a oneof and the well-known types. The
 * writing cases go through Json, which adds a test failure when Marshal returns an error. The
 * reading cases give each input a fresh Sample, because reading merges and leftovers of one input
 * would show up in the next. Two tests run both directions in turn, so a change to the writer's
 * text form has to stay readable by the reader.
 */
#include "internal/platform/protojson/protojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <google/protobuf/dynamic_message.h>

#include "protojson_testdata.pb.h"

namespace hollowmark::platform::protojson {
namespace {

using protojson_testdata::Sample;

// A failed Marshal is recorded here and yields an empty text, so the caller goes on and its own
// comparison fails too.
std::string Json(const google::protobuf::Message& m) {
  auto r = Marshal(m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r.value_or("");
}

TEST(Marshal, EmptyMessageWritesEveryFieldInDeclarationOrder) {
  // Unset messages are null; unset `optional` and oneof members are left out.
  EXPECT_EQ(Json(Sample()),
            R"({"count":0,"title":"","big":"0","ubig":"0","small":0,"flag":false,"ratio":0,"part":0,)"
            R"("data":"","colour":"COLOUR_UNSPECIFIED","leaf":null,"leaves":[],"tags":[],"bigs":[],)"
            R"("createdAt":null,"wait":null,"maybe":null,"totals":{},"signedSmall":0,"fixedBig":"0"})");
}

// Presence, not value, decides whether these fields are written: each is set to its zero value
// here and must still show up. `word` shares a oneof with `number`, so it must stay out once
// `number` is set.
TEST(Marshal, ExplicitPresenceFieldsAppearOnceSet) {
  Sample s;
  s.set_note("");               // set to the empty text: still written
  s.mutable_seen_at();          // set to the zero time
  s.set_number(0);              // a oneof member set to zero
  std::string j = Json(s);
  EXPECT_NE(j.find(R"("note":"")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("seenAt":"1970-01-01T00:00:00Z")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("number":0)"), std::string::npos) << j;
  EXPECT_EQ(j.find(R"("word")"), std::string::npos) << j;
}

TEST(Marshal, ValuesTakeTheirJsonForms) {
  Sample s;
  s.set_big(-5000000000);
  s.set_ubig(18446744073709551615ull);
  s.set_count(-7);
  // The length is given because the first byte is NUL and would end a plain C string. The bytes 00
  // ff 10 split into the six-bit groups 0, 15, 60, 16, which are A, P, 8, Q.
  s.set_data(std::string("\x00\xff\x10", 3));
  s.set_colour(protojson_testdata::GREEN);
  s.set_title("кот \"q\"\n\x01");
  s.add_bigs(1);
  s.add_bigs(2);
  s.mutable_leaf()->set_name("x");
  // Seconds and nanos of a negative Duration carry the same sign, so -1 s and -500000000 ns make
  // -1.5 s, written with three fractional digits.
  s.mutable_wait()->set_seconds(-1);
  s.mutable_wait()->set_nanos(-500000000);
  // A wrapper that is present but holds zero is written as a bare 0, which keeps it apart from an
  // unset one, written as null.
  s.mutable_maybe()->set_value(0);
  (*s.mutable_totals())["a"] = 3;
  s.set_ratio(0.5);
  std::string j = Json(s);
  for (const char* want : {R"("big":"-5000000000")", R"("ubig":"18446744073709551615")", R"("count":-7)",
                           R"("data":"AP8Q")", R"("colour":"GREEN")", R"("title":"кот \"q\"\n\u0001")",
                           R"("bigs":["1","2"])", R"("leaf":{"name":"x"})", R"("wait":"-1.500s")",
                           R"("maybe":0)", R"("totals":{"a":"3"})", R"("ratio":0.5)"}) {
    EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;
  }
}

// The writer reads generated messages without asking each for its
// reflection; a dynamic message of the same types must still be read as one.
TEST(Marshal, DynamicMessageOfAGeneratedTypeWritesAsTheGeneratedOne) {
  Sample s;
  s.set_title("кот");
  s.mutable_leaf()->set_name("x");
  s.add_leaves()->set_name("y");
  // 5000 ns is 5 microseconds, so the fraction needs six digits and ends in .000005, as the last
  // check of this test expects.
  s.mutable_created_at()->set_seconds(1766000000);
  s.mutable_created_at()->set_nanos(5000);
  s.mutable_seen_at()->set_seconds(-1);
  s.mutable_wait()->set_seconds(3);
  s.mutable_maybe()->set_value(7);
  (*s.mutable_totals())["a"] = 3;
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> dynamic(factory.GetPrototype(Sample::descriptor())->New());
  // Going through the wire format fills the dynamic message without any generated accessor.
  // `totals` has a single entry, so the order of map entries cannot make the two texts differ.
  ASSERT_TRUE(dynamic->ParseFromString(s.SerializeAsString()));
  // Guards the test itself: if both messages shared one reflection, the comparison below would
  // prove nothing about dynamic messages.
  ASSERT_NE(dynamic->GetReflection(), s.GetReflection());
  EXPECT_EQ(Json(*dynamic), Json(s));
  EXPECT_NE(Json(s).find(R"("createdAt":"2025-12-17T19:33:20.000005Z")"), std::string::npos) << Json(s);
}

TEST(Timestamps, OutOfRangeHasNoJsonForm) {
  Sample s;
  // This is 10000-01-01T00:00:00Z, one second past the last moment that four year digits can show.
  s.mutable_created_at()->set_seconds(253402300800);
  EXPECT_FALSE(Marshal(s).has_value());
  s.mutable_created_at()->set_seconds(0);
  // 120000 ns is 120 microseconds; three digits would lose it, so six are written, with the
  // trailing zero kept.
  s.mutable_created_at()->set_nanos(120000);
  EXPECT_NE(Marshal(s).value_or("").find(R"("1970-01-01T00:00:00.000120Z")"), std::string::npos);
}

// Mixes JSON names and schema names, numbers and strings for integers, and nulls in one object.
// `1e2` reaches an integer field as the double 100 and is taken because it is whole; 01:13:20 at
// +03:00 is 22:13:20 UTC on the day before, which is 1700000000.
TEST(Unmarshal, AcceptsTheInputForms) {
  Sample s;
  auto r = Unmarshal(R"({
      "title": "t", "signed_small": -3, "fixedBig": "12",
      "big": 5000000000, "ubig": "18446744073709551615", "count": "-7", "small": 1e2,
      "flag": true, "unknown": {"deep": [1, 2]}, "leaf": null, "tags": null,
      "colour": "RED", "created_at": "2023-11-15T01:13:20+03:00",
      "seenAt": "2023-11-14T22:13:20.5Z", "wait": "1.5s", "maybe": 4,
      "leaves": [{"name": "a"}, {}], "totals": {"x": "9"}, "word": "w"})",
                     s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(s.title(), "t");
  EXPECT_EQ(s.signed_small(), -3);
  EXPECT_EQ(s.fixed_big(), 12u);
  EXPECT_EQ(s.big(), 5000000000);
  EXPECT_EQ(s.ubig(), 18446744073709551615ull);
  EXPECT_EQ(s.count(), -7);
  EXPECT_EQ(s.small(), 100u);
  EXPECT_TRUE(s.flag());
  EXPECT_FALSE(s.has_leaf());
  EXPECT_EQ(s.colour(), protojson_testdata::RED);
  EXPECT_EQ(s.created_at().seconds(), 1700000000);
  EXPECT_EQ(s.seen_at().nanos(), 500000000);
  EXPECT_EQ(s.wait().seconds(), 1);
  EXPECT_EQ(s.wait().nanos(), 500000000);
  EXPECT_EQ(s.maybe().value(), 4);
  ASSERT_EQ(s.leaves_size(), 2);
  EXPECT_EQ(s.leaves(0).name(), "a");
  EXPECT_EQ(s.totals().at("x"), 9);
  EXPECT_EQ(s.word(), "w");
  EXPECT_FALSE(s.has_note());
}

TEST(Unmarshal, BytesTakeBothAlphabetsWithOrWithoutPadding) {
  // These bytes split into the six-bit groups 62, 63, 62, 63, the two digits in which the base64
  // alphabets differ, so each text uses only characters of its own alphabet.
  const std::string want("\xfb\xff\xbf", 3);
  for (const char* text : {"+/+/", "-_-_"}) {
    Sample s;
    ASSERT_TRUE(Unmarshal(std::string(R"({"data":")") + text + "\"}", s).has_value()) << text;
    EXPECT_EQ(s.data(), want) << text;
  }
  for (const char* text : {"QQ==", "QQ", "QUI=", "QUI"}) {
    Sample s;
    ASSERT_TRUE(Unmarshal(std::string(R"({"data":")") + text + "\"}", s).has_value()) << text;
    // The first two characters tell the cases apart: texts starting with QQ hold the one byte A,
    // the others hold AB.
    EXPECT_EQ(s.data(), std::string(text).substr(0, 2) == "QQ" ? "A" : "AB") << text;
  }
}

TEST(Unmarshal, RefusesWrongValues) {
  // Several values sit just past a limit: 2147483648 is one above int32, 9223372036854775808 one
  // above int64, and 315576000001 s one above the longest Duration. "QQ=" has half of its padding,
  // and "Q" carries six bits, too few for a byte.
  for (const char* bad : {
           R"({"data": "not base64!"})", R"({"data": "QQ="})", R"({"data": "Q"})",
           R"({"count": 2147483648})", R"({"count": "1.5"})", R"({"count": " 7"})", R"({"count": true})",
           R"({"small": -1})", R"({"big": "9223372036854775808"})", R"({"flag": "true"})",
           R"({"title": 5})", R"({"colour": "BLUE"})", R"({"leaves": {}})", R"({"tags": [null]})",
           R"({"createdAt": "yesterday"})", R"({"word": "a", "number": 1})", R"([])", R"({"a":)", "",
           R"({"wait": "--1s"})", R"({"wait": "1.s"})", R"({"wait": "315576000001s"})",
       }) {
    Sample s;
    EXPECT_FALSE(Unmarshal(bad, s).has_value()) << bad;
  }
}

TEST(Unmarshal, BothNamesOfOneFieldAreTheSameField) {
  // The two keys differ as JSON text, so only a comparison of the fields they resolve to can find
  // the duplicate.
  Sample s;
  EXPECT_FALSE(Unmarshal(R"({"signedSmall": 1, "signed_small": 2})", s).has_value());
}

TEST(Marshal, RoundTripsThroughUnmarshal) {
  Sample s;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
  // even with a minus in front.
  s.set_big(-9223372036854775807 - 1);
  // Seven bytes encode as aGVsbG8/Pg==, which has both a character special to the standard
  // alphabet and padding.
  s.set_data("hello?>");
  s.set_note("n");
  // 0001-01-01T00:00:00Z, the earliest Timestamp that has a JSON form.
  s.mutable_seen_at()->set_seconds(-62135596800);
  s.mutable_created_at()->set_nanos(1000);
  s.add_leaves()->set_name("кириллица");
  s.set_part(0.25f);
  s.set_word("w");
  Sample back;
  ASSERT_TRUE(Unmarshal(Json(s), back).has_value());
  // Comparing wire bytes covers presence as well as values. No map field is set, so the order of
  // the bytes does not vary.
  EXPECT_EQ(back.SerializeAsString(), s.SerializeAsString());
}

TEST(Unmarshal, DoublesAreReadExactly) {
  // Each is the nearest double to its text; a reader off by an ulp would
  // also break writing and reading again.
  const std::pair<const char*, double> cases[] = {
      {"1.25e300", 1.25e300},
      {"1.5e200", 1.5e200},
      {"\"1.25e300\"", 1.25e300},
      {"-2.2250738585072014e-308", -2.2250738585072014e-308},
      {"0.1", 0.1},
      {"123456789.00000001", 123456789.00000001},
      {"-0", -0.0},  // written as "-0", which Boost reads as the integer 0
      {"-0e320", -0.0},
      {"\"-0\"", -0.0},
  };
  for (const auto& [text, want] : cases) {
    Sample s;
    ASSERT_TRUE(Unmarshal(std::string(R"({"ratio":)") + text + "}", s).has_value()) << text;
    EXPECT_EQ(s.ratio(), want) << text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(s.ratio()), std::signbit(want)) << text;
    Sample back;
    ASSERT_TRUE(Unmarshal(Json(s), back).has_value()) << text;
    EXPECT_EQ(back.ratio(), want) << text;
    EXPECT_EQ(std::signbit(back.ratio()), std::signbit(want)) << text;
  }
  // Integer fields read "-0" as 0.
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"count":-0,"small":-0,"big":"-0"})", s).has_value());
  EXPECT_EQ(s.count(), 0);
}

TEST(AppendString, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  // The literal is split so that the hex escape does not swallow the letter b after it. The byte
  // c3 opens a two-byte sequence, but e2 does not continue it, so c3 alone becomes one replacement
  // and the euro sign that starts at e2 survives.
  AppendString("a\xff" "b\xc3" "\xe2\x82\xac", out);
  EXPECT_EQ(out, "\"a\\ufffdb\\ufffd\xe2\x82\xac\"");
}

TEST(SetFromText, ParsesByFieldType) {
  Sample s;
  const auto* d = Sample::descriptor();
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("count"), "+12").has_value());
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("big"), "-5000000000").has_value());
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("flag"), "T").has_value());
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("colour"), "2").has_value());
  // `tags` is repeated, so the two calls add two elements instead of the second replacing the
  // first.
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("tags"), "a").has_value());
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("tags"), "b").has_value());
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("data"), "QUI").has_value());
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("created_at"), "2023-11-14T22:13:20Z").has_value());
  ASSERT_TRUE(SetFromText(s, d->FindFieldByName("maybe"), "-4").has_value());
  EXPECT_EQ(s.count(), 12);
  EXPECT_EQ(s.big(), -5000000000);
  EXPECT_TRUE(s.flag());
  EXPECT_EQ(s.colour(), protojson_testdata::GREEN);
  EXPECT_EQ(s.tags_size(), 2);
  EXPECT_EQ(s.data(), "AB");
  EXPECT_EQ(s.created_at().seconds(), 1700000000);
  EXPECT_EQ(s.maybe().value(), -4);
  // Signed integers take a leading plus, as "+12" above shows, while unsigned ones refuse it. The
  // enum has no value numbered 7, and a text field refuses bytes that are not UTF-8.
  for (auto [field, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"count", "0x10"}, {"count", "2147483648"}, {"small", "-1"}, {"flag", "yes"},
           {"colour", "7"}, {"leaf", "x"}, {"totals", "x"}, {"created_at", "now"}, {"title", "\xff"},
           {"count", "+-5"}, {"small", "+1"}, {"wait", "--5s"}, {"wait", "+5s"}}) {
    EXPECT_FALSE(SetFromText(s, d->FindFieldByName(field), text).has_value()) << field << "=" << text;
  }
}

}  // namespace
}  // namespace hollowmark::platform::protojson

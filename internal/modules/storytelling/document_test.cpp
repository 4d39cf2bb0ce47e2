/*
 * Checks the story document's reader and writer against each other and against exact text. The
 * tests read loosely written JSON and compare what is written back, build records by hand and
 * compare their text, and feed malformed text that must be refused. The last test sends generated
 * stories through both functions and compares the records. Whole strings are compared where
 * possible, so key order, escaping and the difference between null and [] all count as part of the
 * format.
 */
#include "internal/modules/storytelling/document.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/modules/storytelling/story_testing.h"

namespace hollowmark::storytelling {
namespace {

// Reads and writes back in one step, so a table row can state input and output as plain text. A
// failed read is reported here with the reader's own message and then yields an empty string,
// which matches no expected document.
std::string Reencode(std::string_view document) {
  auto story = DecodeStory(document);
  // The streamed operands are evaluated only when the check fails, so error() is not called on a
  // successful read.
  EXPECT_TRUE(story.has_value()) << document << ": " << story.error().Message();
  return story ? EncodeStory(*story) : std::string();
}

TEST(StoryDocumentTest, RewritesInTheFixedForm) {
  struct Case {
    std::string name, in, want;
  };
  // Has every required key in the written order and nothing to escape, so it can serve as both
  // input and expected output.
  const std::string place =
      R"({"code":"1","name":"n","text":"t","image":"i.png","hidden":false,"doors":null,"keys":null})";
  const Case cases[] = {
      {"canonical text stays byte for byte", R"({"places":[)" + place + "]}",
       R"({"places":[)" + place + "]}"},
      {"no places: null", R"({"places":null})", R"({"places":[]})"},
      {"no places: missing", R"({})", R"({"places":[]})"},
      {"no places: empty", R"({"places":[]})", R"({"places":[]})"},
      {"missing keys read as empty, lists as none", R"({"places":[{}]})",
       R"({"places":[{"code":"","name":"","text":"","image":"","hidden":false,"doors":null,"keys":null}]})"},
      {"empty applications are left out",
       R"({"places":[{"code":"1","applications":[],"doors":[],"keys":[]}]})",
       R"({"places":[{"code":"1","name":"","text":"","image":"","hidden":false,"doors":[],"keys":[]}]})"},
      {"null applications are left out", R"({"places":[{"code":"1","applications":null}]})",
       R"({"places":[{"code":"1","name":"","text":"","image":"","hidden":false,"doors":null,"keys":null}]})"},
      {"door keys: null and [] are kept apart",
       R"({"places":[{"doors":[{"code":"2","name":"a","keys":null},{"code":"3","keys":[]},{}]}]})",
       R"({"places":[{"code":"","name":"","text":"","image":"","hidden":false,"doors":[)"
       R"({"code":"2","name":"a","keys":null},{"code":"3","name":"","keys":[]},)"
       R"({"code":"","name":"","keys":null}],"keys":null}]})"},
      {"key order, white space and unknown keys do not matter",
       " {\"extra\":{\"deep\":[[[{\"x\":[1,2,{\"y\":null}]}]]]},\n \"places\" : [ {\"keys\" : [ {\"name\":\"К\",\"n\":1} ],"
       " \"hidden\" : true, \"applications\": [{\"image\":\"m.png\",\"name\":\"Карта\",\"z\":true}],"
       " \"code\":\"10\", \"zzz\": \"ignored\", \"image\":\"\", \"text\":\"Т\", \"name\":\"Н\", \"doors\":[]}]}\t",
       R"({"places":[{"code":"10","name":"Н","text":"Т","image":"","hidden":true,)"
       R"("applications":[{"name":"Карта","image":"m.png"}],"doors":[],"keys":[{"name":"К"}]}]})"},
      {"HTML characters and separators are escaped",
       "{\"places\":[{\"name\":\"a&b <i> \\u2028 \\u2029 \\\" \\\\ / \\u007f\"}]}",
       "{\"places\":[{\"code\":\"\",\"name\":\"a\\u0026b \\u003ci\\u003e \\u2028 \\u2029 \\\" \\\\ / \x7f\","
       "\"text\":\"\",\"image\":\"\",\"hidden\":false,\"doors\":null,\"keys\":null}]}"},
      {"control characters are escaped",
       R"({"places":[{"text":"\n\r\t\b\f\u0000\u001f\u00e9"}]})",
       "{\"places\":[{\"code\":\"\",\"name\":\"\",\"text\":\"\\n\\r\\t\\b\\f\\u0000\\u001f\xC3\xA9\","
       "\"image\":\"\",\"hidden\":false,\"doors\":null,\"keys\":null}]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reencode(c.in), c.want) << c.name;
  }
}

// Ties the constant to both functions: it must read as a story without places, and a default Story
// must be written as exactly the same bytes.
TEST(StoryDocumentTest, ColumnDefaultIsAStoryWithoutPlaces) {
  auto story = DecodeStory(kEmptyStoryDocument);
  ASSERT_TRUE(story.has_value());
  EXPECT_TRUE(story->Places.empty());
  EXPECT_EQ(EncodeStory(Story{}), kEmptyStoryDocument);
}

TEST(StoryDocumentTest, WritesListsAsTheRecordsHoldThem) {
  Place fromApi;  // places that arrive through the API always hold lists
  fromApi.Code = "1";
  // Engaging the optional without adding anything gives an empty list, written as []. Leaving it
  // unset, as with the Keys of the second place, gives null.
  fromApi.Doors.emplace();
  fromApi.Keys.emplace();
  // The same distinction one level down: this door holds an empty key list and ends in "keys":[],
  // while the door of the other place holds nullopt and ends in "keys":null.
  fromApi.Doors->push_back(Door{"2", "d", std::vector<Key>{}});
  Place read;  // read with nulls and not replaced
  read.Code = "2";
  read.Hidden = true;
  read.Doors.emplace();
  read.Doors->push_back(Door{"1", "e", std::nullopt});
  EXPECT_EQ(EncodeStory(Story{{fromApi, read}}),
            R"({"places":[)"
            R"({"code":"1","name":"","text":"","image":"","hidden":false,"doors":[{"code":"2","name":"d","keys":[]}],"keys":[]},)"
            R"({"code":"2","name":"","text":"","image":"","hidden":true,"doors":[{"code":"1","name":"e","keys":null}],"keys":null}]})");
}

TEST(StoryDocumentTest, AmpersandInAClueNameRoundTrips) {
  Place p;
  p.Code = "1";
  p.Applications.push_back(Application{"Кот & пёс", "cat&dog.png"});
  const std::string doc = EncodeStory(Story{{p}});
  EXPECT_NE(doc.find(R"("name":"Кот \u0026 пёс")"), std::string::npos) << doc;
  // Covers the image name as well: no bare ampersand may remain anywhere in the text.
  EXPECT_EQ(doc.find('&'), std::string::npos) << doc;
  auto back = DecodeStory(doc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Places.at(0).Applications.at(0).Name, "Кот & пёс");
  EXPECT_EQ(back->Places.at(0).Applications.at(0).Image, "cat&dog.png");
}

TEST(StoryDocumentTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  Place p;
  // The literal is split because a hex escape takes every hex digit that follows, and b is one;
  // joined, it would no longer mean the byte FF followed by a letter.
  p.Code = "a\xFF" "b";
  p.Name = "\xE2\x82";            // a truncated sequence is one replacement
  p.Text = "\xED\xA0\x80";        // an encoded surrogate is three
  // Valid multi-byte text next to broken fields must pass through unchanged and unescaped.
  p.Image = "ok\xC3\xA9";
  const std::string doc = EncodeStory(Story{{p}});
  EXPECT_NE(doc.find(R"("code":"a\ufffdb","name":"\ufffd","text":"\ufffd\ufffd\ufffd","image":"ok)"
                     "\xC3\xA9\""),
            std::string::npos)
      << doc;
  // The written text must itself be readable, although the record it came from held invalid bytes.
  // The original byte is not restored: FF comes back as EF BF BD, the UTF-8 form of U+FFFD.
  auto back = DecodeStory(doc);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Places.at(0).Code, "a\xEF\xBF\xBD" "b");
}

TEST(StoryDocumentTest, RejectsWrongTypesAndBrokenJson) {
  // Null is refused for the document itself, for a place, for a door and for a scalar, although a
  // null list is accepted in the rewriting test. Likewise, trailing white space is accepted there,
  // but other text after the closing brace is refused here.
  const std::string bad[] = {
      "",
      "{",
      R"({"places":[]} x)",
      R"([])",
      R"(null)",
      R"("places")",
      R"({"places":{}})",
      R"({"places":"none"})",
      R"({"places":[null]})",  // a null place would be a place that is not there
      R"({"places":[1]})",
      R"({"places":[{"code":1}]})",
      R"({"places":[{"code":null}]})",
      R"({"places":[{"name":["x"]}]})",
      R"({"places":[{"text":{}}]})",
      R"({"places":[{"image":false}]})",
      R"({"places":[{"hidden":"false"}]})",
      R"({"places":[{"hidden":0}]})",
      R"({"places":[{"hidden":null}]})",
      R"({"places":[{"applications":{}}]})",
      R"({"places":[{"applications":[{"name":"a","image":1}]}]})",
      R"({"places":[{"doors":"1"}]})",
      R"({"places":[{"doors":[null]}]})",
      R"({"places":[{"doors":[{"keys":{}}]}]})",
      R"({"places":[{"keys":[{"name":2}]}]})",
      "{\"places\":[{\"code\":\"\xFF\"}]}",  // the text must be UTF-8
      R"({"places":[],})",
  };
  for (const auto& doc : bad) {
    auto story = DecodeStory(doc);
    EXPECT_FALSE(story.has_value()) << doc;
  }
  // The fault sits behind valid siblings at each level, so every index in the path must be
  // counted. Place 0 and door 0 are empty objects, which are allowed, and key 0 has a proper name;
  // the number 7 is therefore at places[1].doors[1].keys[1].
  auto story = DecodeStory(R"({"places":[{},{"doors":[{},{"keys":[{"name":"a"},{"name":7}]}]}]})");
  // Must stop the test on failure, since the next check asks for the error.
  ASSERT_FALSE(story.has_value());
  EXPECT_EQ(story.error().Message(),
            "story document: places[1].doors[1].keys[1].name: expected a string");
}

TEST(StoryDocumentTest, RandomStoriesRoundTrip) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    testing::StoryGenerator gen(seed);
    // Gives 1 to 20 places: seed 0 asks for 1, seed 19 for 20, and seed 20 starts again at 1.
    const Story s = gen.MakeStory({.places = 1 + seed % 20});
    auto back = DecodeStory(EncodeStory(s));
    ASSERT_TRUE(back.has_value()) << seed;
    // Record equality tells a missing list from an empty one, so a round trip that turned null
    // into [] would fail here.
    EXPECT_EQ(*back, s) << "seed " << seed;
  }
}

}  // namespace
}  // namespace hollowmark::storytelling

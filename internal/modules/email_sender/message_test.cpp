/*
 * Checks the pure functions that turn a recipient, subject and body into mail text, from header
 * cleaning and validation through subject encoding to the data stage. Expected values are mostly
 * literal strings compared byte for byte, so a change in wording, header order or line ends fails
 * here. Long subjects are instead decoded back through DecodeQ and compared with the input, which
 * leaves the exact split points open.
 */
#include "internal/modules/email_sender/message.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/platform/utf8/utf8.h"

namespace hollowmark::email_sender {
namespace {

// Undoes the Q encoding of one encoded word's text.
std::string DecodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=' && i + 2 < text.size()) {
      // The two hex digits make one raw byte, "=D0" giving 0xD0; a multi-byte character comes
      // together again as its bytes are appended in turn.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(SanitizeHeader, DropsLineBreaksAndNul) {
  using namespace std::string_view_literals;
  EXPECT_EQ(sanitizeHeader("a@b.ru\r\nBcc: evil@x.ru"), "a@b.ruBcc: evil@x.ru");
  // The sv suffix keeps the literal's full length. Read as a C string it would end at the NUL, and
  // the "!" behind it would not be tested.
  EXPECT_EQ(sanitizeHeader("Тема\n\r\0!"sv), "Тема!");
  EXPECT_EQ(sanitizeHeader(" keep\ttabs "), " keep\ttabs ");
}

TEST(ValidateMessage, ChecksRecipientThenSubject) {
  struct Case {
    const char* to;
    const char* subject;
    const char* error;  // empty: valid
  };
  // The fourth case is wrong in both fields and expects the recipient's error, which pins the
  // order of the checks.
  const Case cases[] = {
      {"user@example.com", "Сброс пароля", ""},
      {"Иван <ivan@example.com>", "x", ""},
      {"not an address", "x", "email: некорректный адрес получателя: mail: missing @ in addr-spec"},
      {"a@b.ru, c@d.ru", "", "email: некорректный адрес получателя: mail: expected single address"},
      {"user@example.com", "", "email: пустая тема письма"},
  };
  for (const auto& c : cases) {
    auto got = validateMessage(c.to, c.subject);
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << c.to << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.to;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The parser's error stays reachable behind the prefix.
  auto bad = validateMessage("nobody", "x");
  ASSERT_FALSE(bad);
  // ASSERT rather than EXPECT, since the next check dereferences the pointer.
  ASSERT_NE(bad.error().Cause(), nullptr);
  EXPECT_EQ(bad.error().Cause()->Message(), "mail: missing @ in addr-spec");
}

TEST(EncodeSubject, WritesQEncodedWordsOnlyWhenNeeded) {
  EXPECT_EQ(encodeSubject("Password reset"), "Password reset");
  // Twelve characters, 67 encoded bytes: more than one 75-character word holds.
  EXPECT_EQ(encodeSubject("Сброс пароля"), "=?utf-8?q?=D0=A1=D0=B1=D1=80=D0=BE=D1=81_=D0=BF=D0=B0=D1=80=D0=BE=D0=BB?= =?utf-8?q?=D1=8F?=");
  // Characters that mean something inside an encoded word are encoded too.
  EXPECT_EQ(encodeSubject("a=b?c_d é"), "=?utf-8?q?a=3Db=3Fc=5Fd_=C3=A9?=");
  // A tab is ASCII but lies outside the range from space to "~", so it forces encoding.
  EXPECT_EQ(encodeSubject("tab\there"), "=?utf-8?q?tab=09here?=");
}

TEST(EncodeSubject, SplitsLongSubjectsOnCharacterBoundaries) {
  const std::string subject =
      "Приветствую тебя, прозорлик! Это очень длинная тема письма, которая не помещается в одно "
      "закодированное слово";
  const std::string encoded = encodeSubject(subject);
  std::istringstream words(encoded);
  std::string word, decoded;
  int count = 0;
  // Splitting at white space is enough to find the words, because a space inside an encoded word
  // is written as "_".
  while (words >> word) {
    ++count;
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    // The opening "=?utf-8?q?" takes 10 characters and the closing "?=" 2, hence 10 and 12.
    std::string text = DecodeQ(word.substr(10, word.size() - 12));
    EXPECT_TRUE(platform::utf8::Valid(text)) << "word ends inside a character: " << word;
    decoded += text;
  }
  EXPECT_GT(count, 3);
  EXPECT_EQ(decoded, subject);
  // The stream skips runs of spaces, so the loop above would not notice a doubled separator.
  EXPECT_EQ(encoded.find("  "), std::string::npos);
}

TEST(BuildMessage, WritesHeadersAndBodyInOrder) {
  EXPECT_EQ(buildMessage("hm@example.com", "user@example.com", "Сброс пароля",
                         "Вот твой новый пароль для входа в систему, не теряй: abc"),
            "From: hm@example.com\r\n"
            "To: user@example.com\r\n"
            "Subject: =?utf-8?q?=D0=A1=D0=B1=D1=80=D0=BE=D1=81_=D0=BF=D0=B0=D1=80=D0=BE=D0=BB?= =?utf-8?q?=D1=8F?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Вот твой новый пароль для входа в систему, не теряй: abc\r\n");
}

TEST(DataStage, EndsLinesWithCrLfAndDoublesLeadingDots) {
  // In "..two" only the first dot of the line is doubled, which gives three dots and not four.
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {".\r\n", "..\r\n"},
      {"x\r\n.\r\ny", "x\r\n..\r\ny\r\n"},
      {"x\n.hidden\n..two", "x\r\n..hidden\r\n...two\r\n"},
      // A bare LF or CR before a dot cannot end the data early.
      {"x\n.\ny", "x\r\n..\r\ny\r\n"},
      {"x\r.\ry", "x\r\n..\r\ny\r\n"},
      {"not.at.start", "not.at.start\r\n"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dataStage(in), want) << in;
}

}  // namespace
}  // namespace hollowmark::email_sender

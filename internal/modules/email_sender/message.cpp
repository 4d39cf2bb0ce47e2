#include "internal/modules/email_sender/message.h"

#include "internal/platform/utf8/utf8.h"

namespace hollowmark::email_sender {
namespace {

constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kMaxWord = 75;

bool Printable(unsigned char c) { return c >= ' ' && c <= '~'; }

// Q encoding of one byte in the text of an unstructured header.
void AppendQ(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (c == ' ') {
    out += '_';
  } else if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') {
    out += static_cast<char>(c);
  } else {
    out += '=';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
}

}  // namespace

std::string sanitizeHeader(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

platform::Result<platform::mailaddr::Address> validateMessage(std::string_view to,
                                                              std::string_view subject) {
  auto addr = platform::mailaddr::ParseAddress(to);
  if (!addr) {
    return platform::Fail(platform::Error::Wrap(
        "email: некорректный адрес получателя: " + addr.error().Message(), addr.error()));
  }
  if (subject.empty()) return platform::Fail("email: пустая тема письма");
  return addr;
}

std::string encodeSubject(std::string_view subject) {
  bool plain = true;
  for (char c : subject) plain = plain && Printable(static_cast<unsigned char>(c));
  if (plain) return std::string(subject);

  const size_t room = kMaxWord - kWordStart.size() - kWordEnd.size();
  std::string out, word, ch;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out.append(kWordStart).append(word).append(kWordEnd);
    word.clear();
  };
  while (!subject.empty()) {
    // One whole character at a time (a byte that is not valid UTF-8 counts
    // as a character of its own), so no word ends inside a character.
    size_t n = platform::utf8::DecodeRune(subject).size;
    ch.clear();
    for (size_t i = 0; i < n; ++i) AppendQ(ch, static_cast<unsigned char>(subject[i]));
    if (!word.empty() && word.size() + ch.size() > room) flush();
    word += ch;
    subject.remove_prefix(n);
  }
  flush();
  return out;
}

std::string buildMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body) {
  std::string encoded = encodeSubject(subject);
  std::string out;
  out.reserve(from.size() + to.size() + subject.size() + body.size() + 128);
  out.append("From: ").append(from).append("\r\n");
  out.append("To: ").append(to).append("\r\n");
  out.append("Subject: ").append(encoded).append("\r\n");
  out.append("MIME-Version: 1.0\r\n");
  out.append("Content-Type: text/plain; charset=utf-8\r\n");
  out.append("\r\n");
  out.append(body).append("\r\n");
  return out;
}

std::string dataStage(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // A bare CR or LF ends a line as CR LF does; a stray one would let the
      // receiver and a relay disagree about where the data ends.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  return out;
}

}  // namespace hollowmark::email_sender

/*
 * Looks up received mail over the mail server's web API and supplies the SMTP settings for sending
 * it. Each request passes through Checked, which throws on a status outside 2xx, and ToMail turns
 * the JSON of each listed mail into a ReceivedMail. WaitFor polls List until a mail to the wanted
 * recipient shows up. Addresses and credentials come from environment variables, and a missing one
 * throws at once.
 */
#include "tests/support/mail_inbox.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace hollowmark::testing {
namespace {

namespace json = boost::json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as missing, so a half-configured run stops here with
  // its name.
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run the tests through ./dev test");
  }
  return v;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Str(const json::object& o, std::string_view key) {
  // A missing key and a value of another type both give an empty string, so one odd field does not
  // fail the whole listing.
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

ReceivedMail ToMail(const json::object& o) {
  ReceivedMail m;
  m.id = Str(o, "id");
  m.subject = Str(o, "subject");
  m.text = Str(o, "text");
  // Without a usable envelope the sender and recipients stay empty, and WaitFor cannot match such
  // a mail.
  if (const json::value* env = o.if_contains("envelope"); env != nullptr && env->is_object()) {
    const json::object& e = env->get_object();
    if (const json::value* from = e.if_contains("from"); from != nullptr && from->is_object()) {
      m.envelope_from = Str(from->get_object(), "address");
    }
    if (const json::value* to = e.if_contains("to"); to != nullptr && to->is_array()) {
      for (const json::value& r : to->get_array()) {
        if (r.is_object()) m.envelope_to.push_back(Str(r.get_object(), "address"));
      }
    }
  }
  return m;
}

HttpResponse Checked(HttpResponse r, std::string_view what) {
  // Integer division keeps the first digit: 204 gives 2 and passes, 302 gives 3 and throws.
  if (r.status / 100 != 2) {
    throw std::runtime_error(std::string(what) + ": HTTP " + std::to_string(r.status) + " " + r.body);
  }
  return r;
}

}  // namespace

MailInbox::MailInbox() : http_(Env("HM_TEST_MAIL_API")) {}

std::vector<ReceivedMail> MailInbox::List() {
  HttpResponse r = Checked(http_.Do("GET", "/api/email"), "GET /api/email");
  std::vector<ReceivedMail> out;
  json::value v = json::parse(r.body);
  for (const json::value& m : v.as_array()) out.push_back(ToMail(m.as_object()));
  return out;
}

void MailInbox::Clear() { Checked(http_.Do("DELETE", "/api/email/all"), "DELETE /api/email/all"); }

std::string MailInbox::Source(const std::string& id) {
  return Checked(http_.Do("GET", "/api/email/" + id + "/source"), "GET /api/email/:id/source").body;
}

std::optional<ReceivedMail> MailInbox::WaitFor(std::string_view to, std::chrono::milliseconds timeout) {
  const std::string want = Lower(std::string(to));
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<ReceivedMail> all = List();
    // The list is oldest first, so walking it backwards finds the newest match. A mail already
    // there from earlier also matches, so use a fresh recipient or call Clear before sending.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      for (const std::string& r : it->envelope_to) {
        if (Lower(r) == want) return *it;
      }
    }
    // Checked after the lookup, so even a zero timeout looks at the inbox once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SmtpSettings TestSmtp() {
  return {Env("HM_TEST_SMTP_HOST"), Env("HM_TEST_SMTP_PORT"), Env("HM_TEST_SMTP_USER"),
          Env("HM_TEST_SMTP_PASSWORD")};
}

}  // namespace hollowmark::testing

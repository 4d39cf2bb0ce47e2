/*
 * Delivers each mail over its own SMTP connection, inside TLS from the first byte. Send cleans and
 * checks the message before it touches the network, then drives a session through dial, handshake,
 * greeting, login, envelope, data and QUIT, stopping at the first failure. Each network step goes
 * through session::Run, which makes an asynchronous Asio operation look blocking and ends it on
 * deadline or cancellation. Failed steps come back as Result values, and Send puts the stage in
 * front of their text. A sender holds only const settings and the TLS context; the state of a
 * delivery lives in its session.
 */
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/email_sender/message.h"
#include "internal/modules/email_sender/timeout.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/fiber/fiber.h"

namespace hollowmark::email_sender {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using platform::Error;
using platform::Fail;
using platform::Result;
using ErrorCode = boost::system::error_code;

// Replies longer than this are not SMTP.
constexpr size_t kMaxReply = 64 * 1024;
// How often a running step looks at the caller's cancellation.
constexpr auto kPoll = std::chrono::milliseconds(20);

// The text is rebuilt with the prefix in front, while wrapping `cause` itself keeps it
// recognizable to callers that test for a particular error.
Result<void> Wrapped(const std::string& prefix, const Error& cause) {
  return Fail(Error::Wrap(prefix + cause.Message(), cause));
}

bool IsIpLiteral(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A reply of one or more lines, without the codes and separators. "250-a" followed by "250 b"
// gives code 250 and the lines "a" and "b", which Text joins to "250 a b".
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  std::string Text() const {
    std::string out = std::to_string(code);
    for (const auto& l : lines) out += " " + l;
    return out;
  }
  // The reply as an error; its code is the reply code.
  Error AsError() const { return Error(Text(), std::to_string(code)); }
};

// One SMTP exchange over one TLS connection, every step bounded by the
// context's deadline and cancellation. Lives for one Send.
class session {
 public:
  session(const platform::Context& ctx, ssl::context& tls)
      : ctx_(ctx), resolver_(io_), stream_(io_, tls) {}

  // The error_code overload keeps the destructor from throwing, also when Run has already closed
  // the socket.
  ~session() {
    ErrorCode ec;
    stream_.lowest_layer().close(ec);
  }

  // Connects to the first endpoint that accepts, trying them in order. A literal address with a
  // numeric port gives one endpoint directly; anything else goes to the resolver, which also
  // understands service names as ports.
  Result<void> Dial(const std::string& host, const std::string& port) {
    std::vector<tcp::endpoint> endpoints;
    uint16_t number = 0;
    // The port counts as numeric only when all of it is consumed and fits 16 bits: "465" passes,
    // while "465x" stops early and "70000" is out of range, so both take the lookup path.
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    ErrorCode bad_ip;
    asio::ip::address ip = asio::ip::make_address(host, bad_ip);
    if (!bad_ip && err == std::errc() && end == port.data() + port.size()) {
      endpoints.emplace_back(ip, number);  // an address needs no lookup
    } else {
      HM_ASSIGN_OR_RETURN(ErrorCode resolved, Run([&](auto done) {
        // Capturing `endpoints` by reference is sound because Run does not return before this
        // handler has run.
        resolver_.async_resolve(host, port, [&endpoints, done](const ErrorCode& ec, auto results) {
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
          done(ec);
        });
      }));
      if (resolved) return Fail(resolved.message());
    }
    HM_ASSIGN_OR_RETURN(ErrorCode connected, Run([&](auto done) {
      asio::async_connect(stream_.lowest_layer(), endpoints, done);
    }));
    if (connected) return Fail(connected.message());
    return {};
  }

  // The TLS handshake, with the certificate checked for `host`.
  Result<void> Handshake(const std::string& host) {
    // The checks below are set on this connection's SSL object and must be in place before the
    // handshake starts.
    SSL* ssl = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard in the certificate must fill its whole label; one that covers just part of a
    // label does not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (IsIpLiteral(host)) {
      // An address is matched against the IP entries of the certificate, not against its DNS
      // names.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Fail("tls: bad server address");
    } else {
      // Server name indication is for names only, never for addresses.
      if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
        return Fail("tls: bad server name");
      }
    }
    // With verify_peer the client handshake itself fails when the chain is not trusted or the host
    // set above does not match, so no SMTP byte is sent to such a server.
    stream_.set_verify_mode(ssl::verify_peer);
    HM_ASSIGN_OR_RETURN(ErrorCode result, Run([&](auto done) {
      stream_.async_handshake(ssl::stream_base::client, done);
    }));
    if (result) {
      // The handshake error is generic for a rejected certificate, so the verify result is asked
      // for the exact reason. X509_V_OK here means that the handshake failed for another cause.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
      }
      return Fail("tls: handshake failed: " + result.message());
    }
    return {};
  }

  // Collects lines until one has a space, or nothing, after its code; a hyphen there announces
  // another line. All lines of a reply must carry the same code, so "250-a" followed by "550 b" is
  // malformed.
  Result<Reply> ReadReply() {
    Reply reply;
    while (true) {
      HM_ASSIGN_OR_RETURN(std::string line, ReadLine());
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      // The length test comes first because it guards both the three-digit scan and the look at
      // line[3].
      bool well_formed = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, digit) &&
                         (line.size() == 3 || line[3] == ' ' || line[3] == '-');
      // Three checked digits keep std::stoi from throwing.
      int code = well_formed ? std::stoi(line.substr(0, 3)) : 0;
      if (!well_formed || (!reply.lines.empty() && code != reply.code)) {
        return Fail("smtp: malformed reply: " + line.substr(0, 80));
      }
      reply.code = code;
      // A line with no text is stored as an empty string, so lines[0] stays the first line of the
      // reply, which Extensions relies on.
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() <= 3 || line[3] == ' ') return reply;
    }
  }

  // async_write repeats partial writes until everything is out. `data` is only a view, and its
  // bytes must stay alive until Run returns.
  Result<void> Write(std::string_view data) {
    HM_ASSIGN_OR_RETURN(ErrorCode result, Run([&](auto done) {
      asio::async_write(stream_, asio::buffer(data.data(), data.size()), done);
    }));
    if (result) return Fail(result.message());
    return {};
  }

  // Sends one command line and reads the reply.
  Result<Reply> Command(const std::string& line) {
    // A line break inside the argument would make the server see a second command. The message
    // text goes through Write instead, where line breaks are expected.
    if (line.find_first_of("\r\n") != std::string::npos) return Fail("smtp: a line must not contain CR or LF");
    HM_RETURN_IF_ERROR(Write(line + "\r\n"));
    return ReadReply();
  }

  // A command whose reply must carry one of the `want` codes.
  Result<Reply> Expect(const std::string& line, std::initializer_list<int> want) {
    HM_ASSIGN_OR_RETURN(Reply r, Command(line));
    // The error keeps the server's text and code, so a caller can tell one refusal from another.
    if (std::find(want.begin(), want.end(), r.code) == want.end()) return Fail(r.AsError());
    return r;
  }

 private:
  // One read may bring several lines or part of one. The rest stays in buf_ for the next call, so
  // buf_ is searched before the network is asked.
  Result<std::string> ReadLine() {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Lines ending in a bare LF are accepted as well as CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // No line feed was found, so buf_ is one unfinished line here. The test precedes the read,
      // so buf_ can grow to 65536 + 4096 = 69632 bytes before this fails.
      if (buf_.size() > kMaxReply) return Fail("smtp: reply too long");
      char chunk[4096];
      size_t got = 0;
      HM_ASSIGN_OR_RETURN(ErrorCode result, Run([&](auto done) {
        stream_.async_read_some(asio::buffer(chunk), [&got, done](const ErrorCode& ec, size_t n) {
          got = n;
          done(ec);
        });
      }));
      buf_.append(chunk, got);
      if (result) {
        // The first code is a proper TLS close, the second a connection cut without one; both mean
        // that no more replies will come.
        if (result == asio::error::eof || result == ssl::error::stream_truncated) {
          return Fail("smtp: connection closed by the server");
        }
        return Fail(result.message());
      }
    }
  }

  // Starts one operation through `start`, which is given the completion
  // handler, and runs it to its end; the operation's own error code is the
  // value. When the deadline passes or the caller cancels first, the
  // connection is closed, the operation ends with an abort, and the result is
  // the time-out or the cancellation.
  template <typename Start>
  Result<ErrorCode> Run(Start&& start) {
    bool done = false;
    ErrorCode result;
    // Asio operations pass different extra arguments, such as a byte count or an endpoint; the
    // generic pack swallows them. The handler refers to locals of Run, so it must have run before
    // Run returns.
    start([&done, &result](const ErrorCode& ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that ran out of work in the previous step stays stopped, and would run nothing
    // until restarted.
    io_.restart();
    while (!done) {
      if (ctx_.Done()) {
        ErrorCode ec;
        // Closing the socket aborts connects, reads and writes, but a pending lookup belongs to
        // the resolver and is cancelled separately.
        resolver_.cancel();
        stream_.lowest_layer().close(ec);
        // Waits for the aborted handler, which still writes to `done` and `result`.
        while (!done && io_.run_one() > 0) {
        }
        auto deadline = ctx_.Deadline();
        // Done() does not say why, so the clock decides: a passed deadline is a time-out, anything
        // else a cancellation.
        bool late = deadline && platform::Context::Clock::now() >= *deadline;
        return Fail(late ? ErrTimeout : ErrCanceled);
      }
      std::chrono::nanoseconds slice = kPoll;
      if (auto deadline = ctx_.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            *deadline - platform::Context::Clock::now());
        // Waits at most one poll interval and never past the deadline: 3 s left gives 20 ms, 7 ms
        // left gives 7 ms, a passed deadline gives zero.
        slice = std::clamp(left, std::chrono::nanoseconds::zero(), slice);
      }
      io_.run_one_for(slice);
      if (io_.stopped()) io_.restart();
    }
    return result;
  }

  // Kept by reference, so the context must outlive the session.
  const platform::Context& ctx_;
  // Declared before the resolver and the stream, which are built on it and must be destroyed
  // first.
  asio::io_context io_;
  tcp::resolver resolver_;
  ssl::stream<tcp::socket> stream_;
  std::string buf_;
};

// The keywords of an EHLO reply (upper case) with their parameters.
std::map<std::string, std::string> Extensions(const Reply& ehlo) {
  std::map<std::string, std::string> ext;
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string& l = ehlo.lines[i];
    size_t sp = l.find(' ');
    std::string key = l.substr(0, sp);
    // std::toupper is undefined for negative values, hence the unsigned char.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    ext[key] = sp == std::string::npos ? std::string() : l.substr(sp + 1);
  }
  return ext;
}

// Brackets keep the colons of an IPv6 address apart from the port: "::1" and "465" give
// "[::1]:465". Used for error text only.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

class sender final : public IEmailSender {
 public:
  // A zero or negative timeout becomes kDefaultTimeout. from_ copies the member smtpUser_, since
  // the parameter has been moved from by then; smtpUser_ must therefore stay declared before
  // from_.
  sender(std::string smtpHost, std::string smtpPort, std::string smtpUser, std::string smtpPassword,
         std::chrono::nanoseconds timeout)
      : smtpHost_(std::move(smtpHost)),
        smtpPort_(std::move(smtpPort)),
        smtpUser_(std::move(smtpUser)),
        smtpPassword_(std::move(smtpPassword)),
        from_(smtpUser_),
        timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultTimeout),
        tlsConfig_(std::make_unique<ssl::context>(ssl::context::tls_client)) {
    ErrorCode ec;
    // These are OpenSSL's default CA locations, which the SSL_CERT_FILE and SSL_CERT_DIR variables
    // can replace.
    tlsConfig_->set_default_verify_paths(ec);
    tlsConfig_->set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(tlsConfig_->native_handle(), TLS1_2_VERSION);
  }

  Result<void> Send(platform::Context& ctx, const Message& message) const override {
    platform::fiber::MayBlock("the mail session");
    const std::string to = sanitizeHeader(message.To);
    const std::string subject = sanitizeHeader(message.Subject);
    // Validation sees the cleaned values, the same ones that go into the headers.
    HM_ASSIGN_OR_RETURN(platform::mailaddr::Address rcpt, validateMessage(to, subject));
    const std::string text = buildMessage(from_, to, subject, message.Body);

    // One deadline covers the whole exchange: with a 10 s limit, a dial that took 4 s leaves 6 s
    // for all the rest.
    platform::Context exchange = ctx.WithDeadline(
        platform::Context::Clock::now() +
        std::chrono::duration_cast<platform::Context::Clock::duration>(timeout_));
    const std::string address = JoinHostPort(smtpHost_, smtpPort_);
    session s(exchange, *tlsConfig_);

    if (auto r = s.Dial(smtpHost_, smtpPort_); !r) {
      return Wrapped("email: smtp dial " + address + ": ", r.error());
    }
    if (auto r = Greet(s); !r) return Wrapped("email: smtp greeting: ", r.error());
    auto ext = Authenticate(s);
    if (!ext) return Wrapped("email: smtp auth: ", ext.error());

    std::string mail = "MAIL FROM:<" + from_ + ">";
    // Extension parameters are sent only when announced; after the HELO fallback the map is empty
    // and the plain command goes out.
    if (ext->contains("8BITMIME")) mail += " BODY=8BITMIME";
    if (ext->contains("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto r = s.Expect(mail, {250}); !r) return Wrapped("email: smtp mail from: ", r.error());
    // The bare address: a display name has no place in the envelope.
    if (auto r = s.Expect("RCPT TO:<" + rcpt.Address + ">", {250, 251}); !r) {
      return Wrapped("email: smtp rcpt to: ", r.error());
    }
    if (auto r = s.Expect("DATA", {354}); !r) return Wrapped("email: smtp data: ", r.error());
    // dataStage doubles leading dots and ends the text with CR LF, so the lone dot written by End
    // is the only line that can end the data.
    if (auto r = s.Write(dataStage(text)); !r) return Wrapped("email: smtp write: ", r.error());
    if (auto r = End(s); !r) return Wrapped("email: smtp data close: ", r.error());
    // Success needs the 221 too, not just the accepted message.
    if (auto r = s.Expect("QUIT", {221}); !r) return Wrapped("email: smtp quit: ", r.error());
    return {};
  }

 private:
  // The server speaks first, but only inside TLS, so the handshake must come before the 220
  // greeting is read.
  Result<void> Greet(session& s) const {
    HM_RETURN_IF_ERROR(s.Handshake(smtpHost_));
    HM_ASSIGN_OR_RETURN(Reply r, s.ReadReply());
    if (r.code != 220) return Fail(r.AsError());
    return {};
  }

  // EHLO (HELO when refused), then AUTH PLAIN with an initial response.
  // Returns the extensions the server announced.
  Result<std::map<std::string, std::string>> Authenticate(session& s) const {
    std::map<std::string, std::string> ext;
    // Command rather than Expect, because a refusal here is not final but leads to HELO.
    HM_ASSIGN_OR_RETURN(Reply ehlo, s.Command("EHLO localhost"));
    if (ehlo.code == 250) {
      ext = Extensions(ehlo);
    } else {
      HM_RETURN_IF_ERROR(s.Expect("HELO localhost", {250}));
    }
    std::string credentials;
    // PLAIN is an empty authorization identity, the user and the password, separated by NUL. The
    // NULs are appended by count, since a "\0" literal would add nothing. User "u" with password
    // "p" encodes to "AHUAcA==".
    credentials.append(1, '\0').append(smtpUser_).append(1, '\0').append(smtpPassword_);
    std::string initial = platform::base64::Encode(credentials, platform::base64::Alphabet::kStandard, true);
    HM_ASSIGN_OR_RETURN(Reply auth, s.Command("AUTH PLAIN " + initial));
    if (auth.code == 334) {
      // PLAIN has nothing more to say: cancel the exchange.
      HM_RETURN_IF_ERROR(s.Command("*"));
      return Fail("smtp: unexpected server challenge");
    }
    if (auth.code != 235) return Fail(auth.AsError());
    return ext;
  }

  // The dot closes the data stage, and the reply to it is the server's verdict on the message
  // itself.
  static Result<void> End(session& s) {
    HM_RETURN_IF_ERROR(s.Write(".\r\n"));
    HM_ASSIGN_OR_RETURN(Reply r, s.ReadReply());
    if (r.code != 250) return Fail(r.AsError());
    return {};
  }

  const std::string smtpHost_;
  const std::string smtpPort_;
  const std::string smtpUser_;
  const std::string smtpPassword_;
  const std::string from_;
  const std::chrono::nanoseconds timeout_;
  // Only read after construction (each Send makes its own SSL from it),
  // which OpenSSL allows from many threads at once.
  const std::unique_ptr<ssl::context> tlsConfig_;
};

}  // namespace

// Opens no connection; the host, port and login are first tried by Send.
std::unique_ptr<IEmailSender> NewSender(std::string smtpHost, std::string smtpPort, std::string smtpUser,
                                        std::string smtpPassword, std::chrono::nanoseconds timeout) {
  return std::make_unique<sender>(std::move(smtpHost), std::move(smtpPort), std::move(smtpUser),
                                  std::move(smtpPassword), timeout);
}

}  // namespace hollowmark::email_sender

// The sender against the test stack's mail server and against small fixtures
// on 127.0.0.1 that misbehave in one way each.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/modules/email_sender/email_sender.h"
#include "tests/support/mail_inbox.h"

namespace hollowmark::email_sender {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with a port of its own. With a `serve`
// function, a thread accepts connections one after another and hands each to
// it; without, nothing is ever accepted.
class Listener {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;

  // The zeroed port in the address asks the kernel for a free one, and getsockname reads back
  // which it gave. From listen on, the kernel completes TCP handshakes by itself, so a client can
  // connect before any accept, or without one.
  explicit Listener(Serve serve = nullptr, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    // The lambda holds its own copy of `serve`, so the reference Run gets stays valid for the life
    // of the thread. The thread starts last, when the socket is already listening.
    if (serve) thread_ = std::thread([this, serve] { Run(serve); });
  }
  // The order matters: the flag ends the loop in Run, the join waits for the connection being
  // served, and only then is the descriptor closed, so Run never polls a closed one. A `serve`
  // that does not watch the flag delays the join until its connection ends.
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string Port() const { return std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  void Run(const Serve& serve) {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut into 20 ms slices so that a set stop_ is noticed even when no client ever
      // comes; a plain blocking accept would hang the destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted before `serve` runs, so a connection shows in Accepted() while it is still being
      // served.
      ++accepted_;
      serve(c, stop_);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Keeps the accepted connection open without reading or writing, so the client sees neither data
// nor a close until the listener is destroyed.
void Stall(int, const std::atomic<bool>& stop) {
  while (!stop) std::this_thread::sleep_for(10ms);
}

// A port on which nothing listens.
std::string ClosedPort() {
  // The port text is built before the destructor of `l` closes the socket, so by the time the
  // caller has it the port no longer listens.
  Listener l;
  return l.Port();
}

platform::Result<void> SendOne(const IEmailSender& s, platform::Context& ctx,
                               std::string to = "user@example.com") {
  return s.Send(ctx, {.To = std::move(to), .Subject = "Сброс пароля", .Body = "пароль: abc"});
}

// Sends to a real server and reads the message back, once parsed and once as raw source, to check
// both the envelope and the bytes of the headers and body.
TEST(Sender, DeliversToTheMailServer) {
  auto smtp = testing::TestSmtp();
  auto sender = NewSender(smtp.host, smtp.port, smtp.user, smtp.password, 10s);
  testing::MailInbox inbox;
  // The process id in the recipient addresses keeps the messages of this run apart from those
  // other runs left in the inbox.
  const std::string tag = std::to_string(::getpid());
  const std::string subject = "Приветствую тебя, прозорлик! Длинная тема, в которой много слов";
  // Mixes bare LF with CR LF and starts lines with one and with two dots. The source read back
  // must have CR LF throughout, a line break at the end, and the same number of dots, so any dot
  // doubled on the way has been removed again.
  const std::string body = "Вот твой пароль для входа в систему: Ab3\n.строка с точки\n..и с двух\r\nконец";
  struct Case {
    std::string to;
    std::string envelope_to;
  };
  const Case cases[] = {
      {"bare-" + tag + "@example.com", "bare-" + tag + "@example.com"},
      // The envelope carries the bare address; the header keeps the name.
      {"Иван Петров <named-" + tag + "@example.com>", "named-" + tag + "@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    platform::Context ctx;
    auto sent = sender->Send(ctx, {.To = c.to, .Subject = subject, .Body = body});
    ASSERT_TRUE(sent) << sent.error().Message();
    auto got = inbox.WaitFor(c.envelope_to);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->subject, subject);
    EXPECT_EQ(got->envelope_from, smtp.user);
    EXPECT_THAT(got->envelope_to, ::testing::ElementsAre(c.envelope_to));

    std::string source = inbox.Source(got->id);
    // The leading CR LF in the pattern ties the match to the start of a header line, and `?q?`
    // shows that the non-ASCII subject travels as a quoted-printable style encoded word.
    EXPECT_THAT(source, HasSubstr("\r\nSubject: =?utf-8?q?"));
    EXPECT_THAT(source, HasSubstr("\r\nTo: " + c.to + "\r\n"));
    EXPECT_THAT(source, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    // The first empty line ends the headers; the body starts 4 bytes on, after both line breaks.
    size_t split = source.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(source.substr(split + 4),
              "Вот твой пароль для входа в систему: Ab3\r\n.строка с точки\r\n..и с двух\r\nконец\r\n");
  }
}

TEST(Sender, OneSenderServesManyThreads) {
  auto smtp = testing::TestSmtp();
  // The threads share this one sender, while each makes its own context.
  auto sender = NewSender(smtp.host, smtp.port, smtp.user, smtp.password, 10s);
  constexpr int kThreads = 8;
  // `errors` gets its full size here and each thread writes only its own element, so no lock is
  // needed. `recipients` is complete before the first thread starts.
  std::vector<std::string> recipients, errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    recipients.push_back("many-" + std::to_string(::getpid()) + "-" + std::to_string(i) + "@example.com");
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      platform::Context ctx;
      auto sent = SendOne(*sender, ctx, recipients[i]);
      if (!sent) errors[i] = sent.error().Message();
    });
  }
  // Results are read only after all threads have ended, which also keeps the assertions on the
  // test's own thread.
  for (auto& t : threads) t.join();
  testing::MailInbox inbox;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << recipients[i];
    EXPECT_TRUE(inbox.WaitFor(recipients[i])) << recipients[i];
  }
}

// The server's reply code must show twice: in the message after the failed step, and as the code
// of the error's cause.
TEST(Sender, WrongPasswordFailsAtAuth) {
  auto smtp = testing::TestSmtp();
  auto sender = NewSender(smtp.host, smtp.port, smtp.user, smtp.password + "-wrong", 10s);
  platform::Context ctx;
  auto sent = SendOne(*sender, ctx);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), StartsWith("email: smtp auth: 535"));
  ASSERT_NE(sent.error().Cause(), nullptr);
  EXPECT_EQ(sent.error().Cause()->Code(), "535");
}

// Invalid input must be refused before any network traffic. The recipient with a line break and a
// Bcc is refused whole, and a subject of nothing but line breaks counts as empty.
TEST(Sender, BadMessageMakesNoConnection) {
  Listener server(Stall);
  auto sender = NewSender("127.0.0.1", server.Port(), "hm@example.com", "pw", 10s);
  const std::pair<Message, const char*> cases[] = {
      {{.To = "nobody", .Subject = "x"}, "email: некорректный адрес получателя: mail: missing @ in addr-spec"},
      {{.To = "a@b.ru, c@d.ru", .Subject = "x"}, "email: некорректный адрес получателя: mail: expected single address"},
      {{.To = "user@example.com\r\nBcc: evil@example.com", .Subject = "x"},
       "email: некорректный адрес получателя: mail: unexpected text after address"},
      {{.To = "user@example.com", .Subject = "\r\n"}, "email: пустая тема письма"},
      {{.To = "user@example.com", .Subject = ""}, "email: пустая тема письма"},
  };
  for (const auto& [message, want] : cases) {
    platform::Context ctx;
    auto sent = sender->Send(ctx, message);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), want);
  }
  // Run looks for connections in 20 ms slices, so 50 ms gives it time to count a late one before
  // the zero is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Accepted(), 0);
}

// Only the start of the message is compared, as the system's reason follows it. The IPv6 address
// must stand in brackets, so that its colons are not mixed up with the one before the port.
TEST(Sender, DialFailureNamesTheAddress) {
  const std::string port = ClosedPort();
  const std::pair<const char*, std::string> cases[] = {
      {"127.0.0.1", "email: smtp dial 127.0.0.1:" + port + ": "},
      {"::1", "email: smtp dial [::1]:" + port + ": "},
  };
  for (const auto& [host, want] : cases) {
    auto sender = NewSender(host, port, "hm@example.com", "pw", 5s);
    platform::Context ctx;
    auto sent = SendOne(*sender, ctx);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().Message(), StartsWith(want));
  }
}

TEST(Sender, StalledServerFailsWithinTheTimeout) {
  // Stall holds the first connection until the listener is destroyed, so the second case is never
  // accepted and waits in the kernel's queue. Its TCP connect still succeeds, and both cases fail
  // at the greeting rather than at the dial.
  Listener server(Stall);
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::milliseconds> caller_deadline;
  };
  // In both cases the smaller of the two limits is 300 ms: once it is the sender's own, once the
  // caller's deadline against a sender limit of 30 s.
  const Case cases[] = {
      {"the sender's limit", 300ms, std::nullopt},
      {"the caller's earlier deadline", 30000ms, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = NewSender("127.0.0.1", server.Port(), "hm@example.com", "pw", c.timeout);
    platform::Context ctx;
    if (c.caller_deadline) ctx = ctx.WithDeadline(platform::Context::Clock::now() + *c.caller_deadline);
    auto start = Clock::now();
    auto sent = SendOne(*sender, ctx);
    auto took = Clock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "email: smtp greeting: i/o timeout");
    EXPECT_TRUE(platform::errors::Is(sent.error(), ErrTimeout));
    // The lower bound, with 10 ms of slack, shows that the sender really waited; the upper one
    // shows that the 30 s limit did not apply.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
  }
}

TEST(Sender, PlainSmtpOnTheTlsPortFailsAtTheGreeting) {
  Listener server([](int fd, const std::atomic<bool>& stop) {
    std::string_view hello = "220 plain.example ESMTP ready\r\n";
    (void)!::write(fd, hello.data(), hello.size());
    char buf[512];
    // Reads and drops what the client sends until it hangs up or the listener stops. Closing with
    // unread input could reset the connection before the client has read the greeting.
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
    }
  });
  auto sender = NewSender("127.0.0.1", server.Port(), "hm@example.com", "pw", 5s);
  platform::Context ctx;
  auto sent = SendOne(*sender, ctx);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), StartsWith("email: smtp greeting: tls: handshake failed: "));
}

// ---- certificates ----

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Owns both halves and can only be moved. TlsServer refers to an Identity without copying it, so
// it must outlive the listener.
struct Identity {
  Key key;
  Cert cert;
};

// Returns void because ASSERT_NE needs that; a failed one leaves this function, not its caller.
// X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_alt_name`, signed by `issuer` or by itself.
Identity MakeIdentity(const char* common_name, const char* subject_alt_name, bool ca,
                      const Identity* issuer = nullptr) {
  Identity id{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* c = id.cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  // Adding 1 keeps the serial number above zero, since rand may return 0.
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::rand()) + 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, id.key.get());
  // This points into the certificate, so adding the entry changes the certificate itself. It must
  // be filled before the issuer name is set: a self-signed certificate copies its own subject
  // there.
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // A CA gets no alternative name, so its callers may pass null for it.
  if (ca) {
    AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, signer, NID_subject_alt_name, subject_alt_name);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(c, issuer != nullptr ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

// What a scripted server answers, by command verb ("." ends the data;
// CR LF inside a reply makes it multi-line). Its transcript holds each line
// it read, the data as one entry.
struct Script {
  // The defaults let a delivery succeed; a test replaces only the replies it is about, before the
  // listener starts.
  std::map<std::string, std::string> replies = {
      {"EHLO", "250-localhost\r\n250 AUTH PLAIN"}, {"HELO", "250 localhost"}, {"AUTH", "235 ok"},
      {"MAIL", "250 ok"}, {"RCPT", "250 ok"}, {"DATA", "354 go on"}, {".", "250 queued"}, {"QUIT", "221 bye"},
  };
  std::mutex mu;
  std::vector<std::string> transcript;
};

// Speaks TLS with `id`, greets and answers by `script`.
Listener::Serve TlsServer(const Identity& id, Script& script) {
  return [&id, &script](int fd, const std::atomic<bool>&) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx, id.key.get());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // This server does not look at the stop flag. The 5 s receive limit keeps a silent client from
    // holding up the listener's destructor for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto say = [&](std::string_view text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); };
    auto answer = [&](const std::string& verb) {
      auto it = script.replies.find(verb);
      say((it == script.replies.end() ? std::string("500 unknown") : it->second) + "\r\n");
    };
    // If the handshake fails, as it can when the client rejects the certificate, there is no
    // dialogue and the transcript stays empty.
    if (SSL_accept(ssl) == 1) {
      say("220 localhost ready\r\n");
      std::string buf, data;
      bool in_data = false;
      char chunk[1024];
      int n;
      while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        size_t end;
        // A read may bring several lines or part of one, so complete lines are taken off the front
        // and the rest waits in `buf` for the next read.
        while ((end = buf.find("\r\n")) != std::string::npos) {
          std::string line = buf.substr(0, end);
          buf.erase(0, end + 2);
          std::lock_guard lock(script.mu);
          if (in_data) {
            // Lines are kept as they came over the wire, with doubled dots left in, so a test can
            // see the client's dot stuffing. Only a lone dot ends the data.
            if (line != ".") {
              data += line + "\r\n";
              continue;
            }
            script.transcript.push_back(data);
            in_data = false;
            answer(".");
            continue;
          }
          // Recorded before the reply goes out, so a client that has read the reply to QUIT can
          // rely on finding every line in the transcript.
          script.transcript.push_back(line);
          // Without a space, find gives npos and the whole line is the verb: "MAIL FROM:<a>" gives
          // MAIL, "DATA" gives DATA.
          std::string verb = line.substr(0, line.find(' '));
          answer(verb);
          // Only a 354 reply opens the data; after "451 later" the next line is read as a command
          // again.
          in_data = verb == "DATA" && script.replies["DATA"].starts_with("354");
        }
      }
    }
    // SSL_set_fd leaves the descriptor with its owner, so freeing the session does not close it;
    // Run does.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
}

// Points SSL_CERT_FILE at a file that holds `ca` alone while it lives.
class TrustOnly {
 public:
  // The environment belongs to the whole process. The tests create this object before their
  // listener and sender, so the variables change only while no fixture thread runs. The
  // certificate directory is pointed at a missing path so that it adds no further CAs.
  explicit TrustOnly(const Identity& ca) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v;
    path_ = (std::filesystem::temp_directory_path() / ("hm_ca_" + std::to_string(::getpid()) + ".pem")).string();
    FILE* f = std::fopen(path_.c_str(), "w");
    PEM_write_X509(f, ca.cert.get());
    std::fclose(f);
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  // A variable that was unset before is removed again rather than left empty.
  ~TrustOnly() {
    if (old_) ::setenv("SSL_CERT_FILE", old_->c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
    if (old_dir_) ::setenv("SSL_CERT_DIR", old_dir_->c_str(), 1); else ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove(path_);
  }

 private:
  std::optional<std::string> old_;
  // This initializer runs before the constructor's body, so it saves the value before setenv
  // replaces it.
  std::optional<std::string> old_dir_ = [] {
    const char* v = std::getenv("SSL_CERT_DIR");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  std::string path_;
};

TEST(Sender, VerifiesTheCertificateAndItsName) {
  const Identity ca = MakeIdentity("test CA", nullptr, true);
  const Identity good = MakeIdentity("localhost", "DNS:localhost", false, &ca);
  // Signed by the same trusted CA as `good`, so the name is the only thing wrong with it.
  const Identity other = MakeIdentity("mail.example.org", "DNS:mail.example.org", false, &ca);
  const Identity selfsigned = MakeIdentity("localhost", "DNS:localhost", false);
  struct Case {
    const char* name;
    const Identity* server;
    const char* host;
    std::string want;
  };
  const Case cases[] = {
      // The handshake passes and the dialogue goes on to the login.
      {"trusted, right name", &good, "localhost", "email: smtp auth: 535 5.7.8 refused"},
      {"trusted, other name", &other, "localhost",
       "email: smtp greeting: tls: certificate verify failed: hostname mismatch"},
      {"trusted, name but not the address", &good, "127.0.0.1",
       "email: smtp greeting: tls: certificate verify failed: IP address mismatch"},
      {"not signed by a trusted CA", &selfsigned, "localhost",
       "email: smtp greeting: tls: certificate verify failed: self-signed certificate"},
  };
  TrustOnly trust(ca);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // The login is refused even in the good case, so reaching this error proves that the
    // certificate was accepted.
    script.replies["AUTH"] = "535 5.7.8 refused";
    Listener server(TlsServer(*c.server, script));
    auto sender = NewSender(c.host, server.Port(), "hm@example.com", "pw", 5s);
    platform::Context ctx;
    auto sent = SendOne(*sender, ctx);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.want);
  }
}

TEST(Sender, SpeaksTheDialogueTheServerOffers) {
  const Identity ca = MakeIdentity("test CA", nullptr, true);
  const Identity cert = MakeIdentity("localhost", "DNS:localhost", false, &ca);
  const std::string auth = "AUTH PLAIN AGhtQGV4YW1wbGUuY29tAHB3";  // "\0hm@example.com\0pw"
  // The subject splits by length: the first encoded word has 10 + 61 + 2 = 73 characters, and one
  // more Cyrillic letter, 6 characters, would pass the limit of 75. The body ".dot\nline" arrives
  // with its leading dot doubled and CR LF line ends.
  const std::string data =
      "From: hm@example.com\r\nTo: user@example.com\r\n"
      "Subject: =?utf-8?q?=D0=A1=D0=B1=D1=80=D0=BE=D1=81_=D0=BF=D0=B0=D1=80=D0=BE=D0=BB?= =?utf-8?q?=D1=8F?=\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "..dot\r\nline\r\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;
    std::string error;  // empty: sent
    std::vector<std::string> transcript;
  };
  // Announced extensions add parameters to MAIL, whatever their letter case; after the fallback to
  // HELO there are none, though the login still follows. A multi-line refusal is joined: "550-no
  // such" and "550 user" become "550 no such user". The transcript is compared only for cases
  // without an error.
  const Case cases[] = {
      {"extensions announced",
       {{"EHLO", "250-localhost\r\n250-8bitmime\r\n250-SMTPUTF8\r\n250 AUTH PLAIN"}},
       "",
       {"EHLO localhost", auth, "MAIL FROM:<hm@example.com> BODY=8BITMIME SMTPUTF8", "RCPT TO:<user@example.com>",
        "DATA", data, "QUIT"}},
      {"EHLO refused, HELO instead",
       {{"EHLO", "502 not here"}},
       "",
       {"EHLO localhost", "HELO localhost", auth, "MAIL FROM:<hm@example.com>", "RCPT TO:<user@example.com>", "DATA",
        data, "QUIT"}},
      {"HELO refused too", {{"EHLO", "502 no"}, {"HELO", "554 go away"}}, "email: smtp auth: 554 go away", {}},
      {"challenge after the initial response", {{"AUTH", "334 "}}, "email: smtp auth: smtp: unexpected server challenge", {}},
      {"sender refused", {{"MAIL", "553 not yours"}}, "email: smtp mail from: 553 not yours", {}},
      {"recipient refused", {{"RCPT", "550-no such\r\n550 user"}}, "email: smtp rcpt to: 550 no such user", {}},
      {"data refused", {{"DATA", "451 later"}}, "email: smtp data: 451 later", {}},
      {"message refused", {{".", "554 spam"}}, "email: smtp data close: 554 spam", {}},
      // The message went through, yet the exchange did not end as it should.
      {"quit refused", {{"QUIT", "500 what"}}, "email: smtp quit: 500 what", {}},
  };
  TrustOnly trust(ca);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    for (const auto& [verb, reply] : c.replies) script.replies[verb] = reply;
    Listener server(TlsServer(cert, script));
    auto sender = NewSender("localhost", server.Port(), "hm@example.com", "pw", 5s);
    platform::Context ctx;
    auto sent = sender->Send(ctx, {.To = "user@example.com", .Subject = "Сброс пароля", .Body = ".dot\nline"});
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().Message();
      std::lock_guard lock(script.mu);
      EXPECT_EQ(script.transcript, c.transcript);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Message(), c.error);
    }
  }
}

TEST(Sender, LineBreaksInTheSubjectAddNoHeader) {
  const Identity ca = MakeIdentity("test CA", nullptr, true);
  const Identity cert = MakeIdentity("localhost", "DNS:localhost", false, &ca);
  TrustOnly trust(ca);
  Script script;
  Listener server(TlsServer(cert, script));
  auto sender = NewSender("localhost", server.Port(), "hm@example.com", "pw", 5s);
  platform::Context ctx;
  const std::pair<const char*, const char*> subjects[] = {
      {"Hello\r\nBcc: evil@example.com", "\r\nSubject: HelloBcc: evil@example.com\r\n"},
      {"Сброс\nBcc: evil@example.com", "\r\nSubject: =?utf-8?q?=D0=A1=D0=B1=D1=80=D0=BE=D1=81Bcc:_evil@example.com?=\r\n"},
  };
  for (const auto& [subject, line] : subjects) {
    // Line breaks at the end of the address are dropped, unlike in the test above where text
    // follows them and the address is refused.
    auto sent = sender->Send(ctx, {.To = "user@example.com\r\n", .Subject = subject, .Body = "b"});
    ASSERT_TRUE(sent) << sent.error().Message();
    std::lock_guard lock(script.mu);
    // EHLO, AUTH, MAIL, RCPT, DATA, the message and QUIT make seven, so index 3 is the only
    // recipient and 5 the message.
    ASSERT_EQ(script.transcript.size(), 7u);
    EXPECT_EQ(script.transcript[3], "RCPT TO:<user@example.com>");
    const std::string& data = script.transcript[5];
    EXPECT_THAT(data, HasSubstr(line));
    EXPECT_THAT(data, ::testing::Not(HasSubstr("\r\nBcc:")));
    // Both messages go through one server and script, so the transcript is emptied to keep the
    // indexes right for the next.
    script.transcript.clear();
  }
}

TEST(Sender, CancellationInterruptsAStalledConnect) {
  // Nothing accepts, and once the queue is full the handshake gets no answer.
  Listener server(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that connect returns at once even for the sockets that no longer fit the
    // queue.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(server.Port())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto sender = NewSender("127.0.0.1", server.Port(), "hm@example.com", "pw", 30s);
  std::atomic<bool> cancelled{false};
  platform::Context ctx = platform::Context().WithCancel([&] { return cancelled.load(); });
  std::thread canceller([&] {
    // Gives the send time to get stuck in its connect before the flag flips.
    std::this_thread::sleep_for(200ms);
    cancelled = true;
  });
  auto start = Clock::now();
  auto sent = SendOne(*sender, ctx);
  auto took = Clock::now() - start;
  // Joined before the first ASSERT, which may leave the test early; destroying a thread that is
  // still joinable would end the process.
  canceller.join();
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "email: smtp dial 127.0.0.1:" + server.Port() + ": context canceled");
  EXPECT_TRUE(platform::errors::Is(sent.error(), ErrCanceled));
  // Far below the sender's 30 s limit, so it was the cancellation that ended the wait.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace hollowmark::email_sender

#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmark::testing {

// The real server binary (or any program) run as a child process with its own
// environment and working directory, its standard error kept in a file.
// Killed when destroyed. Used by one test thread.
class ServerProcess {
 public:
  struct Options {
    std::string program;  // empty: the server binary of this build
    std::vector<std::string> args;  // after the program's name
    // Variables on top of this process's environment; nullopt removes one.
    std::map<std::string, std::optional<std::string>> env;
    std::string workdir;  // empty: a fresh temporary directory
  };

  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard error contains `needle`; false on timeout or exit.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Log() const;
  // Sends `signal` (SIGTERM, SIGINT, ...) to the process while it runs.
  void Signal(int signal);
  const std::string& Workdir() const { return workdir_; }

 private:
  // Records the exit status once the child has ended; whether it has.
  bool Reap();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string workdir_;
  std::string log_path_;
  bool own_workdir_ = false;
};

// The token secret the tests mint their tokens with.
inline constexpr char kTestJwtSecret[] = "test-secret-for-the-test-stack-only";

// The settings a server needs to start against the test stack with the given
// database: DATABASE_URL, JWT_SECRET, the SMTP_* settings of the stack's mail
// server (SMTP_TIMEOUT 5s) and SSL_CERT_FILE, which trusts its certificate, and
// the object store's S3_HOST, S3_USER, S3_PASSWORD, S3_BUCKET.
std::map<std::string, std::optional<std::string>> ServerEnv(const std::string& database_url);

// A socket listening on 127.0.0.1 at a port the system picks; throws when it
// cannot. The caller closes `fd`.
struct LoopbackListener {
  int fd;
  int port;
};
LoopbackListener ListenLoopback(int backlog);
// A port of 127.0.0.1 that nothing listens on at the moment of asking.
int FreePort();

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace hollowmark::testing

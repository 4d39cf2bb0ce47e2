/*
 * Runs a program as a child process and lets a test watch its log, signal it and wait for its end.
 * The constructor merges the environment, points standard error at a log file and spawns the
 * child; the waiting methods then poll that file or the child's state every 20 ms. Reap is where a
 * natural exit is collected, and the status_ it sets tells the other methods that the pid must no
 * longer be used. The free functions build the server's settings and deal with loopback ports.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace hollowmark::testing {
namespace {

using namespace std::chrono_literals;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hm_server_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

ServerProcess::ServerProcess(Options options) {
  std::string program = options.program.empty() ? HM_SERVER_BIN : options.program;
  if (options.workdir.empty()) {
    workdir_ = MakeTempDir();
    own_workdir_ = true;
  } else {
    workdir_ = options.workdir;
  }
  log_path_ = (std::filesystem::path(workdir_) / ".server.log").string();

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    // Only the first equals sign splits, so A=b=c becomes the name A with the value b=c.
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) {
    // Applied after the inherited variables, so an option wins over the test's own value, and
    // nullopt erases it.
    if (v) env[k] = *v; else env.erase(k);
  }
  // envp points into these strings, so the list is completed before the first pointer is taken: a
  // later push_back could move them. Both have to last until posix_spawn returns.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added. The log is opened before the change of directory, so a
  // relative workdir still resolves from the test's own directory. O_TRUNC empties a log left by
  // an earlier run in the same workdir, which WaitForLog could otherwise match.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, workdir_.c_str());
  std::vector<char*> argv{program.data()};
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ServerProcess::~ServerProcess() {
  // With status_ set the child is already reaped and its pid may belong to another process, so
  // nothing is killed. Otherwise the blocking waitpid collects the child, which leaves no zombie
  // and ensures it has ended before its directory is removed.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (own_workdir_) {
    // The error_code overload reports a failed removal without throwing from the destructor. A
    // workdir given by the caller is left in place.
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
}

bool ServerProcess::Reap() {
  int st = 0;
  // WNOHANG makes this return at once while the child runs. A child can be collected only once, so
  // status_ is kept and later calls skip waitpid. An exit code is stored as it is, and a death by
  // signal as 128 plus its number: SIGTERM, 15, gives 143.
  if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return status_.has_value();
}

void ServerProcess::Signal(int signal) {
  // Reaping first means an ended child gets no signal; one that ends just after stays a zombie and
  // holds its pid, so kill cannot reach a stranger.
  if (pid_ > 0 && !Reap()) kill(pid_, signal);
}

std::string ServerProcess::Log() const {
  // Reads the whole file anew on each call, and gives an empty string when it cannot be opened.
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log is read again after Reap reports the end, since the child may have written the needle
// between the first read and its exit. A zero timeout returns false without looking.
bool ServerProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Log().find(needle) != std::string::npos) return true;
    // Once it has ended, only what it wrote before counts.
    if (Reap()) return Log().find(needle) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!Reap() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return status_;
}

std::map<std::string, std::optional<std::string>> ServerEnv(const std::string& database_url) {
  std::map<std::string, std::optional<std::string>> env{
      {"DATABASE_URL", database_url}, {"JWT_SECRET", std::string(kTestJwtSecret)}};
  // The test stack's mail server, and the CA bundle that makes its certificate trusted.
  const std::pair<const char*, const char*> from_stack[] = {
      {"SMTP_HOST", "HM_TEST_SMTP_HOST"},         {"SMTP_PORT", "HM_TEST_SMTP_PORT"},
      {"SMTP_USER", "HM_TEST_SMTP_USER"},         {"SMTP_PASSWORD", "HM_TEST_SMTP_PASSWORD"},
      {"SSL_CERT_FILE", "SSL_CERT_FILE"},
  };
  for (const auto& [name, source] : from_stack) {
    // An unset source adds no entry, so the child inherits whatever the test process has under
    // that name.
    if (const char* v = std::getenv(source); v != nullptr) env[name] = std::string(v);
  }
  env["SMTP_TIMEOUT"] = "5s";
  for (const char* name : {"S3_HOST", "S3_USER", "S3_PASSWORD", "S3_BUCKET"}) {
    const char* v = std::getenv(name);
    // Unlike the mail settings, an unset name is passed on as an empty string.
    env[name] = v == nullptr ? std::string() : std::string(v);
  }
  return env;
}

namespace {

// A TCP socket bound to 127.0.0.1 at a port the system picks, and that port.
LoopbackListener BindLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 from the zeroed address asks the system to choose; getsockname then writes the chosen
  // port back into addr.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot bind a port of 127.0.0.1");
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

LoopbackListener ListenLoopback(int backlog) {
  LoopbackListener l = BindLoopback();
  if (listen(l.fd, backlog) != 0) {
    close(l.fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return l;
}

int FreePort() {
  LoopbackListener l = BindLoopback();
  // The port is free again from here on and not reserved, so start its user soon.
  close(l.fd);
  return l.port;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, since one whose connect failed is not reliably reusable.
    // The successful connection is closed at once, so the listener sees one short connection
    // without data.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace hollowmark::testing

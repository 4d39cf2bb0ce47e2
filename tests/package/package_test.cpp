// The Debian package as an operator gets it: its control data, files, modes and
// systemd unit, and the unpacked programs run against the test stack.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "main.grpc.pb.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

#ifndef PR_GET_MDWE
// Fallback for kernel headers that lack the constant. Whether the running kernel knows the option
// is asked separately, by the prctl call in the migration test.
#define PR_GET_MDWE 66
#endif

namespace hollowmark {
namespace {

namespace fs = std::filesystem;
namespace pb = ::ferrule::hollowmark_server;

// These paths have no leading slash on purpose: appending an absolute path to Root() with "/"
// would discard Root() and point at the machine's own files. Where the installed path is meant,
// the tests add the slash.
constexpr char kServer[] = "usr/bin/hollowmark_server";
constexpr char kMigrate[] = "usr/share/hollowmark/migrate";
constexpr char kMigrations[] = "usr/share/hollowmark/migrations";
constexpr char kUnit[] = "usr/lib/systemd/system/hollowmark-server.service";
constexpr char kEnv[] = "etc/hollowmark/env";

struct Ran {
  // The exit status, or -1 when popen failed or the shell did not exit normally.
  int status;
  std::string out;  // standard output and error
};

// One shell word, in single quotes.
void AppendQuoted(std::string& out, const std::string& s) {
  out += " '";
  for (char c : s) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so this closes the word, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

// Runs a command, each word quoted for the shell that popen starts; `env` is added to ours.
Ran Exec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  // The env utility takes NAME=value words up to the first word without "=", which is the program.
  // With an empty map it simply runs the program in the inherited environment.
  std::string cmd = "env";
  for (const auto& [k, v] : env) AppendQuoted(cmd, k + "=" + v);
  for (const auto& a : argv) AppendQuoted(cmd, a);
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  // Reading to the end before pclose keeps a talkative command from blocking on a full pipe.
  // Appending by count preserves any zero bytes.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A file that cannot be opened gives an empty string and no error.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty entry, but blank lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "Key: value" lines of a control file; continuation lines are left out.
std::map<std::string, std::string> ControlFields(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& l : Lines(text)) {
    size_t colon = l.find(": ");
    // The split is at the first ": ", so later colons stay in the value. If a field is repeated,
    // the last one wins.
    if (!l.empty() && l[0] != ' ' && colon != std::string::npos) out[l.substr(0, colon)] = l.substr(colon + 2);
  }
  return out;
}

// The package names of a Depends field, without versions or alternatives.
std::set<std::string> DependNames(const std::string& depends) {
  std::set<std::string> out;
  // A name is taken at the start and after each comma or bar, so "a (>= 1), b | c" yields a, b and
  // c. The version is passed over because no separator stands directly before it.
  std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]*))");
  for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// NAME=value lines of a systemd EnvironmentFile (or of a unit section, "Key=value").
std::multimap<std::string, std::string> Assignments(const std::string& text) {
  std::multimap<std::string, std::string> out;
  for (const auto& l : Lines(text)) {
    // Section headers are skipped, so the keys of all sections of a unit land in the same map.
    if (l.empty() || l[0] == '#' || l[0] == '[') continue;
    size_t eq = l.find('=');
    // Only the first "=" splits: "A=host=x" gives A and "host=x". A line without "=" is kept whole
    // as a name with an empty value, so checks on names still see it.
    out.emplace(eq == std::string::npos ? l : l.substr(0, eq), eq == std::string::npos ? "" : l.substr(eq + 1));
  }
  return out;
}

std::string One(const std::multimap<std::string, std::string>& m, const std::string& key) {
  // Assignments keeps duplicates in a multimap so that this count can catch a setting given twice
  // as well as a missing one. The function goes on after a failure because ASSERT cannot be used
  // where a value is returned.
  EXPECT_EQ(m.count(key), 1u) << key;
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// One package of this build, unpacked once for the whole suite.
class Package : public ::testing::Test {
 protected:
  // Unpacking with dpkg-deb installs nothing and runs no maintainer script, so the tests need no
  // root rights and leave the machine's package database alone.
  static void SetUpTestSuite() {
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(HM_DEB_DIR)) {
      if (e.path().extension() == ".deb") debs.push_back(e.path());
    }
    // A second package, such as one left from another build, would make it unclear which is
    // tested.
    ASSERT_EQ(debs.size(), 1u) << "one package in " << HM_DEB_DIR << " (made by the test package_deb)";
    deb_ = debs[0];
    std::string tmpl = (fs::temp_directory_path() / "hm_package_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    // The -x option extracts the installed files and -e the control files, each into its own
    // directory for Root() and Control().
    for (const auto& [flag, dir] : {std::pair{"-x", "root"}, std::pair{"-e", "control"}}) {
      Ran r = Exec({"dpkg-deb", flag, deb_.string(), (scratch_ / dir).string()});
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload does not throw, and the check covers a set-up that stopped before
    // the directory existed.
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }
  static fs::path Root() { return scratch_ / "root"; }
  static fs::path Control() { return scratch_ / "control"; }

  // Static because each test gets a new fixture object, while the unpacked tree is shared by the
  // suite. Tests should treat root and control as read-only.
  static fs::path deb_;
  static fs::path scratch_;
};
fs::path Package::deb_;
fs::path Package::scratch_;

TEST_F(Package, ControlNamesEveryLibraryThePackageNeeds) {
  auto fields = ControlFields(Read(Control() / "control"));
  EXPECT_EQ(fields["Package"], "hollowmark-server");
  EXPECT_EQ(fields["Version"], HM_VERSION);
  EXPECT_EQ(fields["Architecture"], Trim(Exec({"dpkg", "--print-architecture"}).out));
  EXPECT_EQ(deb_.filename().string(), "hollowmark-server_" HM_VERSION "_" + fields["Architecture"] + ".deb");

  // `apt install ./hollowmark-server_*.deb` pulls in the package of every
  // library the server loads directly, besides what postinst and migrate run.
  std::set<std::string> depends = DependNames(fields["Depends"]);
  for (const char* pkg : {"adduser", "postgresql-client"}) EXPECT_TRUE(depends.count(pkg)) << pkg;
  // NEEDED entries list direct dependencies only; libraries that those load in turn are for their
  // own packages to declare. The -W option keeps long lines unbroken.
  Ran elf = Exec({"readelf", "-dW", (Root() / kServer).string()});
  ASSERT_EQ(elf.status, 0) << elf.out;
  std::string multiarch = Trim(Exec({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}).out);
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int libraries = 0;
  for (std::sregex_iterator it(elf.out.begin(), elf.out.end(), needed), end; it != end; ++it, ++libraries) {
    std::string soname = (*it)[1];
    SCOPED_TRACE(soname);
    // The leading wildcard finds the library under /lib as well as /usr/lib. Exec quotes the
    // pattern, so dpkg-query expands it and not the shell.
    Ran owner = Exec({"dpkg-query", "-S", "*/" + multiarch + "/" + soname});
    ASSERT_EQ(owner.status, 0) << owner.out;
    // "libpq5:amd64: /usr/lib/x86_64-linux-gnu/libpq.so.5"
    std::set<std::string> owners;
    for (const auto& l : Lines(owner.out)) {
      // The wildcard may also match deeper paths, so the line must end in the exact file name.
      // Cutting at the first colon or comma turns "libpq5:amd64: /usr/lib/..." into "libpq5".
      if (l.ends_with("/" + soname)) owners.insert(l.substr(0, l.find_first_of(":,")));
    }
    ASSERT_FALSE(owners.empty()) << owner.out;
    bool named = false;
    // One owner named in Depends is enough.
    for (const auto& o : owners) named = named || depends.count(o) > 0;
    EXPECT_TRUE(named) << "none of " << owner.out << " in Depends: " << fields["Depends"];
  }
  // If the regex stopped matching readelf's output, the loop would check nothing and pass; this
  // count prevents that.
  EXPECT_GT(libraries, 3) << elf.out;

  EXPECT_EQ(Read(Control() / "conffiles"), "/" + std::string(kEnv) + "\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    fs::path p = Control() / script;
    ASSERT_TRUE(fs::exists(p));
    // The mask limits the comparison to the nine read, write and execute bits.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0755));
    // With -n the shell parses the script without executing it.
    Ran syntax = Exec({"sh", "-n", p.string()});
    EXPECT_EQ(syntax.status, 0) << syntax.out;
  }
}

TEST_F(Package, HoldsExactlyItsFilesWithTheirModes) {
  // Keys have the form the listing prints after "./". The whole map is compared at the end, so an
  // extra file fails the test just as a missing one or a wrong mode does.
  std::map<std::string, std::string> want = {
      {kServer, "-rwxr-xr-x"},
      {kMigrate, "-rwxr-xr-x"},
      {kUnit, "-rw-r--r--"},
      // Holds the secrets once filled in; postinst gives it to the service's group.
      {kEnv, "-rw-r-----"},
  };
  if (HM_HAS_ADMIN) want["usr/bin/hm_admin"] = "-rwxr-xr-x";
  // Taking the names from the source tree means a new migration is expected in the package without
  // a change here.
  for (const auto& e : fs::directory_iterator(fs::path(HM_SOURCE_DIR) / "migrations")) {
    if (e.path().extension() == ".sql") {
      want[std::string(kMigrations) + "/" + e.path().filename().string()] = "-rw-r--r--";
      EXPECT_EQ(Read(Root() / kMigrations / e.path().filename()), Read(e.path())) << e.path().filename();
    }
  }
  EXPECT_EQ(Read(Root() / kMigrate), Read(fs::path(HM_SOURCE_DIR) / "scripts/migrate"));

  // "-rw-r--r-- root/root   5112 2026-12-20 09:16 ./usr/share/hollowmark/migrations/0001_schema.sql"
  Ran listing = Exec({"dpkg-deb", "-c", deb_.string()});
  ASSERT_EQ(listing.status, 0) << listing.out;
  // The groups are mode, owner and path. The mode is ten characters, a type letter and nine
  // permission bits, so its first character tells directories from files.
  std::regex entry(R"(^(\S{10}) (\S+)\s+\d+ \S+ \S+ \./(.*)$)");
  std::map<std::string, std::string> files;
  for (const auto& l : Lines(listing.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, entry)) << l;
    std::string mode = m[1], path = m[3];
    EXPECT_EQ(m[2], "root/root") << l;
    if (mode[0] == 'd') {
      EXPECT_EQ(mode, "drwxr-xr-x") << l;
    } else {
      files[path] = mode;
    }
  }
  EXPECT_EQ(files, want);
}

TEST_F(Package, SettingsExampleNamesEverySettingAndHoldsNoSecret) {
  auto env = Assignments(Read(Root() / kEnv));
  for (const auto& [name, value] : env) {
    EXPECT_TRUE(std::regex_match(name, std::regex("[A-Z][A-Z0-9_]*"))) << name;
  }
  // One is called here only for its check that the name occurs exactly once; the value does not
  // matter.
  for (const char* name : {"DATABASE_URL", "SMTP_TIMEOUT", "SMTP_HOST", "SMTP_PORT", "SMTP_USER", "SMTP_PASSWORD",
                           "JWT_SECRET", "S3_HOST", "S3_USER", "S3_PASSWORD", "S3_BUCKET", "FILE_PREFIX_DOMAIN"}) {
    One(env, name);
  }
  for (const char* secret : {"JWT_SECRET", "SMTP_PASSWORD", "S3_PASSWORD"}) EXPECT_EQ(One(env, secret), "") << secret;

  // A server installed and started before anyone filled it in refuses to run
  // rather than sign tokens with a key anybody knows.
  testing::TestDatabase db = testing::TestDatabase::Create();
  // The example file is passed on as shipped except for DATABASE_URL. With a working database, the
  // empty secret is what stops the server.
  std::map<std::string, std::optional<std::string>> vars;
  for (const auto& [name, value] : env) vars[name] = value;
  vars["DATABASE_URL"] = db.Url();
  testing::ServerProcess server({.program = (Root() / kServer).string(), .env = vars});
  EXPECT_EQ(server.WaitExit(), 1) << server.Log();
  EXPECT_NE(server.Log().find("Unable to create token service: JWT_SECRET is empty"), std::string::npos)
      << server.Log();
}

TEST_F(Package, UnitPassesSystemdChecks) {
  const std::string unit_text = Read(Root() / kUnit);
  auto unit = Assignments(unit_text);
  const std::string exec = One(unit, "ExecStart");
  // This must hold before substr(1) below, which strips the slash to look the program up under
  // Root().
  ASSERT_TRUE(exec.starts_with("/")) << exec;
  EXPECT_EQ(fs::status(Root() / exec.substr(1)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
      << exec << " is a program of the package";
  EXPECT_EQ(One(unit, "EnvironmentFile"), "/" + std::string(kEnv)) << "the conffile";
  EXPECT_NE(One(unit, "User"), "");
  EXPECT_NE(One(unit, "User"), "root");

  // Skipping only here lets the checks above run on machines without the tool.
  if (Exec({"systemd-analyze", "--version"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd): the unit is not verified";
  }
  // verify looks for ExecStart's program on this machine: a copy points at the unpacked one.
  fs::path copy = scratch_ / "verify" / "hollowmark-server.service";
  fs::create_directories(copy.parent_path());
  // The multiline flag lets ^ and $ match at each line, so just the ExecStart line is replaced.
  // The temporary stream is closed before verify reads the copy.
  std::ofstream(copy) << std::regex_replace(unit_text, std::regex("^ExecStart=.*$", std::regex::multiline),
                                            "ExecStart=" + (Root() / kServer).string());
  Ran verify = Exec({"systemd-analyze", "verify", copy.string()});
  // A failure that never mentions the unit is put down to the environment and skipped; one that
  // names it goes on to the checks below.
  if (verify.status != 0 && verify.out.find("hollowmark-server.service") == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze verify cannot run here: " << verify.out;
  }
  // Unknown or misspelt options are only warnings: any word from it is a failure.
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");

  // systemd's own score of the sandbox (0 = tight, 10 = none). It is 1.2 now, and
  // dropping any one of the hardening options takes it to 1.3 or more.
  Ran security = Exec({"systemd-analyze", "security", "--offline=true", copy.string()});
  // The match holds iterators into security.out, so that string must stay alive and unchanged
  // while m is used.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(security.out, m, std::regex(R"(Overall exposure level for \S+: (\d+\.\d+))")))
      << security.out;
  EXPECT_LE(std::stod(m[1]), 1.2) << security.out;
}

// An operator's first night: an empty database migrated by the packaged runner,
// then the packaged server, with writable-and-executable memory refused as the
// unit's MemoryDenyWriteExecute=yes does.
TEST_F(Package, MigratesAnEmptyDatabaseAndServesOnBothPorts) {
  const char* admin_env = std::getenv("HM_TEST_PG");
  ASSERT_NE(admin_env, nullptr) << "run with ./dev test";
  const std::string admin = admin_env;
  // The process id keeps test processes running at the same time from choosing the same database
  // name.
  const std::string name = "pkg_" + std::to_string(getpid());
  // Equal first and last positions rule out a second occurrence, so the replacement below cannot
  // change two places.
  ASSERT_EQ(admin.find("dbname=postgres"), admin.rfind("dbname=postgres")) << admin;
  const std::string url = std::regex_replace(admin, std::regex("dbname=postgres"), "dbname=" + name);
  Ran created = Exec({"psql", "-X", "-q", admin, "-c", "create database " + name});
  ASSERT_EQ(created.status, 0) << created.out;
  // The destructor drops the database even when an ASSERT returns early. Since drop is declared
  // before the server, it is destroyed after it, and "force" ends any sessions still connected.
  struct Drop {
    std::string admin, name;
    ~Drop() { Exec({"psql", "-X", "-q", admin, "-c", "drop database if exists " + name + " with (force)"}); }
  } drop{admin, name};

  // Without arguments it reads DATABASE_URL and the migrations beside it.
  Ran first = Exec({(Root() / kMigrate).string()}, {{"DATABASE_URL", url}});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("==> migration 0001_schema"), std::string::npos) << first.out;
  // The second run must succeed and print nothing, which shows that the runner recognises what it
  // has already applied.
  Ran again = Exec({(Root() / kMigrate).string()}, {{"DATABASE_URL", url}});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "") << "nothing applied twice";

  // The same schema as the test stack's template, made by ./dev from the source tree.
  auto schema = [](const std::string& db) {
    // With -At psql prints bare rows with "|" between columns, and -X ignores the user's psqlrc.
    // The fixed order makes the text of two databases directly comparable.
    Ran r = Exec({"psql", "-X", "-At", db, "-c",
                 "select table_name, column_name, data_type, is_nullable, column_default "
                 "from information_schema.columns where table_schema = 'public' order by 1, 2"});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  };
  testing::TestDatabase stack_db = testing::TestDatabase::Create();
  std::string migrated = schema(url);
  // Two empty listings would also compare equal, so this first proves that the migrated one has
  // content.
  EXPECT_NE(migrated.find("schema_migrations|version"), std::string::npos) << migrated;
  EXPECT_EQ(migrated, schema(stack_db.Url()));

  auto env = testing::ServerEnv(url);
  std::string program = (Root() / kServer).string();
  // This call only queries: an unsupported option gives -1, while 0 merely means that no
  // restriction is set yet. When supported, the wrapper becomes the program and receives the
  // server's path in HM_EXEC.
  if (prctl(PR_GET_MDWE, 0L, 0L, 0L, 0L) >= 0) {
    env["HM_EXEC"] = program;
    program = HM_WX_DENIED_EXEC;
  } else {
    std::cout << "This kernel cannot refuse W+X memory (PR_SET_MDWE): the server runs without it.\n";
  }
  testing::ServerProcess server({.program = program, .env = env});
  // The migration has to be finished by this point, since the server is started against the same
  // database.
  ASSERT_TRUE(server.WaitForLog("Serving docs on")) << server.Log();
  ASSERT_TRUE(testing::WaitForPort(8090));

  auto stub = pb::HollowmarkServer::NewStub(grpc::CreateChannel("127.0.0.1:8080", grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    pb::PingRsp rsp;
    grpc::Status st = stub->Ping(&ctx, pb::PingReq(), &rsp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    pb::EchoReq req;
    req.set_text("привет");
    pb::EchoRsp rsp;
    grpc::Status st = stub->Echo(&ctx, req, &rsp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rsp.text(), "привет");
  }
  testing::HttpClient http;
  testing::HttpResponse ping = http.Do("GET", "/api/test/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{}");
  // A call that reads the migrated tables.
  testing::HttpResponse catalog = http.Do("GET", "/api/catalog");
  EXPECT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_NE(catalog.body.find("\"scenarios\""), std::string::npos) << catalog.body;
  // A zero timeout polls without waiting, and nullopt means no exit status yet: the server
  // survived all the calls above.
  EXPECT_EQ(server.WaitExit(std::chrono::milliseconds(0)), std::nullopt) << server.Log();
}

}  // namespace
}  // namespace hollowmark

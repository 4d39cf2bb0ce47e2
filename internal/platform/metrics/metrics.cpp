/*
 * Collects call counts and latencies, and serves them with gauges and process figures as one text
 * page. Servers report through the process-wide Calls pointer, which stays null until it is
 * enabled; each observation finds its method's slot under a lock and then adds to atomics. A
 * scrape runs the other way: the endpoint's handler builds the page afresh, reading the slots,
 * calling the gauges and looking into /proc. The endpoint owns an HTTP server and the thread that
 * runs it, and has to stop the one before joining the other.
 */
#include "internal/platform/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "internal/platform/executor/executor.h"
#include "internal/platform/http/http.h"

namespace hollowmark::platform::metrics {
namespace {

// Status code names as Prometheus exporters of gRPC servers write them.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",           "Canceled",        "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",       "Unavailable",       "DataLoss",        "Unauthenticated"};
// Index into kCodeNames that takes the codes outside the table.
constexpr int kUnknown = 2;

// Written by EnableCalls and read on the reporting threads, hence atomic; it points at a
// function-local static, so nobody frees it through this pointer.
std::atomic<Calls*> process_calls{nullptr};

// Label values come from our own tables, but are escaped all the same.
std::string Escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Stays all zero when /proc/self/stat cannot be read or is too short, and the scrape goes out with
// those zeros.
struct ProcessStat {
  double start_time = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

// From /proc/self/stat (fields after the command name) and /proc/stat's btime.
ProcessStat ReadProcessStat() {
  ProcessStat st;
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
  // counted from the last one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // f[0] is field 3 (state): field n is f[n - 3].
  if (f.size() < 22) return st;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream boot("/proc/stat");
  std::string key;
  double btime = 0;
  while (boot >> key) {
    if (key == "btime") {
      boot >> btime;
      break;
    }
  }
  // Field 22 is the start in clock ticks since boot: at 100 ticks a second, 5000 ticks mean 50
  // seconds after btime.
  st.start_time = btime + std::stod(f[22 - 3]) / ticks;
  st.virtual_bytes = std::stod(f[23 - 3]);
  // Field 24 counts pages, unlike field 23, which is in bytes already.
  st.resident_bytes = std::stod(f[24 - 3]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return st;
}

int OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Leaves out "." and ".."; the other entries are one for each open descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

void WriteProcess(std::string& out) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  ProcessStat st = ReadProcessStat();
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  // Writes any single-valued figure, counters included: `type` only goes into the header.
  auto gauge = [&out](std::string_view name, std::string_view type, std::string_view help, double v) {
    Header(out, name, type, help);
    out += fmt::format("{} {}\n", name, v);
  };
  gauge("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.", cpu);
  gauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", st.resident_bytes);
  gauge("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", st.virtual_bytes);
  gauge("process_open_fds", "gauge", "Number of open file descriptors.", OpenFds());
  gauge("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(fds.rlim_cur));
  gauge("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
        st.start_time);
}

// host and port of "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("METRICS_ADDR: {}: {}", why, address));
  };
  // The last colon parts host from port, so the colons of "[::1]:9090" stay in the host, which
  // then loses its brackets; ":9090" leaves the host empty.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("want host:port");
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits and nothing else, so the conversion below can neither throw nor overflow;
  // 99999 still gets through to the check against 65535.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("bad port");
  }
  int p = std::stoi(std::string(port));
  if (p > 65535) return bad("bad port");  // 0 picks a free one (tests)
  return std::pair{std::string(host), static_cast<uint16_t>(p)};
}

}  // namespace

// The figures of one method. Slots are held by pointer and not erased while the Calls lives, so a
// reference to one stays good after the lock is released, even when the map rehashes.
struct Calls::Slot {
  std::string service, method;
  std::array<std::atomic<uint64_t>, kCodeNames.size()> handled{};
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> buckets{};  // each its own; the last +Inf
  std::atomic<uint64_t> sum_ns{0};
};

Calls::Calls() = default;
Calls::~Calls() = default;

Calls::Slot& Calls::For(std::string_view method) {
  {
    // The usual path: a known method is found under the shared lock, without building a
    // std::string for the key.
    std::shared_lock lock(mu_);
    if (auto it = slots_.find(method); it != slots_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Looks again under the exclusive lock, as another thread may have added the method between the
  // two locks; only a slot that is still null gets filled.
  auto& slot = slots_[std::string(method)];
  if (!slot) {
    slot = std::make_unique<Slot>();
    std::string_view m = method;
    if (!m.empty() && m.front() == '/') m.remove_prefix(1);
    auto slash = m.find('/');
    // "/pkg.Service/Get" gives service "pkg.Service" and method "Get"; a name without an inner
    // slash becomes the method, with an empty service.
    slot->service = std::string(m.substr(0, slash == std::string_view::npos ? 0 : slash));
    slot->method = std::string(slash == std::string_view::npos ? m : m.substr(slash + 1));
  }
  return *slot;
}

void Calls::Observe(std::string_view method, int code, std::chrono::nanoseconds took) {
  Slot& s = For(method);
  if (code < 0 || code >= static_cast<int>(kCodeNames.size())) code = kUnknown;
  s.handled[code].fetch_add(1, std::memory_order_relaxed);
  double seconds = std::chrono::duration<double>(took).count();
  // The first bound not below the time, so a bound belongs to its own bucket: 0.003 s lands in
  // index 3 (0.005), and anything above 10 s in the extra last one.
  auto bucket = std::lower_bound(kLatencyBuckets.begin(), kLatencyBuckets.end(), seconds) - kLatencyBuckets.begin();
  s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing; cast to unsigned as it is, it would wreck the sum.
  s.sum_ns.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, took.count())), std::memory_order_relaxed);
}

void Calls::Write(std::string& out) const {
  // Only the pointers are gathered under the lock. Sorting and formatting run without it, so a
  // scrape does not hold up the first call of a new method; counts may move on meanwhile.
  std::vector<const Slot*> slots;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, slot] : slots_) slots.push_back(slot.get());
  }
  std::sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) {
    return std::tie(a->service, a->method) < std::tie(b->service, b->method);
  });
  auto labels = [](const Slot& s) {
    return fmt::format(R"(grpc_service="{}",grpc_method="{}",grpc_type="unary")", Escape(s.service), Escape(s.method));
  };
  Header(out, "grpc_server_handled_total", "counter", "Calls answered, by call and status code.");
  for (const Slot* s : slots) {
    for (size_t code = 0; code < kCodeNames.size(); ++code) {
      uint64_t n = s->handled[code].load(std::memory_order_relaxed);
      // Codes that have not occurred are left out, which spares up to 17 lines a method.
      if (n != 0) out += fmt::format("grpc_server_handled_total{{{},grpc_code=\"{}\"}} {}\n", labels(*s), kCodeNames[code], n);
    }
  }
  Header(out, "grpc_server_handling_seconds", "histogram", "Time from a call's arrival to its answer, in seconds.");
  for (const Slot* s : slots) {
    std::string l = labels(*s);
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= kLatencyBuckets.size(); ++b) {
      // Stored buckets are separate, while the format wants each to include the smaller ones: 2,
      // 3, 1 is written as 2, 5, 6.
      cumulative += s->buckets[b].load(std::memory_order_relaxed);
      std::string le = b < kLatencyBuckets.size() ? fmt::format("{}", kLatencyBuckets[b]) : "+Inf";
      out += fmt::format("grpc_server_handling_seconds_bucket{{{},le=\"{}\"}} {}\n", l, le, cumulative);
    }
    out += fmt::format("grpc_server_handling_seconds_sum{{{}}} {}\n", l,
                       static_cast<double>(s->sum_ns.load(std::memory_order_relaxed)) / 1e9);
    // The running total, not a counter of its own, so the count agrees with the +Inf bucket even
    // while calls are being observed.
    out += fmt::format("grpc_server_handling_seconds_count{{{}}} {}\n", l, cumulative);
  }
}

Calls* ProcessCalls() { return process_calls.load(std::memory_order_acquire); }

Calls& EnableCalls() {
  static Calls calls;
  // The release store pairs with the acquire load in ProcessCalls: a thread that sees the pointer
  // also sees the constructed Calls.
  process_calls.store(&calls, std::memory_order_release);
  return calls;
}

std::string Text(const Calls* calls, const std::vector<Gauge>& gauges) {
  std::string out;
  if (calls != nullptr) calls->Write(out);
  for (const Gauge& g : gauges) {
    Header(out, g.name, g.counter ? "counter" : "gauge", g.help);
    out += fmt::format("{} {}\n", g.name, g.read());
  }
  WriteProcess(out);
  return out;
}

// Lives on the heap, so its address holds when ownership moves into the Endpoint; the request
// handler and the serving thread both keep that raw address.
struct Endpoint::Impl {
  std::vector<Gauge> gauges;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::once_flag stopped;
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() { Stop(); }

Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view address, std::vector<Gauge> gauges) {
  HM_ASSIGN_OR_RETURN(auto host_port, SplitAddress(address));
  auto impl = std::make_unique<Impl>();
  impl->gauges = std::move(gauges);
  http::Options options;
  options.host = host_port.first;
  options.port = host_port.second;
  options.threads = 1;  // a scrape now and then
  Impl* self = impl.get();
  impl->server = std::make_unique<http::Server>(options, [self](http::Request&& req, const http::Peer&, http::Reply reply) {
    http::Response res;
    res.version(req.version());
    res.set(http::beast_http::field::content_type, "text/plain; charset=utf-8");
    // The path is judged before the method, so a POST elsewhere gets 404, not 405. The match is
    // exact: "/metrics?x=1" is not found either.
    if (req.target() != "/metrics") {
      res.result(http::beast_http::status::not_found);
      res.body() = "404 page not found\n";
    } else if (req.method() != http::beast_http::verb::get && req.method() != http::beast_http::verb::head) {
      res.result(http::beast_http::status::method_not_allowed);
      res.set(http::beast_http::field::allow, "GET, HEAD");
      res.body() = "405 method not allowed\n";
    } else {
      res.result(http::beast_http::status::ok);
      res.set(http::beast_http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res.body() = Text(ProcessCalls(), self->gauges);
    }
    reply(std::move(res));
  });
  // Binds before the thread starts, so a failure returns to the caller with no thread to join.
  HM_RETURN_IF_ERROR(impl->server->Listen());
  impl->serving = std::thread([self] {
    executor::NameThread("hm-metrics");
    self->server->Serve();
  });
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

uint16_t Endpoint::Port() const { return impl_->server->Port(); }

void Endpoint::Stop() {
  // The destructor calls this too, so it must bear repeating; a second caller waits until the
  // first is done. Not to be called from a gauge, since the serving thread cannot join itself.
  std::call_once(impl_->stopped, [this] {
    // Stopping comes first: the join waits for Serve to return.
    impl_->server->Stop();
    if (impl_->serving.joinable()) impl_->serving.join();
  });
}

}  // namespace hollowmark::platform::metrics

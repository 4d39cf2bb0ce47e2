#include "internal/platform/fiber/fiber.h"

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <fmt/format.h>

#include "internal/platform/log/log.h"

// The sanitizers follow a switch of stacks only when told of it.
#if defined(__SANITIZE_ADDRESS__)
#define HM_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define HM_FIBER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HM_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define HM_FIBER_TSAN 1
#endif
#endif
#ifdef HM_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef HM_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace hollowmark::platform::fiber {
namespace {

namespace asio = boost::asio;
namespace bctx = boost::context;

// Deep enough for a call with its answer's JSON; a guard page below it.
constexpr std::size_t kStackBytes = 256 * 1024;
// Stacks a thread keeps for its next fibers.
constexpr std::size_t kStacksKept = 16;

// What Home's destructor makes a waiting fiber's wait throw.
struct Unwound {};

std::atomic<int64_t> g_stall_ns{100'000'000};
std::atomic<uint64_t> g_stalls{0};
std::atomic<int64_t> g_stall_logged{INT64_MIN};  // steady clock, ns

// A stretch of a loop's thread that ran `call` (empty: none named).
void Stretch(std::chrono::steady_clock::duration took, std::string_view call) {
  const int64_t limit = g_stall_ns.load(std::memory_order_relaxed);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  if (limit <= 0 || ns <= limit) return;
  g_stalls.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = g_stall_logged.load(std::memory_order_relaxed);
  constexpr int64_t kMinute = 60'000'000'000;
  if ((last != INT64_MIN && now - last < kMinute) || !g_stall_logged.compare_exchange_strong(last, now)) return;
  log::Line(fmt::format("цикл событий занят {} мс вызовом {}", ns / 1'000'000,
                        call.empty() ? std::string_view("без имени") : call));
}

struct Fiber;

}  // namespace

// Where wakes from other threads are posted: the loop's io_context while
// its Home lives, nowhere after.
struct Mailbox {
  explicit Mailbox(asio::io_context& c) : ioc(&c) {}
  std::mutex mu;
  asio::io_context* ioc;  // guarded by mu
};

struct Parking {
  Parking(Fiber* f, std::shared_ptr<Mailbox> m) : fiber(f), mailbox(std::move(m)) {}
  Fiber* fiber;
  std::shared_ptr<Mailbox> mailbox;
  // Read and written on the loop's thread only. Set once the wait it stands
  // for has ended, or when another wait has taken its place: a late wake
  // then touches nothing.
  bool done = false;
  void Resume();
};

struct Home::Impl {
  explicit Impl(asio::io_context& c) : ioc(c), mailbox(std::make_shared<Mailbox>(c)) {}
  asio::io_context& ioc;
  std::shared_ptr<Mailbox> mailbox;
  bool closing = false;
  std::vector<Fiber*> fibers;  // started and not ended
};

namespace {

struct Fiber {
  explicit Fiber(Home::Impl* h) : home(h) {}
  Home::Impl* home;
  bctx::fiber self;  // the fiber, while it does not run
  bctx::fiber back;  // the loop's side, while it runs
  std::shared_ptr<Parking> parking;  // its latest wait
  std::string_view call;             // what it runs, for the stall report
#ifdef HM_FIBER_ASAN
  const void* bottom = nullptr;
  std::size_t size = 0;
  void* fake = nullptr;
  const void* loop_bottom = nullptr;
  std::size_t loop_size = 0;
#endif
#ifdef HM_FIBER_TSAN
  void* tsan = __tsan_create_fiber(0);
  void* loop_tsan = nullptr;
#endif
};

thread_local Fiber* t_current = nullptr;

// A thread keeps a few stacks: mapping one and its guard page costs two
// system calls.
struct StackCache {
  std::vector<bctx::stack_context> free;
  ~StackCache() {
    bctx::protected_fixedsize_stack stacks(kStackBytes);
    for (auto& s : free) stacks.deallocate(s);
  }
};
thread_local StackCache t_stacks;

struct CachedStack {
  Fiber* fiber;
  bctx::stack_context allocate() {
    bctx::stack_context s;
    if (t_stacks.free.empty()) {
      t_stacks.free.reserve(kStacksKept);
      s = bctx::protected_fixedsize_stack(kStackBytes).allocate();
    } else {
      s = t_stacks.free.back();
      t_stacks.free.pop_back();
    }
#ifdef HM_FIBER_ASAN
    fiber->bottom = static_cast<const char*>(s.sp) - s.size;
    fiber->size = s.size;
#endif
    return s;
  }
  void deallocate(bctx::stack_context& s) noexcept {
    if (t_stacks.free.size() < t_stacks.free.capacity()) {
      t_stacks.free.push_back(s);
    } else {
      bctx::protected_fixedsize_stack(kStackBytes).deallocate(s);
    }
  }
};

// Called on the loop's side of a switch into `f`; `loop_fake` lives there.
void SwitchingIn([[maybe_unused]] Fiber* f, [[maybe_unused]] void** loop_fake) {
#ifdef HM_FIBER_ASAN
  __sanitizer_start_switch_fiber(loop_fake, f->bottom, f->size);
#endif
#ifdef HM_FIBER_TSAN
  f->loop_tsan = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
}

void BackOnLoop([[maybe_unused]] void* loop_fake) {
#ifdef HM_FIBER_ASAN
  __sanitizer_finish_switch_fiber(loop_fake, nullptr, nullptr);
#endif
}

// On the fiber, after a switch into it; `first` at its start.
void InFiber([[maybe_unused]] Fiber* f, [[maybe_unused]] bool first) {
#ifdef HM_FIBER_ASAN
  __sanitizer_finish_switch_fiber(first ? nullptr : f->fake, &f->loop_bottom, &f->loop_size);
#endif
}

// On the fiber, before it switches to the loop; `last` when it ends.
void SwitchingOut([[maybe_unused]] Fiber* f, [[maybe_unused]] bool last) {
#ifdef HM_FIBER_ASAN
  __sanitizer_start_switch_fiber(last ? nullptr : &f->fake, f->loop_bottom, f->loop_size);
#endif
#ifdef HM_FIBER_TSAN
  __tsan_switch_to_fiber(f->loop_tsan, 0);
#endif
}

void End(Fiber* f) {
  Home::Impl* home = f->home;
  std::erase(home->fibers, f);
  if (f->parking) f->parking->done = true;
#ifdef HM_FIBER_TSAN
  __tsan_destroy_fiber(f->tsan);
#endif
  delete f;
}

// On the loop's side: runs `f` until it waits or ends.
void Resume(Fiber* f) {
  Fiber* outer = t_current;
  t_current = f;
  void* loop_fake = nullptr;
  const auto start = std::chrono::steady_clock::now();
  SwitchingIn(f, &loop_fake);
  f->self = std::move(f->self).resume();
  BackOnLoop(loop_fake);
  t_current = outer;
  Stretch(std::chrono::steady_clock::now() - start, f->call);
  if (!f->self) End(f);
}

// On the fiber: back to the loop until something resumes it.
void Suspend(Fiber* f) {
  SwitchingOut(f, false);
  f->back = std::move(f->back).resume();
  InFiber(f, false);
  if (f->parking) f->parking->done = true;
  if (f->home->closing) throw Unwound{};
}

std::shared_ptr<Parking> NewParking(Fiber* f) {
  if (f->parking) f->parking->done = true;
  f->parking = std::make_shared<Parking>(f, f->home->mailbox);
  return f->parking;
}

void Poll(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, static_cast<int>(timeout.count()));
}

}  // namespace

void Parking::Resume() {
  if (done) return;
  done = true;
  fiber::Resume(fiber);
}

Home::Home(asio::io_context& ioc) : impl_(std::make_unique<Impl>(ioc)) {}

Home::~Home() {
  impl_->closing = true;
  while (!impl_->fibers.empty()) Resume(impl_->fibers.back());
  std::lock_guard lock(impl_->mailbox->mu);
  impl_->mailbox->ioc = nullptr;
}

int Home::Live() const { return static_cast<int>(impl_->fibers.size()); }

void Home::Start(std::function<void()> task) {
  auto* f = new Fiber(impl_.get());
  impl_->fibers.push_back(f);
  f->self = bctx::fiber(std::allocator_arg, CachedStack{f}, [f, task = std::move(task)](bctx::fiber&& back) mutable {
    f->back = std::move(back);
    InFiber(f, true);
    try {
      task();
    } catch (const Unwound&) {
    }
    task = nullptr;  // what it holds goes on the fiber
    SwitchingOut(f, true);
    return std::move(f->back);
  });
  Resume(f);
}

namespace {
thread_local Home* t_home = nullptr;
}  // namespace

AtHome::AtHome(Home& home) : outer_(t_home) { t_home = &home; }
AtHome::~AtHome() { t_home = outer_; }

bool StartHere(std::function<void()>& task) {
  if (t_home == nullptr || t_current != nullptr) return false;
  t_home->Start(std::move(task));
  return true;
}

bool OnFiber() { return t_current != nullptr; }

Running::Running(std::string_view call) : call_(call) {
  if (t_current != nullptr) {
    t_current->call = call;
  } else if (t_home != nullptr) {
    start_ = std::chrono::steady_clock::now();
  }
}

Running::~Running() {
  if (start_ != std::chrono::steady_clock::time_point{}) Stretch(std::chrono::steady_clock::now() - start_, call_);
}

void SetStallThreshold(std::chrono::nanoseconds threshold) { g_stall_ns.store(threshold.count()); }

uint64_t Stalls() { return g_stalls.load(std::memory_order_relaxed); }

namespace {

void AbortInDebug([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  std::fprintf(stderr, "%s may block, and runs on a loop's thread or a fiber\n", what);
  std::abort();
#endif
}

std::atomic<MisplacedHandler> g_misplaced{&AbortInDebug};

}  // namespace

void MayBlock(const char* what) {
  if (t_current == nullptr && t_home == nullptr) return;
  g_misplaced.load(std::memory_order_relaxed)(what);
}

MisplacedHandler SetMisplaced(MisplacedHandler handler) { return g_misplaced.exchange(handler); }

void WaitFd(int fd, short events, std::chrono::milliseconds timeout) {
  Fiber* f = t_current;
  if (f == nullptr || f->home->closing) return Poll(fd, events, timeout);
  asio::posix::stream_descriptor socket(f->home->ioc);
  boost::system::error_code ec;
  socket.assign(fd, ec);
  if (ec) return Poll(fd, events, timeout);
  // The descriptor stays its owner's: released, never closed, here.
  struct Released {
    asio::posix::stream_descriptor& s;
    ~Released() { s.release(); }
  } released{socket};
  asio::steady_timer timer(f->home->ioc, timeout);
  auto resume = [parking = NewParking(f)](const boost::system::error_code&) { parking->Resume(); };
  if (events & POLLIN) socket.async_wait(asio::posix::descriptor_base::wait_read, resume);
  if (events & POLLOUT) socket.async_wait(asio::posix::descriptor_base::wait_write, resume);
  timer.async_wait(resume);
  Suspend(f);
}

void Waker::Wake() const {
  if (!parking_) return;
  Mailbox& m = *parking_->mailbox;
  std::lock_guard lock(m.mu);
  if (m.ioc != nullptr) asio::post(*m.ioc, [p = parking_] { p->Resume(); });
}

Waker Park() {
  Waker w;
  if (t_current != nullptr) w.parking_ = NewParking(t_current);
  return w;
}

void Sleep(const Waker& waker, std::chrono::milliseconds timeout) {
  Fiber* f = t_current;
  Parking* p = waker.parking_.get();
  if (f == nullptr || p == nullptr || p->fiber != f || p->done || f->home->closing) return;
  asio::steady_timer timer(f->home->ioc, timeout);
  timer.async_wait([parking = waker.parking_](const boost::system::error_code&) { parking->Resume(); });
  Suspend(f);
}

}  // namespace hollowmark::platform::fiber

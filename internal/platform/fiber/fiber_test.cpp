#include "internal/platform/fiber/fiber.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "tests/support/loop_ticks.h"

namespace hollowmark::platform::fiber {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int in() const { return fds[0]; }
  void Put() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  bool Open() const { return ::fcntl(fds[0], F_GETFD) != -1; }
};

// Many fibers wait on one loop; the thread serves the rest meanwhile, and
// each resumes on it once its descriptor is ready, in the order they become so.
TEST(Fiber, WaitsYieldToTheLoopAndResumeOnItsThread) {
  asio::io_context ioc;
  Home home(ioc);
  constexpr int kFibers = 100;
  std::vector<Pipe> pipes(kFibers);
  std::vector<int> ended;
  bool wrong_thread = false;
  const auto loop_thread = std::this_thread::get_id();
  for (int i = 0; i < kFibers; ++i) {
    home.Start([&, i] {
      EXPECT_TRUE(OnFiber());
      WaitFd(pipes[i].in(), POLLIN, 10s);
      if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
      ended.push_back(i);
    });
  }
  EXPECT_EQ(home.Live(), kFibers);
  EXPECT_TRUE(ended.empty());
  EXPECT_FALSE(OnFiber());
  asio::post(ioc, [&] {
    for (int i = kFibers - 1; i >= 0; i -= 2) pipes[i].Put();
  });
  asio::steady_timer later(ioc, 20ms);
  later.async_wait([&](auto) {
    for (int i = kFibers - 2; i >= 0; i -= 2) pipes[i].Put();
  });
  ioc.run();
  ASSERT_EQ(ended.size(), static_cast<size_t>(kFibers));
  EXPECT_EQ(ended.front() % 2, 1);
  EXPECT_EQ(ended.back() % 2, 0);
  EXPECT_FALSE(wrong_thread);
  EXPECT_EQ(home.Live(), 0);
  for (const Pipe& p : pipes) EXPECT_TRUE(p.Open()) << "a wait closed its descriptor";
}

// StartHere starts on the home the thread is at, and nowhere else.
TEST(Fiber, StartHereNeedsAHomeAndAPlainThread) {
  asio::io_context ioc;
  Home home(ioc);
  int ran = 0;
  std::function<void()> task = [&] { ++ran; };
  EXPECT_FALSE(StartHere(task));
  EXPECT_TRUE(task) << "a refused task is left to its caller";
  {
    AtHome at(home);
    home.Start([&] {
      std::function<void()> inner = [&] { ++ran; };
      EXPECT_FALSE(StartHere(inner)) << "a fiber does not start another here";
    });
    EXPECT_TRUE(StartHere(task));
  }
  EXPECT_FALSE(StartHere(task));
  EXPECT_EQ(ran, 1);
}

// Code that may block is refused on a loop's thread and on a fiber: the
// handler hears of it (debug builds abort by default), a plain thread passes.
TEST(Fiber, MayBlockIsRefusedOnALoopAndOnAFiber) {
  static std::vector<std::string> heard;
  heard.clear();
  MisplacedHandler before = SetMisplaced([](const char* what) { heard.emplace_back(what); });
  asio::io_context ioc;
  Home home(ioc);
  MayBlock("plain");
  home.Start([] { MayBlock("on a fiber"); });
  {
    AtHome at(home);
    MayBlock("on a loop");
  }
  MayBlock("plain again");
  SetMisplaced(before);
  EXPECT_EQ(heard, (std::vector<std::string>{"on a fiber", "on a loop"}));
}

// A call that spins on the loop, answered there or on a fiber, is counted;
// the first stall of a minute is logged with its call, the next only counted.
TEST(Fiber, ALongStretchOfTheLoopIsAStall) {
  SetStallThreshold(20ms);
  auto spin = [] {
    for (auto until = Clock::now() + 30ms; Clock::now() < until;) {
    }
  };
  asio::io_context ioc;
  Home home(ioc);
  const uint64_t before = Stalls();
  ::testing::internal::CaptureStderr();
  {
    AtHome at(home);
    home.Start([&] {
      Running running("/test.Service/Spin");
      spin();
    });
    {
      Running running("/test.Service/Instant");
      spin();
    }
    {
      Running quick("/test.Service/Quick");
    }
  }
  {
    Running off_loop("/test.Service/OffLoop");
    spin();
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  SetStallThreshold(100ms);
  EXPECT_EQ(Stalls() - before, 2u);
  EXPECT_NE(logged.find("цикл событий занят"), std::string::npos) << logged;
  EXPECT_NE(logged.find("/test.Service/Spin"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("/test.Service/Instant"), std::string::npos) << "one line a minute: " << logged;
}

TEST(FiberDeathTest, MayBlockOnAFiberAbortsInADebugBuild) {
  asio::io_context ioc;
  Home home(ioc);
  EXPECT_DEBUG_DEATH(home.Start([] { MayBlock("bcrypt"); }), "bcrypt may block");
}

TEST(Fiber, WaitEndsAtItsTimeoutAndPollsOffAFiber) {
  asio::io_context ioc;
  Home home(ioc);
  Pipe quiet;
  Clock::duration waited{};
  home.Start([&] {
    auto start = Clock::now();
    WaitFd(quiet.in(), POLLIN, 30ms);
    waited = Clock::now() - start;
  });
  ioc.run();
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(quiet.Open());

  // Off a fiber the thread itself waits.
  auto start = Clock::now();
  WaitFd(quiet.in(), POLLIN, 30ms);
  EXPECT_GE(Clock::now() - start, 30ms);
  quiet.Put();
  start = Clock::now();
  WaitFd(quiet.in(), POLLIN, 10s);
  EXPECT_LT(Clock::now() - start, 5s);
}

// A sleep ends at a wake from another thread; a wake that comes after its
// sleep has ended does not cut the fiber's next wait short.
TEST(Fiber, SleepEndsAtItsWakeAndALateWakeTouchesNothing) {
  asio::io_context ioc;
  Home home(ioc);
  Pipe pipe;
  std::thread waker;
  Clock::duration slept{}, waited{};
  home.Start([&] {
    Waker w = Park();
    ASSERT_TRUE(w);
    waker = std::thread([w] {
      std::this_thread::sleep_for(50ms);
      w.Wake();
      w.Wake();
    });
    auto start = Clock::now();
    Sleep(w, 10s);
    slept = Clock::now() - start;

    Waker stale = Park();
    Sleep(stale, 1ms);
    stale.Wake();
    start = Clock::now();
    WaitFd(pipe.in(), POLLIN, 10s);
    waited = Clock::now() - start;
  });
  // The loop goes on while the fiber sleeps.
  hollowmark::testing::LoopTicks ticks(ioc, [&] { return home.Live() > 0; });
  asio::steady_timer put(ioc, 150ms);
  put.async_wait([&](auto) { pipe.Put(); });
  ioc.run();
  waker.join();
  EXPECT_GE(slept, 50ms);
  EXPECT_LT(slept, 5s);
  EXPECT_GE(ticks.Count(), 5) << "the loop stood still while the fiber slept";
  EXPECT_GE(waited, 40ms) << "a stale wake ended a later wait";
  EXPECT_FALSE(Waker{});
  EXPECT_FALSE(Park()) << "off a fiber";
}

// A stop cut short leaves fibers waiting: the home unwinds them, their
// destructors run (and may wait, which then polls), descriptors stay open.
TEST(Fiber, DestroyingTheHomeUnwindsWaitingFibers) {
  asio::io_context ioc;
  auto home = std::make_unique<Home>(ioc);
  std::vector<Pipe> pipes(4);
  int unwound = 0;
  struct Guard {
    int& count;
    int fd;
    ~Guard() {
      WaitFd(fd, POLLIN, 1ms);
      ++count;
    }
  };
  for (int i = 0; i < 3; ++i) {
    home->Start([&, i] {
      Guard g{unwound, pipes[i].in()};
      WaitFd(pipes[i].in(), POLLIN, 10s);
      ADD_FAILURE() << "the wait came back";
    });
  }
  home->Start([&] {
    Guard g{unwound, pipes[3].in()};
    Waker w = Park();
    Sleep(w, 10s);
    ADD_FAILURE() << "the sleep came back";
  });
  EXPECT_EQ(home->Live(), 4);
  home.reset();
  EXPECT_EQ(unwound, 4);
  for (const Pipe& p : pipes) EXPECT_TRUE(p.Open());
}

}  // namespace
}  // namespace hollowmark::platform::fiber

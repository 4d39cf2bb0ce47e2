#include "internal/platform/executor/executor.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "internal/platform/fiber/fiber.h"
#include "tests/support/loop_ticks.h"

namespace hollowmark::platform::executor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Work that may block runs on the blocking pool while the fiber sleeps and
// the loop goes on; off a fiber it runs in place.
TEST(Blocking, WorkRunsBesideTheLoop) {
  asio::io_context ioc;
  fiber::Home home(ioc);
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worked_on;
  std::string pool_name;
  home.Start([&] {
    Blocking([&] {
      std::this_thread::sleep_for(60ms);
      worked_on = std::this_thread::get_id();
      pool_name = ThreadName();
    });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  });
  hollowmark::testing::LoopTicks ticks(ioc, [&] { return home.Live() > 0; });
  ioc.run();
  EXPECT_NE(worked_on, loop_thread);
  EXPECT_EQ(pool_name, "hm-blocking");
  EXPECT_GE(ticks.Count(), 5) << "the loop stood still while the work ran";
  Blocking([&] { worked_on = std::this_thread::get_id(); });
  EXPECT_EQ(worked_on, loop_thread);
}

// The work uses the fiber's frame until it is over: a home unwinding its
// fibers waits for it.
TEST(Blocking, AnUnwoundFiberWaitsForItsWork) {
  asio::io_context ioc;
  auto home = std::make_unique<fiber::Home>(ioc);
  bool worked = false;
  home->Start([&] {
    bool mine = false;
    Blocking([&] {
      std::this_thread::sleep_for(50ms);
      mine = true;
      worked = mine;
    });
    ADD_FAILURE() << "the blocking wait came back";
  });
  home.reset();
  EXPECT_TRUE(worked);
}

// Run in place on a loop's thread, the work would hold up the loop.
TEST(Blocking, InPlaceOnALoopIsRefused) {
  static std::vector<std::string> heard;
  heard.clear();
  fiber::MisplacedHandler before = fiber::SetMisplaced([](const char* what) { heard.emplace_back(what); });
  asio::io_context ioc;
  fiber::Home home(ioc);
  Blocking([] {});
  {
    fiber::AtHome at(home);
    Blocking([] {});
  }
  fiber::SetMisplaced(before);
  EXPECT_EQ(heard, (std::vector<std::string>{"executor::Blocking's work"}));
}

// A name longer than the kernel keeps is cut, not refused.
TEST(NameThread, KeepsFifteenBytes) {
  std::string seen;
  std::thread([&] {
    NameThread("hm-a-very-long-thread-name");
    seen = ThreadName();
  }).join();
  EXPECT_EQ(seen, "hm-a-very-long-");
}

}  // namespace
}  // namespace hollowmark::platform::executor

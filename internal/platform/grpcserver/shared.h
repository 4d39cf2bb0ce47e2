#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>

#include "internal/platform/fiber/fiber.h"
#include "internal/platform/grpcserver/grpcserver.h"

namespace hollowmark::platform::grpcserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Connection;

// One I/O thread's io_context and the connections it serves. Calls hold it, so
// that a worker finishing a call after the server has gone posts nowhere.
struct Loop {
  asio::io_context ioc{1};
  // Makes the io_context's reactor (and its descriptors) now: at the first
  // connection the descriptor table may be full, and asio would throw.
  asio::steady_timer reactor_now{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;  // on the loop's thread
  // Calls that wait only for the database run here (fiber::StartHere); the
  // server's end unwinds those still waiting, which hold this loop.
  std::optional<fiber::Home> fibers{std::in_place, ioc};
  // Ticks while the server serves: idle connections and answers stuck
  // behind a closed window are looked for at each.
  asio::steady_timer sweep{ioc};

  // Posts unless the server has gone (then nothing would run it, and the
  // handler would keep the call, which keeps this loop, alive forever).
  template <typename F>
  void Post(F&& f) {
    std::lock_guard lock(mu_);
    if (!closed_) asio::post(ioc, std::forward<F>(f));
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

// The loop whose thread this is, if any.
inline thread_local Loop* current_loop = nullptr;

// What every connection of one server reads; lives as long as the server.
struct Shared {
  Options options;
  std::unordered_map<std::string, UnaryHandler> unary;
  std::unordered_map<std::string, StreamHandler> stream;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};  // Stop, or the end of a Shutdown
  std::atomic<bool> shutting{false};  // Shutdown called
  std::function<void()> on_connection_gone;
  // Every started connection, for the cap's pick of the one to close. A
  // connection leaves it first thing when destroyed.
  std::mutex registry_mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> registry;  // guarded by registry_mu
};

}  // namespace hollowmark::platform::grpcserver

#include "internal/platform/grpcserver/grpcserver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "internal/platform/executor/executor.h"
#include "internal/platform/fiber/fiber.h"
#include "internal/platform/grpcserver/connection.h"
#include "internal/platform/grpcserver/shared.h"
#include "internal/platform/listen/idle.h"
#include "internal/platform/listen/listen.h"

namespace hollowmark::platform::grpcserver {
namespace {

int DefaultThreads() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  // Half the cores, from 1 to 6: 8 cores give 4 threads and 32 give 6. An unknown count is
  // reported as 0 and gives 1.
  return std::clamp(cores / 2, 1, 6);
}

}  // namespace

// The listening socket lives on the io_context of the thread that calls
// Serve; the connections on the loops, one thread each.
struct Server::Impl {
  Shared shared;
  std::vector<std::shared_ptr<Loop>> loops;
  asio::io_context accept_ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work{
      asio::make_work_guard(accept_ioc)};
  tcp::acceptor acceptor{accept_ioc};
  asio::steady_timer retry{accept_ioc};
  asio::steady_timer stop_deadline{accept_ioc};
  std::chrono::milliseconds backoff{0};
  std::size_t next = 0;
  bool listening = false;
  bool finished = false;  // on accept_ioc
  // Between the loops' sweeps: fine enough for the shorter of the idle and
  // window timeouts; zero when neither is set.
  std::chrono::milliseconds tick{0};

  explicit Impl(Options o) {
    shared.options = std::move(o);
    int n = shared.options.threads > 0 ? shared.options.threads : DefaultThreads();
    for (int i = 0; i < n; ++i) loops.push_back(std::make_shared<Loop>());
    std::chrono::milliseconds shortest{0};
    for (auto t : {shared.options.idle_timeout, shared.options.window_timeout}) {
      if (t.count() > 0 && (shortest.count() == 0 || t < shortest)) shortest = t;
    }
    using std::chrono::milliseconds;
    if (shortest.count() > 0) tick = std::clamp(shortest / 4, milliseconds(10), milliseconds(1000));
    shared.on_connection_gone = [this] {
      if (shared.shutting.load() && shared.open.load() == 0) {
        asio::post(accept_ioc, [this] {
          if (shared.open.load() == 0) FinishStop();
        });
      }
    };
  }

  ~Impl() {
    // Nothing runs the loops any more: cut what is left here and run what it
    // queued, so that no handler keeps a call (and its loop) alive.
    for (auto& loop : loops) {
      loop->Close();
      Loop* saved = current_loop;
      current_loop = loop.get();
      loop->sweep.cancel();
      std::vector<std::shared_ptr<Connection>> conns;
      for (auto& [ptr, conn] : loop->connections) conns.push_back(conn);
      for (auto& conn : conns) conn->Close();
      conns.clear();
      loop->work.reset();
      loop->ioc.restart();
      loop->ioc.poll();
      loop->fibers.reset();
      loop->connections.clear();
      current_loop = saved;
    }
    shared.on_connection_gone = nullptr;
  }

  void Accept() {
    if (finished || shared.stopping.load()) return;
    auto& loop = loops[next++ % loops.size()];
    acceptor.async_accept(loop->ioc, [this, loop](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || finished) return;
      if (ec) {
        // A full descriptor table fails every accept at once while the
        // connection waits in the queue: pause, longer each time.
        using std::chrono::milliseconds;
        backoff = backoff == milliseconds(0) ? milliseconds(5) : std::min(backoff * 2, milliseconds(1000));
        retry.expires_after(backoff);
        retry.async_wait([this](const error_code& wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      backoff = std::chrono::milliseconds(0);
      // Over the cap the connection idle longest makes room; when none is,
      // the new one is closed at once rather than left waiting.
      if (shared.open.fetch_add(1) >= shared.options.max_connections && !EvictIdlest()) {
        shared.open.fetch_sub(1);
        error_code ignored;
        socket.close(ignored);
        return Accept();
      }
      auto conn = std::make_shared<Connection>(std::move(socket), loop, shared);
      loop->Post([conn] { conn->Start(); });
      Accept();
    });
  }

  // Tells the connection that has gone longest without a call to go; false
  // when every connection has one.
  bool EvictIdlest() {
    std::optional<std::shared_ptr<Connection>> victim;
    {
      std::lock_guard lock(shared.registry_mu);
      victim = listen::ClaimIdlest(shared.registry);
    }
    if (!victim) return false;
    if (auto conn = *victim) conn->loop()->Post([conn] { conn->Evict(); });
    return true;
  }

  // Every tick on each loop: the connections' timeouts.
  void Sweep(Loop* loop) {
    loop->sweep.expires_after(tick);
    loop->sweep.async_wait([this, loop](const error_code& ec) {
      if (ec) return;
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<Connection>> conns;
      conns.reserve(loop->connections.size());
      for (auto& [ptr, conn] : loop->connections) conns.push_back(conn);
      for (auto& conn : conns) conn->Tick(now);
      Sweep(loop);
    });
  }

  // The end of serving, on accept_ioc: the loops cut what is open and stop.
  void FinishStop() {
    if (finished) return;
    finished = true;
    shared.stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    stop_deadline.cancel();
    for (auto& loop : loops) {
      loop->Post([l = loop.get()] {
        l->sweep.cancel();
        std::vector<std::shared_ptr<Connection>> conns;
        for (auto& [ptr, conn] : l->connections) conns.push_back(conn);
        for (auto& conn : conns) conn->Close();
        l->work.reset();
        l->ioc.stop();
      });
    }
    accept_work.reset();
    accept_ioc.stop();
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop only posts its work and does not wait for it, so Serve must have returned before the server
// is destroyed: it runs on members of impl_.
Server::~Server() { Stop(); }

void Server::Unary(std::string method, UnaryHandler handler) {
  // Registering a method again replaces its earlier handler.
  impl_->shared.unary.insert_or_assign(std::move(method), std::move(handler));
}

void Server::Stream(std::string method, StreamHandler handler) {
  impl_->shared.stream.insert_or_assign(std::move(method), std::move(handler));
}

Result<void> Server::Listen() {
  // A second call is harmless, so Serve works with or without an earlier Listen.
  if (impl_->listening) return {};
  HM_RETURN_IF_ERROR(listen::Open(impl_->acceptor, impl_->shared.options.host, impl_->shared.options.port));
  impl_->listening = true;
  return {};
}

uint16_t Server::Port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // 0 while the socket is not open. After Listen it is the port actually bound, which matters when
  // the system was left to choose.
  return ec ? 0 : ep.port();
}

void Server::Serve() {
  Impl& s = *impl_;
  if (!s.listening && !Listen()) return;
  if (s.shared.stopping.load()) return;
  std::vector<std::thread> threads;
  threads.reserve(s.loops.size());
  for (auto& loop : s.loops) {
    threads.emplace_back([l = loop.get()] {
      executor::NameThread("hm-grpc");
      current_loop = l;
      fiber::AtHome home(*l->fibers);
      l->ioc.run();
      current_loop = nullptr;
    });
  }
  if (s.tick.count() > 0) {
    for (auto& loop : s.loops) asio::post(loop->ioc, [&s, l = loop.get()] { s.Sweep(l); });
  }
  s.Accept();
  s.accept_ioc.run();
  for (auto& t : threads) t.join();
}

void Server::Stop() {
  Impl& s = *impl_;
  // Returns without waiting, and may be called from any thread; a second call does nothing.
  if (s.shared.stopping.exchange(true)) return;
  asio::post(s.accept_ioc, [&s] { s.FinishStop(); });
}

void Server::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  if (s.shared.shutting.exchange(true)) return;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  asio::post(s.accept_ioc, [&s, deadline] {
    if (s.finished) return;
    error_code ignored;
    // Ends the pending accept with operation_aborted, on which its handler returns without
    // starting another.
    s.acceptor.close(ignored);
    s.retry.cancel();
    s.stop_deadline.expires_at(deadline);
    // Connections still open at the deadline are cut, and their unfinished calls cancelled.
    s.stop_deadline.async_wait([&s](const error_code& ec) {
      if (!ec) s.FinishStop();
    });
    for (auto& loop : s.loops) {
      loop->Post([l = loop.get()] {
        std::vector<std::shared_ptr<Connection>> conns;
        for (auto& [ptr, conn] : l->connections) conns.push_back(conn);
        for (auto& conn : conns) conn->GoAway();
      });
    }
    // With no connection open, no ~Connection will come to trigger the finish, so it is done here.
    if (s.shared.open.load() == 0) s.FinishStop();
  });
}

}  // namespace hollowmark::platform::grpcserver

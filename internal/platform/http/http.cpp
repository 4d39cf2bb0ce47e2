#include "internal/platform/http/http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "internal/platform/executor/crew.h"
#include "internal/platform/http/session.h"
#include "internal/platform/http/shared.h"
#include "internal/platform/listen/idle.h"
#include "internal/platform/listen/listen.h"

namespace hollowmark::platform::http {

int DefaultThreads() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

namespace {

std::size_t LoopCount(const Options& o) {
  return static_cast<std::size_t>(o.threads > 0 ? o.threads : DefaultThreads());
}

}  // namespace

// The first loop also holds the acceptor, its retry and the stop's deadline.
struct Server::Impl {
  using Loop = executor::Loop;

  std::shared_ptr<Shared> shared;
  std::shared_ptr<executor::Crew> crew;
  std::vector<std::unique_ptr<Loop>>& loops;
  asio::io_context& ioc;  // the first loop's: accepting and stopping
  tcp::acceptor acceptor{ioc};
  bool listening = false;
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  asio::steady_timer stop_deadline{ioc};
  std::size_t next = 0;  // the loop of the next connection

  Impl(Options o, Handler h)
      : shared(std::make_shared<Shared>(std::move(o), std::move(h))),
        crew(std::make_shared<executor::Crew>(LoopCount(shared->options), shared->options.away_threads, "hm-http")),
        loops(crew->Loops()),
        ioc(loops.front()->ioc) {}

  // Connections waiting for room are held by the budget's queue, which the
  // connections hold in turn.
  ~Impl() {
    shared->budget.Drop();
    std::lock_guard lock(shared->tracker.mu);
    shared->tracker.on_last = nullptr;  // it posts to this io_context
  }

  // Once the orderly stop has nothing left to wait for: each loop returns
  // when what it still runs is done. On the first loop.
  void ReleaseLoops() {
    for (auto& loop : loops) asio::post(loop->ioc, [l = loop.get()] { l->work.reset(); });
  }

  // Tells the connection that has waited longest for a request to go; false
  // when every connection is being served.
  bool EvictIdlest() {
    std::optional<std::shared_ptr<Session>> victim;
    {
      std::lock_guard lock(shared->tracker.mu);
      victim = listen::ClaimIdlest(shared->tracker.live);
    }
    if (!victim) return false;
    if (*victim) (*victim)->Evict();
    return true;
  }

  void Accept() {
    if (shared->tracker.stopping) return;
    asio::io_context& home = loops[next++ % loops.size()]->ioc;
    acceptor.async_accept(home, [this, &home](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || shared->tracker.stopping) return;
      if (ec) {
        // Not fatal, but a full descriptor table fails every accept at once
        // while the connection waits in the queue: pause, longer each time,
        // instead of spinning.
        using std::chrono::milliseconds;
        backoff = backoff == milliseconds(0) ? milliseconds(5) : std::min(backoff * 2, milliseconds(1000));
        retry.expires_after(backoff);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      backoff = std::chrono::milliseconds(0);
      // Over the cap the connection that has waited longest for a request
      // makes room; when none waits, the new one is closed at once rather
      // than left waiting in the queue, and its descriptor is back before
      // the next accept.
      if (shared->open.fetch_add(1) >= shared->options.max_connections && !EvictIdlest()) {
        shared->open.fetch_sub(1);
        socket.close(ec);
        return Accept();
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket), shared);
      asio::post(home, [session] { session->Start(); });
      Accept();
    });
  }
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

Result<void> Server::Listen() {
  if (impl_->listening) return {};
  HM_RETURN_IF_ERROR(listen::Open(impl_->acceptor, impl_->shared->options.host, impl_->shared->options.port));
  impl_->listening = true;
  return {};
}

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  if (auto r = Listen(); !r) return r.error();
  impl_->Accept();
  for (auto& loop : impl_->loops) {
    std::thread([crew = impl_->crew, l = loop.get()] { crew->Run(l); }).detach();
  }
  impl_->crew->AwaitEnd();
  impl_->crew->Stop();
  {
    // Connections cut at the stop's deadline may end later, when posting here is no longer possible.
    std::lock_guard lock(impl_->shared->tracker.mu);
    impl_->shared->tracker.on_last = nullptr;
  }
  return Error("http: Server closed");
}

void Server::Stop() {
  impl_->shared->stopped.store(true, std::memory_order_release);
  for (auto& loop : impl_->loops) loop->ioc.stop();
  impl_->crew->Stop();
}

void Server::Shutdown(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  Tracker& tracker = s.shared->tracker;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(tracker.mu);
    if (tracker.stopping.exchange(true)) return;
    // The loops keep running while answers are still being worked on; the
    // last connection to close cancels the deadline and lets them end. Both
    // are posted under the lock, so the cancel never runs before the arming.
    auto deadline = std::chrono::steady_clock::now() + Steady(timeout);
    asio::post(s.ioc, [this, &s, deadline] {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      s.retry.cancel();
      s.stop_deadline.expires_at(deadline);
      s.stop_deadline.async_wait([this](beast::error_code ec) {
        if (!ec) Stop();
      });
    });
    tracker.on_last = [&s] {
      asio::post(s.ioc, [&s] {
        s.stop_deadline.cancel();
        s.ReleaseLoops();
      });
    };
    if (tracker.live.empty()) tracker.on_last();
    for (auto& [key, weak] : tracker.live) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->CloseIfIdle();
}

}  // namespace hollowmark::platform::http

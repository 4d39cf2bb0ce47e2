#pragma once

#include <functional>

// The places where the server's code runs, and what each may do: the loops'
// crew (crew.h), the worker pool (pool.h), the blocking pool (Blocking,
// below) and the fibers of each loop (a Loop's fiber::Home). A call's place
// is its row's placement in internal/app/methods.def; both transports honour
// it the same way.
//
//   place                         threads            may                          must not
//   ----------------------------  -----------------  ---------------------------  ---------------------------
//   an HTTP loop (http::Server)   "hm-http"          read and write sockets,      block: wait for anything
//                                                    answer Instant calls         but its own descriptors
//   a gRPC loop (grpcserver)      "hm-grpc"          the same, on nghttp2         the same
//   a fiber of a loop             its loop's         wait through the fiber       block, hold a lock across
//     (fiber::Home, one a loop)                      library only: Database       a wait, or take long
//                                                    calls (PostgreSQL)           between two waits
//   a thread a REST loop gave     "hm-http"          Blocking calls: mail, the    —
//     its loop to (RunOffLoop)                       object store, bcrypt
//   the worker pool (Pool)        "hm-worker"        Blocking calls of gRPC and   —
//                                                    those REST could not keep
//   the blocking pool             "hm-blocking"      Blocking's work: a name      —
//                                                    lookup, a connection to open
//
// Enforced where it can be: code that may block calls fiber::MayBlock, which
// refuses a loop's thread and a fiber (debug builds abort), and a call that
// holds a loop's thread past LOOP_STALL_THRESHOLD is logged and counted
// (fiber::Running, hollowmark_loop_stalls_total). The server's placement
// test (cmd/hollowmark_server) runs every row of the method table where it
// is placed.
namespace hollowmark::platform::executor {

// Names the calling thread as top, ps and gdb show it (pthread_setname_np:
// 15 bytes at most are kept).
void NameThread(const char* name);

// Runs `work`, which may block (a name to resolve, a connection to make), on
// a thread of the blocking pool (64 at most) while a fiber sleeps, so that its
// loop goes on; off a fiber, right here (fiber::MayBlock first).
void Blocking(const std::function<void()>& work);

}  // namespace hollowmark::platform::executor

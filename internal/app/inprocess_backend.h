#pragma once

#include <memory>

#include "internal/app/dispatch.h"
#include "internal/platform/gateway/backend.h"
#include "internal/platform/executor/pool.h"

namespace hollowmark::app {

// The gateway's backend inside the server: each REST call runs through the
// dispatcher, as a call over gRPC does, on the HTTP thread that read it once
// that thread has handed its connections on (executor::RunOffLoop), or on the
// worker pool where it cannot; a Database call on a fiber of that thread's
// loop (executor::RunOnFiber); a call that answers from memory runs at once.
// It gets what a gRPC hop would give it: the metadata, the deadline of
// Grpc-Timeout, the 4 MiB limit on the request and on the answer
// (RESOURCE_EXHAUSTED), the handler's status. A client that goes away cancels
// its call's context. Borrows the dispatcher and the pool, which must outlive
// every call it was sent.
std::unique_ptr<platform::gateway::Backend> NewInProcessBackend(const Dispatcher& dispatcher,
                                                                platform::executor::Pool& workers);

}  // namespace hollowmark::app

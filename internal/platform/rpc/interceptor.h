#pragma once

#include <functional>
#include <map>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "internal/platform/context/context.h"

namespace hollowmark::platform::rpc {

// What an interceptor learns about a call besides its context.
struct CallInfo {
  // "/package.Service/Method".
  std::string_view full_method;
  // The call's incoming metadata (keys in lower case); never null.
  const std::multimap<grpc::string_ref, grpc::string_ref>* metadata;
};

// Runs the handler with the given (possibly derived) context.
using Handler = std::function<grpc::Status(Context&)>;

// A unary server interceptor: either calls `next` and returns its status
// unchanged, or refuses the call with a status of its own. Called on many
// threads at once.
using UnaryInterceptor =
    std::function<grpc::Status(Context& ctx, const CallInfo& info, const Handler& next)>;

}  // namespace hollowmark::platform::rpc

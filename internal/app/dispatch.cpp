/*
 * Turns the rows of methods.def into a table of callable methods and runs calls through it. The
 * file is expanded twice: first into one typed handler function per row, then into the table that
 * points at those functions. Transports find a row through Methods or FindMethod and pass it to
 * Dispatch, which times Run; Run puts the interceptor around the access check, the game check and
 * the handler, in that order.
 */
#include "internal/app/dispatch.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/fiber/fiber.h"
#include "internal/platform/metrics/metrics.h"

namespace hollowmark::app {
namespace {

using google::protobuf::Message;

// The casts are unchecked: a message of another type than the row's is undefined behaviour.
// Callers create both messages from the row's default instances or compare descriptors first.
#define HM_METHOD(name, req, rsp, access, placement)                                                     \
  grpc::Status handle##name(server& handlers, platform::Context& ctx, const Call& call, const Message& request, \
                            Message& response) {                                                       \
    return handlers.name(ctx, call, static_cast<const msg::req&>(request), static_cast<msg::rsp&>(response)); \
  }
#include "internal/app/methods.def"
#undef HM_METHOD

const std::vector<Method>& table() {
  // Built once, on first use, and not changed afterwards, so pointers and references to rows stay
  // valid for the rest of the program.
  static const std::vector<Method> rows = {
#define HM_METHOD(name, req, rsp, access, placement)                                                      \
  Method{#name, FullMethod(#name), access, placement, &msg::req::default_instance(), &msg::rsp::default_instance(), \
         &handle##name},
#include "internal/app/methods.def"
#undef HM_METHOD
  };
  return rows;
}

}  // namespace

std::span<const Method> Methods() { return table(); }

const Method* FindMethod(std::string_view full_method) {
  static const std::unordered_map<std::string_view, const Method*> byName = [] {
    std::unordered_map<std::string_view, const Method*> index;
    // The keys are views of the rows' own full_method strings, so the index relies on the table
    // staying in place.
    for (const Method& m : table()) index.emplace(m.full_method, &m);
    return index;
  }();
  auto it = byName.find(full_method);
  return it == byName.end() ? nullptr : it->second;
}

grpc::Status CheckMessageSize(size_t size) {
  // The limit itself passes: 4194304 bytes are OK, 4194305 are refused.
  if (size <= kMaxMessageBytes) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("Received message larger than max ({} vs. {})", size, kMaxMessageBytes));
}

grpc::Status Dispatcher::Dispatch(const Method& method, platform::Context& ctx, const Metadata& metadata,
                                  const Message& request, Message& response) const {
  // Stays in scope until the timed call has returned.
  platform::fiber::Running running(method.full_method);
  return platform::metrics::Timed(method.full_method, [&] { return Run(method, ctx, metadata, request, response); });
}

grpc::Status Dispatcher::Run(const Method& method, platform::Context& ctx, const Metadata& metadata,
                             const Message& request, Message& response) const {
  // Borrows Run's arguments by reference, so an interceptor may call it only before it returns
  // itself. Admit reads the context the interceptor passes on, not the original one.
  platform::rpc::Handler next = [&](platform::Context& admitted) -> grpc::Status {
    auto caller = Admit(admitted, method.access);
    if (!caller) return caller.error();
    if (method.access.scope != Access::Scope::kNone) {
      // A returned status ends the call as it is, before the handler runs.
      if (auto answer = handlers_.AdmitToGame(admitted, *caller, method.access, request, response)) return *answer;
    }
    return method.handle(handlers_, admitted, Call{*caller, &metadata}, request, response);
  };
  // Without an interceptor the row's access checks still apply.
  if (!interceptor_) return next(ctx);
  platform::rpc::CallInfo info{method.full_method, &metadata};
  return interceptor_(ctx, info, next);
}

}  // namespace hollowmark::app

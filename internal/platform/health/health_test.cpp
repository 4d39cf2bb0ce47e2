/*
 * Tests the health service against a fake server call, with no transport: the helpers call Check
 * and Watch directly and play the transport's part by calling the observer. The tests take a
 * service through start, serving and stop, and compare the statuses written and the final status
 * of each call. They cover known and unknown names, repeated changes, a client that has gone, and
 * requests that are missing or do not parse.
 */
#include "internal/platform/health/health.h"

#include <gtest/gtest.h>

#include "tests/support/fake_server_call.h"

namespace hollowmark::platform::health {
namespace {

using ::grpc::health::v1::HealthCheckRequest;
using Response = Service::Response;
using testing::FakeServerCall;

constexpr char kOurs[] = "test.Ours";

std::string Ask(const std::string& service) {
  HealthCheckRequest request;
  request.set_service(service);
  return request.SerializeAsString();
}

// A Check's status, or the status it was refused with.
struct Checked {
  grpc::StatusCode code;
  Response::ServingStatus status;
};

// Assumes the answer is there when Check returns. A refused check writes no message, so its status
// stays at UNKNOWN: an unregistered name gives {NOT_FOUND, UNKNOWN}.
Checked Check(Service& health, const std::string& service) {
  auto call = std::make_shared<FakeServerCall>();
  health.Check(call, Ask(service));
  auto status = call->Status();
  EXPECT_TRUE(status.has_value()) << "a check is answered at once";
  auto written = call->WrittenAs<Response>();
  return {status ? status->error_code() : grpc::StatusCode::UNKNOWN,
          written.empty() ? Response::UNKNOWN : written.back().status()};
}

// An open watch: its call, and the observer the transport would hold.
struct Watch {
  // Declared before observer, because members are initialised in this order and the observer is
  // made from call.
  std::shared_ptr<FakeServerCall> call = std::make_shared<FakeServerCall>();
  std::unique_ptr<grpcserver::StreamObserver> observer;

  Watch(Service& health, const std::string& service) : observer(health.Watch(call)) {
    observer->OnMessage(Ask(service));
    // The request has been read by now, so this half-close must change nothing.
    observer->OnHalfClose();
  }
  std::vector<Response::ServingStatus> Seen() const {
    std::vector<Response::ServingStatus> seen;
    for (const auto& r : call->WrittenAs<Response>()) seen.push_back(r.status());
    return seen;
  }
  bool Ended() const { return call->Status().has_value(); }
};

TEST(Health, CheckFollowsStartUpAndStop) {
  Service health({kOurs});
  struct Case {
    const char* service;
    Checked starting, serving, stopped;
  };
  // One row per name, one column per phase. The unknown name has the same answer in all three,
  // since neither flag affects it.
  const Case cases[] = {
      {"", {grpc::StatusCode::OK, Response::NOT_SERVING}, {grpc::StatusCode::OK, Response::SERVING},
       {grpc::StatusCode::OK, Response::NOT_SERVING}},
      {kOurs, {grpc::StatusCode::OK, Response::NOT_SERVING}, {grpc::StatusCode::OK, Response::SERVING},
       {grpc::StatusCode::OK, Response::NOT_SERVING}},
      {"no.such.Service", {grpc::StatusCode::NOT_FOUND, Response::UNKNOWN},
       {grpc::StatusCode::NOT_FOUND, Response::UNKNOWN}, {grpc::StatusCode::NOT_FOUND, Response::UNKNOWN}},
  };
  auto expect = [](const Checked& got, const Checked& want) {
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.status, want.status);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    expect(Check(health, c.service), c.starting);
  }
  health.SetServing(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    expect(Check(health, c.service), c.serving);
  }
  health.Shutdown();
  health.SetServing(true);  // the stop is for good
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    expect(Check(health, c.service), c.stopped);
  }

  auto unknown = std::make_shared<FakeServerCall>();
  health.Check(unknown, Ask("no.such.Service"));
  EXPECT_EQ(unknown->Status()->error_message(), "unknown service");
  auto malformed = std::make_shared<FakeServerCall>();
  // Bytes that do not parse as a request; the length is given explicitly.
  health.Check(malformed, std::string("\xff\xff", 2));
  EXPECT_EQ(malformed->Status()->error_code(), grpc::StatusCode::INTERNAL);
}

TEST(Health, WatchesHearEachChangeOnceAndEndAtTheStop) {
  Service health({kOurs});
  Watch all(health, ""), ours(health, kOurs), unknown(health, "no.such.Service");
  // serving_ starts false, so this returns before it reaches any watch. The second
  // SetServing(true) below does the same.
  health.SetServing(false);  // no change, nothing written
  health.SetServing(true);
  health.SetServing(true);
  EXPECT_FALSE(all.Ended());
  health.Shutdown();

  using V = std::vector<Response::ServingStatus>;
  // The first entry comes from opening the watch, the second from SetServing(true), the third from
  // Shutdown. A repeat written by mistake would show up as an extra entry.
  const V told{Response::NOT_SERVING, Response::SERVING, Response::NOT_SERVING};
  EXPECT_EQ(all.Seen(), told);
  EXPECT_EQ(ours.Seen(), told);
  // Its status is the same at each step, so it is written once, and the stop ends the call with OK
  // and no further message.
  EXPECT_EQ(unknown.Seen(), V{Response::SERVICE_UNKNOWN});
  for (const Watch* w : {&all, &ours, &unknown}) {
    // Must hold before the next line, which dereferences the optional status.
    ASSERT_TRUE(w->Ended());
    EXPECT_TRUE(w->call->Status()->ok()) << w->call->Status()->error_message();
  }

  // A watch after the stop is told NOT_SERVING and ended at once.
  Watch late(health, "");
  EXPECT_EQ(late.Seen(), V{Response::NOT_SERVING});
  ASSERT_TRUE(late.Ended());
  EXPECT_TRUE(late.call->Status()->ok());
}

TEST(Health, AWatchGoneOrMalformedIsLeftAlone) {
  Service health({kOurs});
  // The client went: the transport ends the call and drops its observer.
  Watch gone(health, "");
  gone.observer->OnEnd(true);
  // The service's list still holds the Watcher after this, so the next change does meet it and has
  // to skip it.
  gone.observer.reset();
  // Drops the ended watch before writing, which leaves Shutdown an empty list. Only the
  // NOT_SERVING from the opening is seen.
  health.SetServing(true);
  health.Shutdown();
  EXPECT_EQ(gone.Seen(), std::vector{Response::NOT_SERVING});
  EXPECT_FALSE(gone.Ended()) << "nothing is sent to a call that has ended";

  struct Case {
    const char* name;
    std::optional<std::string> message;  // none: half-closed without a request
  };
  const Case cases[] = {{"no request", std::nullopt}, {"not a request", std::string("\xff\xff", 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that its SetServing(true) is a real change and not a repeat.
    Service fresh({kOurs});
    auto call = std::make_shared<FakeServerCall>();
    auto observer = fresh.Watch(call);
    if (c.message) observer->OnMessage(*c.message);
    // Without a message, this is what ends the call with INTERNAL. After the malformed one the
    // call is already finished, and this must not end it again.
    observer->OnHalfClose();
    ASSERT_TRUE(call->Status().has_value());
    EXPECT_EQ(call->Status()->error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(call->Written().empty());
    // Neither call got as far as the service's list, so a change of status must write nothing to
    // it.
    fresh.SetServing(true);
    EXPECT_TRUE(call->Written().empty());
  }
}

}  // namespace
}  // namespace hollowmark::platform::health

// The storage against an in-process S3 endpoint that answers as each case says.
#include "internal/modules/file_storage/file_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/platform/s3/fake_store.h"

namespace hollowmark::file_storage {
namespace {

namespace bh = platform::http::beast_http;
using platform::Context;
using namespace std::chrono_literals;
using platform::http::Response;
using platform::s3::testing::FakeStore;
using platform::s3::testing::Ok;
using platform::s3::testing::Seen;
using platform::s3::testing::XmlError;

TEST(GetMimeType, ByTheExtensionOfTheLastSegment) {
  // The upper-case names miss the exact lookup and match after lower-casing. "foto_1png" has no
  // dot, "a." leaves just "." as its extension, and the dot of "dir.png/file" lies outside the
  // last segment, so these three get the default type.
  const std::pair<std::string, std::string> cases[] = {
      {"a.png", "image/png"},          {"A.PNG", "image/png"},       {"x.JpG", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},        {"g.gif", "image/gif"},       {"w.webp", "image/webp"},
      {"s.svg", "image/svg+xml"},      {"a.avif", "image/avif"},     {"question.png", "image/png"},
      {".png", "image/png"},           {"a.tar.png", "image/png"},   {"foto_1png", "application/octet-stream"},
      {"", "application/octet-stream"}, {"a.", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"}, {"dir.png/file", "application/octet-stream"},
      {"dir/file.gif", "image/gif"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(getMimeType(name), type) << name;
}

// Create-bucket answers and what start-up makes of them.
TEST(NewRustFSStorage, ABucketThatIsAlreadyOursCountsAsCreated) {
  // `create` answers the PUT of the bucket and `head` the probe that follows a
  // BucketAlreadyExists; `ok` says whether start-up must succeed.
  struct Case {
    const char* name;
    std::optional<Response> create;
    bh::status head;
    bool ok;
  } cases[] = {
      {"created", Ok(), bh::status::ok, true},
      {"MinIO, RustFS, AWS", XmlError(bh::status::conflict, "BucketAlreadyOwnedByYou", "yours"), bh::status::ok, true},
      {"s3rver, ours", XmlError(bh::status::conflict, "BucketAlreadyExists", "taken"), bh::status::ok, true},
      {"someone else's", XmlError(bh::status::conflict, "BucketAlreadyExists", "taken"), bh::status::forbidden, false},
      {"refused", XmlError(bh::status::forbidden, "AccessDenied", "Access Denied"), bh::status::ok, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store([&c](const Seen& r) -> std::optional<Response> {
      // Only the two BucketAlreadyExists cases get this far; the others are decided by the create
      // answer alone. The 11 is Beast's notation for HTTP/1.1.
      if (r.method == "HEAD") return Response{c.head, 11};
      return *c.create;
    });
    auto s = NewRustFSStorage(store.Url(), "id", "secret", "pics");
    EXPECT_EQ(s.has_value(), c.ok);
    // When the probe is refused, the caller must still see the original 409, not the 403 of the
    // probe.
    if (!c.ok && c.create->result() == bh::status::conflict) {
      EXPECT_NE(s.error().Message().find("409 BucketAlreadyExists"), std::string::npos) << s.error().Message();
    }
    auto seen = store.Requests();
    ASSERT_FALSE(seen.empty());
    // Creation comes first in every case, with the bucket in the path rather than in the host
    // name.
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/pics");
  }
}

// One key without the other is refused, and so is an endpoint without a scheme. The empty request
// list shows that the refusal came before the create call.
TEST(NewRustFSStorage, SettingsAreCheckedBeforeAnythingIsSent) {
  FakeStore store([](const Seen&) { return Ok(); });
  EXPECT_FALSE(NewRustFSStorage(store.Url(), "id", "", "pics"));
  EXPECT_FALSE(NewRustFSStorage(store.Url(), "", "secret", "pics"));
  EXPECT_FALSE(NewRustFSStorage("localhost:9000", "", "", "pics"));
  EXPECT_TRUE(store.Requests().empty());
}

// A store that knows conditional writes, or one that ignores them.
TEST(Storage, PutNeverReplacesAnObject) {
  // `head` answers the lookup of the name and `put` the upload. In the last case the lookup finds
  // nothing, yet the upload gets 412, as when another process stored the name in between; Put must
  // turn that into ErrFileExists.
  struct Case {
    const char* name;
    bh::status head;
    std::optional<Response> put;  // nullopt: no PUT may be sent
    bool ok;
  } cases[] = {
      {"free", bh::status::not_found, Ok(), true},
      {"taken, seen first", bh::status::ok, std::nullopt, false},
      {"taken meanwhile", bh::status::not_found, XmlError(bh::status::precondition_failed, "PreconditionFailed", "no"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store([&c](const Seen& r) -> std::optional<Response> {
      if (r.method == "HEAD") return Response{c.head, 11};
      if (r.target == "/pics") return Ok();
      // An unwanted upload gets a code that Put does not map to ErrFileExists, so the check on the
      // error below would fail.
      return c.put ? c.put : XmlError(bh::status::bad_request, "Unexpected", "no PUT expected");
    });
    auto s = NewRustFSStorage(store.Url(), "", "", "pics");
    ASSERT_TRUE(s) << s.error().Message();
    Context ctx;
    auto put = (*s)->Put(ctx, {.Name = "a.png", .Data = "png"});
    EXPECT_EQ(put.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(put.error().Is(ErrFileExists)) << put.error().Message();
    }
    auto seen = store.Requests();
    if (c.ok) {
      // The bucket's creation, the lookup and the upload, in that order, which makes index 2 the
      // upload.
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[2].target, "/pics/a.png");
      EXPECT_EQ(seen[2].headers["content-type"], "image/png");
      EXPECT_EQ(seen[2].headers["if-none-match"], "*");
      EXPECT_EQ(seen[2].body, "png");
    }
  }
}

// Uploads of one name take turns; one stuck at the store must not keep the
// next past its own deadline.
TEST(Storage, AWaitForTheNamesTurnEndsWithTheCallersDeadline) {
  // The lookup finds the name free, so the first Put goes on to its upload and hangs there while
  // holding the name's lock.
  FakeStore store([](const Seen& r) -> std::optional<Response> {
    if (r.method == "HEAD") return Response{bh::status::not_found, 11};
    if (r.target == "/pics") return Ok();
    return std::nullopt;  // the put never gets an answer
  });
  auto s = NewRustFSStorage(store.Url(), "", "", "pics");
  ASSERT_TRUE(s) << s.error().Message();
  // Declared before `stuck`, whose context reads it until the call ends. That context has no
  // deadline, so setting this flag is what ends the first upload.
  std::atomic<bool> release{false};
  auto stuck = std::async(std::launch::async, [&] {
    Context ctx = Context().WithCancel([&release] { return release.load(); });
    return (*s)->Put(ctx, {.Name = "a.png", .Data = "first"});
  });
  // Counts uploads of the object only; the PUT that created the bucket has another target. Waiting
  // for the first one ensures that the lock is held before the second call starts.
  auto puts = [&store] {
    int n = 0;
    for (const auto& r : store.Requests()) n += r.method == "PUT" && r.target == "/pics/a.png";
    return n;
  };
  while (puts() == 0) std::this_thread::yield();

  auto next = std::async(std::launch::async, [&] {
    // Put looks at the context after each 50 ms try for the lock, so this call should give up soon
    // after 200 ms.
    Context ctx = Context().WithDeadline(Context::Clock::now() + 200ms);
    return (*s)->Put(ctx, {.Name = "a.png", .Data = "second"});
  });
  // Five seconds is a wide margin for slow machines. The outcome is stored rather than asserted at
  // once, so that the stuck upload is released even when the test fails and next.get() cannot
  // hang.
  bool ended_first = next.wait_for(5s) == std::future_status::ready;
  release = true;
  EXPECT_TRUE(ended_first);
  auto r = next.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(stuck.get());
  // Still one: the second call gave up while waiting and never reached the store.
  EXPECT_EQ(puts(), 1);
}

TEST(Storage, EmptyNameIsRefusedAndGetGivesTheTypeOfTheName) {
  FakeStore store([](const Seen& r) -> std::optional<Response> {
    if (r.method == "GET" && r.target == "/pics/question.png") return Ok("picture");
    if (r.method == "GET") return XmlError(bh::status::not_found, "NoSuchKey", "The specified key does not exist.");
    return Ok();
  });
  auto s = NewRustFSStorage(store.Url(), "", "", "pics");
  ASSERT_TRUE(s);
  Context ctx;
  // Put skips the lookup for an empty name and the client refuses the upload. The store would have
  // answered Ok, so the failure can only come from this side.
  EXPECT_FALSE((*s)->Put(ctx, {.Name = "", .Data = "x"}));
  EXPECT_EQ(store.Requests().size(), 1u);  // the bucket only

  auto got = (*s)->Get(ctx, "question.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "picture");
  EXPECT_EQ(got->Mime, "image/png");
  EXPECT_EQ(got->Name, "question.png");
  auto missing = (*s)->Get(ctx, "nothing");
  ASSERT_FALSE(missing);
  // Get hands on the client's error unchanged here, so the store's own code stays readable.
  EXPECT_EQ(missing.error().Code(), "NoSuchKey");
  EXPECT_FALSE(missing.error().Is(ErrStorageUnavailable));
}

// A store that fails (5xx) or cannot be reached is unavailable for now; its
// refusals and missing objects are answers, not outages.
TEST(Storage, GetTellsAStoreThatIsDownFromAnAnswer) {
  FakeStore store([](const Seen& r) -> std::optional<Response> {
    // Lets the bucket's creation succeed, so that only reads meet the failures below.
    if (r.method != "GET") return Ok();
    if (r.target == "/pics/busy") return XmlError(bh::status::service_unavailable, "SlowDown", "Reduce your rate.");
    // No XML body here: the 500 status alone must be enough to count as unavailable.
    if (r.target == "/pics/broken") return Response{bh::status::internal_server_error, 11};
    if (r.target == "/pics/secret") return XmlError(bh::status::forbidden, "AccessDenied", "Access Denied.");
    return XmlError(bh::status::not_found, "NoSuchKey", "The specified key does not exist.");
  });
  auto s = NewRustFSStorage(store.Url(), "", "", "pics");
  ASSERT_TRUE(s);
  Context ctx;
  // The first element is spelled as std::pair to fix the type for the braced ones after it. 503
  // and 500 must map to ErrStorageUnavailable, 403 and 404 must not.
  for (auto [name, down] : {std::pair{"busy", true}, {"broken", true}, {"secret", false}, {"nothing", false}}) {
    auto got = (*s)->Get(ctx, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Is(ErrStorageUnavailable), down) << name << ": " << got.error().Message();
    // Get wraps an outage in a new error but keeps the client's text, so the object's name must
    // appear in both kinds of failure.
    EXPECT_NE(got.error().Message().find(name), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace hollowmark::file_storage

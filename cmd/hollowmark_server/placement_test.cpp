// Every row of methods.def, run through the dispatch path where its placement
// says it runs: an Instant call on a loop's thread, a Database call on a fiber
// of that loop. Neither may reach code that may block (fiber::MayBlock).
// Against the test stack's PostgreSQL, with the server's own stores, services
// and handlers (Handlers); the mail server and the object store are fakes
// that refuse a loop as the real clients do.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include "cmd/hollowmark_server/handlers.h"
#include "internal/app/dispatch.h"
#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/processor_jwt/interceptor.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/fiber/fiber.h"
#include "tests/support/test_database.h"

namespace hollowmark::app {
namespace {

namespace fiber = platform::fiber;
namespace pb = google::protobuf;

constexpr char kEmail[] = "placement@example.org";  // InsertUser's address for "placement"

// Stand in for the real mail sender and store client, which refuse a loop the same way.
class Mail final : public email_sender::IEmailSender {
 public:
  platform::Result<void> Send(platform::Context&, const email_sender::Message&) const override {
    fiber::MayBlock("the mail session");
    return {};
  }
};

class Files final : public file_storage::IFileStorage {
 public:
  platform::Result<file_storage::File> Get(platform::Context&, std::string_view name) override {
    fiber::MayBlock("the object store's request");
    return file_storage::File{std::string(name), "x", "image/png"};
  }
  platform::Result<void> Put(platform::Context&, const file_storage::File&) override {
    fiber::MayBlock("the object store's request");
    return {};
  }
};

// A request whose every field is set, so that a call gets past its checks to
// what it does: an address where the field is one, text, ones and true
// elsewhere, one element in each list, nested messages alike.
void Fill(pb::Message& m, int depth = 0) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr && r->HasOneof(m, f->real_containing_oneof())) continue;
    const bool list = f->is_repeated();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string text = f->name().find("email") != std::string::npos ? kEmail : "placement";
        list ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        list ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        list ? r->AddInt32(&m, f, 1) : r->SetInt32(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        list ? r->AddInt64(&m, f, 1) : r->SetInt64(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        list ? r->AddUInt32(&m, f, 1) : r->SetUInt32(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        list ? r->AddUInt64(&m, f, 1) : r->SetUInt64(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        list ? r->AddDouble(&m, f, 1) : r->SetDouble(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        list ? r->AddFloat(&m, f, 1) : r->SetFloat(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumDescriptor* e = f->enum_type();
        int value = e->value(e->value_count() > 1 ? 1 : 0)->number();
        list ? r->AddEnumValue(&m, f, value) : r->SetEnumValue(&m, f, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 4) Fill(list ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
        break;
    }
  }
}

// What MayBlock reported since the last Take.
struct Heard {
  static std::vector<std::string>& Items() {
    static std::vector<std::string> items;
    return items;
  }
  static void Record(const char* what) { Items().emplace_back(what); }
  static std::vector<std::string> Take() { return std::exchange(Items(), {}); }
};

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = fiber::SetMisplaced(&Heard::Record); }
  void TearDown() override { fiber::SetMisplaced(before_); }

  // Runs `method` where `placement` puts it; what MayBlock reported there.
  std::vector<std::string> RunAt(const Method& method, Placement placement) {
    std::unique_ptr<pb::Message> request(method.request->New());
    Fill(*request);
    std::unique_ptr<pb::Message> response(method.response->New());
    Metadata metadata{{"authorization", bearer_}, {"x-password", "placement"}};
    grpc::Status status;
    auto call = [&] {
      platform::Context ctx = platform::Context::Background().WithDeadline(std::chrono::system_clock::now() +
                                                                           std::chrono::seconds(10));
      status = dispatcher_.Dispatch(method, ctx, metadata, *request, *response);
    };
    Heard::Take();
    boost::asio::io_context ioc;
    fiber::Home home(ioc);
    {
      fiber::AtHome at(home);
      if (placement == Placement::kInstant) call();
      if (placement == Placement::kDatabase) home.Start(call);
      ioc.run();
    }
    if (placement == Placement::kBlocking) call();
    // The caller got in: the call ran its handler, not only the admission.
    EXPECT_NE(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << method.name << ": " << status.error_message();
    EXPECT_NE(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << method.name;
    return Heard::Take();
  }

  fiber::MisplacedHandler before_ = nullptr;
  hollowmark::testing::TestDatabase db_ = hollowmark::testing::TestDatabase::Create();
  std::unique_ptr<platform::pg::Pool> pool_ = std::move(*platform::pg::Pool::Create(db_.Url()));
  const int64_t admin_ = hollowmark::testing::InsertUser(*pool_, "placement", R"(["admin"])");

  Mail mail_;
  Files files_;
  std::unique_ptr<processor_jwt::IProcessorJWT> jwt_ = std::move(*processor_jwt::NewProcessor("placement-secret"));
  std::string bearer_ = "Bearer " + *jwt_->GenerateAccessToken(admin_, kEmail, std::vector<std::string>{"admin"});
  handlers::Handlers wired_{*pool_, mail_, files_, *jwt_, "files.test"};
  Dispatcher dispatcher_{wired_.Server(), processor_jwt::NewAuthorizationInterceptor(PublicMethods(), *jwt_)};
};

// A call marked Instant or Database that reaches code that may block fails
// here, whichever row it is; new rows are in the table and so in the test.
TEST_F(PlacementTest, NoInstantOrDatabaseCallReachesCodeThatMayBlock) {
  for (const Method& method : Methods()) {
    if (method.placement == Placement::kBlocking) continue;
    std::vector<std::string> heard = RunAt(method, method.placement);
    EXPECT_TRUE(heard.empty()) << method.name << " runs on a loop or a fiber and reached " << heard.front();
  }
}

// The test's requests get calls as far as their blocking work: run on a
// fiber, Blocking rows reach it (else the test above would prove nothing),
// and run where they belong they are refused nothing.
TEST_F(PlacementTest, BlockingCallsReachTheirBlockingWork) {
  int reached = 0;
  for (const Method& method : Methods()) {
    if (method.placement != Placement::kBlocking) continue;
    if (!RunAt(method, Placement::kDatabase).empty()) ++reached;
    EXPECT_TRUE(RunAt(method, Placement::kBlocking).empty()) << method.name;
  }
  EXPECT_GT(reached, 0);
}

}  // namespace
}  // namespace hollowmark::app

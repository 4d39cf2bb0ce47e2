// The API's JSON reader on any text. The first byte picks the message: the
// request of each method of HollowmarkServer in declaration order, then the
// protojson test message with every kind of field. Whatever reads must write,
// and what is written must read back to an equal message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "internal/platform/protojson/protojson.h"
#include "main.pb.h"
#include "protojson_testdata.pb.h"

namespace {

namespace pb = google::protobuf;
namespace protojson = hollowmark::platform::protojson;

std::vector<const pb::Message*> Prototypes() {
  std::vector<const pb::Message*> out;
  // Through a message of main.proto, so that its descriptors are linked in.
  const pb::ServiceDescriptor* service =
      ferrule::hollowmark_server::PingReq::descriptor()->file()->FindServiceByName(
          "HollowmarkServer");
  if (service == nullptr) std::abort();
  for (int i = 0; i < service->method_count(); ++i) {
    out.push_back(pb::MessageFactory::generated_factory()->GetPrototype(
        service->method(i)->input_type()));
  }
  out.push_back(&hollowmark::protojson_testdata::Sample::default_instance());
  return out;
}

// Says what broke, with the texts that show it, and stops the run.
[[noreturn]] void Broken(const char* what, std::string_view first, std::string_view second) {
  std::fprintf(stderr, "%s\n--- first:\n%.*s\n--- second:\n%.*s\n", what,
               static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()),
               second.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const pb::Message*> prototypes = Prototypes();
  if (size == 0) return 0;
  const pb::Message* prototype = prototypes[data[0] % prototypes.size()];
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::unique_ptr<pb::Message> msg(prototype->New());
  if (!protojson::Unmarshal(json, *msg)) return 0;
  auto text = protojson::Marshal(*msg);
  if (!text) Broken("read a value that has no JSON form", msg->DebugString(), text.error().Message());
  std::unique_ptr<pb::Message> again(prototype->New());
  if (auto r = protojson::Unmarshal(*text, *again); !r) {
    Broken("our own output does not read", *text, r.error().Message());
  }
  pb::util::DefaultFieldComparator exact;  // floats compared exactly, NaN equal to NaN
  exact.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer same;
  same.set_field_comparator(&exact);
  if (!same.Compare(*msg, *again)) {
    Broken("the message changed on the way", msg->DebugString(), again->DebugString());
  }
  auto text2 = protojson::Marshal(*again);
  if (!text2 || *text2 != *text) Broken("writing is not stable", *text, text2 ? *text2 : "");
  return 0;
}

#include "internal/platform/protojson/protojson.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/timestamp.pb.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/jsonw/jsonw.h"
#include "internal/platform/protojson/wellknown.h"

// The JSON writer: messages by the output rules.
namespace hollowmark::platform::protojson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using namespace detail;

struct Plan;

// The plan of a message field's type, once looked up. It moves only while
// its plan is being built, before any thread reads it.
struct SubPlan {
  mutable std::atomic<const Plan*> plan{nullptr};
  SubPlan() = default;
  SubPlan(SubPlan&& o) noexcept : plan(o.plan.load(std::memory_order_relaxed)) {}
};

// How a message type is written, worked out once per type: each field's
// quoted key and what decides whether and how its value appears.
struct FieldPlan {
  const FieldDescriptor* field;
  std::string key;  // the escaped JSON name with its quotes and the colon
  FieldDescriptor::CppType cpp_type;
  bool repeated;
  bool map;
  bool presence;  // singular with explicit presence: null (or nothing) when unset
  bool oneof;     // left out altogether when unset
  const Descriptor* message_type;  // of a message field, else null
  // Only in kept plans, whose types are generated, as are those of their fields.
  SubPlan sub;
};

struct Plan {
  WellKnown kind;
  // The reflection of the type's generated class, in plans kept for the
  // process; null in the others. A message with it is a generated one, and
  // so are all the messages in its fields.
  const Reflection* generated = nullptr;
  std::vector<FieldPlan> fields;
};

std::unique_ptr<Plan> BuildPlan(const Descriptor* d) {
  auto plan = std::make_unique<Plan>();
  plan->kind = KindOf(d);
  plan->fields.reserve(static_cast<size_t>(d->field_count()));
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    FieldPlan fp{f, {}, f->cpp_type(), f->is_repeated(), f->is_map(),
                 !f->is_repeated() && f->has_presence(), f->containing_oneof() != nullptr,
                 message ? f->message_type() : nullptr, {}};
    jsonw::AppendString(fp.key, f->json_name(), jsonw::Escaping::kMinimal);
    fp.key += ':';
    plan->fields.push_back(std::move(fp));
  }
  return plan;
}

// The plans of the generated types, which live as long as the process, kept
// for good; each thread looks in its own index first, so that the shared one
// and its lock are met only once per type and thread. Types of other pools
// (dynamic descriptors, which may go away) get a plan for each message.
class Plans {
 public:
  const Plan& Of(const Descriptor* d, std::unique_ptr<Plan>& scratch) {
    static const google::protobuf::DescriptorPool* const generated = google::protobuf::DescriptorPool::generated_pool();
    if (d->file()->pool() != generated) {
      scratch = BuildPlan(d);
      return *scratch;
    }
    thread_local std::unordered_map<const Descriptor*, const Plan*> mine;
    if (auto it = mine.find(d); it != mine.end()) return *it->second;
    std::lock_guard lock(mu_);
    auto& slot = shared_[d];
    if (!slot) {
      slot = BuildPlan(d);
      const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
      if (prototype != nullptr) slot->generated = prototype->GetReflection();
    }
    mine.emplace(d, slot.get());
    return *slot;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<Plan>> shared_;  // guarded by mu_
};

Plans& SharedPlans() {
  static Plans* plans = new Plans;  // never destroyed: threads may write while the process ends
  return *plans;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Result<void> WriteMessage(const Message& m) { return WriteMessage(m, m.GetDescriptor()); }

 private:
  // `d` is the type of `m`, known from the field that holds it; `known` its
  // plan when the field had it at hand, and `generated` when the message
  // holding it is a generated one. Asking a message for its reflection takes
  // a call_once each time, so a generated one is not asked.
  Result<void> WriteMessage(const Message& m, const Descriptor* d, const Plan* known = nullptr,
                            bool generated = false) {
    std::unique_ptr<Plan> scratch;
    const Plan& plan = known != nullptr ? *known : SharedPlans().Of(d, scratch);
    const Reflection* r = generated ? plan.generated : m.GetReflection();
    generated = r == plan.generated;
    if (plan.kind == WellKnown::kTimestamp && generated) {
      // The generated type read directly: a list of records has several per row.
      const auto& t = static_cast<const google::protobuf::Timestamp&>(m);
      return WriteTimestamp(t.seconds(), t.nanos());
    }
    switch (plan.kind) {
      case WellKnown::kTimestamp:
        return WriteTimestamp(r->GetInt64(m, d->field(0)), r->GetInt32(m, d->field(1)));
      case WellKnown::kDuration: {
        HM_ASSIGN_OR_RETURN(std::string t, FormatDuration(r->GetInt64(m, d->field(0)),
                                                            r->GetInt32(m, d->field(1))));
        AppendString(t, out_);
        return {};
      }
      case WellKnown::kWrapper:
        return WriteSingular(m, r, plan.fields[0], -1, generated);
      case WellKnown::kEmpty:
      case WellKnown::kNone:
        break;
    }
    out_ += '{';
    bool first = true;
    for (const FieldPlan& fp : plan.fields) {
      const FieldDescriptor* f = fp.field;
      bool absent = fp.presence && !r->HasField(m, f);
      // Unset oneof members, proto3 `optional` included, are left out altogether.
      if (absent && fp.oneof) continue;
      if (!first) out_ += ',';
      first = false;
      out_ += fp.key;
      if (absent) {
        out_ += "null";
      } else if (fp.map) {
        HM_RETURN_IF_ERROR(WriteMap(m, f));
      } else if (fp.repeated) {
        out_ += '[';
        int n = r->FieldSize(m, f);
        for (int j = 0; j < n; ++j) {
          if (j > 0) out_ += ',';
          HM_RETURN_IF_ERROR(WriteSingular(m, r, fp, j, generated));
        }
        out_ += ']';
      } else {
        HM_RETURN_IF_ERROR(WriteSingular(m, r, fp, -1, generated));
      }
    }
    out_ += '}';
    return {};
  }

  Result<void> WriteTimestamp(int64_t seconds, int32_t nanos) {
    // Digits, '-', ':', 'T', '.' and 'Z' only: nothing to escape.
    out_ += '"';
    if (!AppendRfc3339({seconds, nanos}, out_)) {
      out_.pop_back();
      return Fail("invalid google.protobuf.Timestamp value");
    }
    out_ += '"';
    return {};
  }

  Result<void> WriteMap(const Message& m, const FieldDescriptor* f) {
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    out_ += '{';
    int n = r->FieldSize(m, f);
    for (int j = 0; j < n; ++j) {
      const Message& entry = r->GetRepeatedMessage(m, f, j);
      const Reflection* er = entry.GetReflection();
      if (j > 0) out_ += ',';
      std::string k;
      switch (key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: k = er->GetString(entry, key); break;
        case FieldDescriptor::CPPTYPE_BOOL: k = er->GetBool(entry, key) ? "true" : "false"; break;
        case FieldDescriptor::CPPTYPE_INT32: k = std::to_string(er->GetInt32(entry, key)); break;
        case FieldDescriptor::CPPTYPE_INT64: k = std::to_string(er->GetInt64(entry, key)); break;
        case FieldDescriptor::CPPTYPE_UINT32: k = std::to_string(er->GetUInt32(entry, key)); break;
        case FieldDescriptor::CPPTYPE_UINT64: k = std::to_string(er->GetUInt64(entry, key)); break;
        default: return Fail("unsupported map key type");
      }
      AppendString(k, out_);
      out_ += ':';
      HM_RETURN_IF_ERROR(WriteSingular(entry, er, value, -1));
    }
    out_ += '}';
    return {};
  }

  template <typename T>
  void AppendFloat(T v) {
    if (std::isnan(v)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, p);
    }
  }

  template <typename T>
  void AppendInt(T v, bool quoted) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (quoted) out_ += '"';
    out_.append(buf, p);
    if (quoted) out_ += '"';
  }

  // Writes the value of `f` (element `index` when repeated, else -1). A
  // message field of a generated message keeps its type's plan, which is kept too.
  Result<void> WriteSingular(const Message& m, const Reflection* r, const FieldPlan& fp, int index,
                             bool generated) {
    if (fp.message_type == nullptr || !generated) return WriteSingular(m, r, fp.field, fp.cpp_type, index);
    const Message& v = index >= 0 ? r->GetRepeatedMessage(m, fp.field, index) : r->GetMessage(m, fp.field);
    const Plan* sub = fp.sub.plan.load(std::memory_order_acquire);
    if (sub == nullptr) {
      std::unique_ptr<Plan> unused;
      sub = &SharedPlans().Of(fp.message_type, unused);
      fp.sub.plan.store(sub, std::memory_order_release);
    }
    return WriteMessage(v, fp.message_type, sub, true);
  }
  Result<void> WriteSingular(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
    return WriteSingular(m, r, f, f->cpp_type(), index);
  }
  Result<void> WriteSingular(const Message& m, const Reflection* r, const FieldDescriptor* f,
                             FieldDescriptor::CppType type, int index) {
    const bool rep = index >= 0;
    switch (type) {
      case FieldDescriptor::CPPTYPE_INT32:
        AppendInt(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), false);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendInt(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), false);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        AppendInt(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), true);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        AppendInt(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), true);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloat(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
        } else if (const auto* ev = f->enum_type()->FindValueByNumber(v)) {
          AppendString(ev->name(), out_);
        } else {
          AppendInt(v, false);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out_ += '"';
          out_ += base64::Encode(s, base64::Alphabet::kStandard, true);
          out_ += '"';
        } else {
          AppendString(s, out_);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return WriteMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), f->message_type());
    }
    return {};
  }

  std::string& out_;
};


}  // namespace

Result<void> AppendMarshal(const google::protobuf::Message& msg, std::string& out) {
  return Writer(out).WriteMessage(msg);
}

Result<std::string> Marshal(const google::protobuf::Message& msg) {
  std::string out;
  HM_RETURN_IF_ERROR(AppendMarshal(msg, out));
  return out;
}

void AppendString(std::string_view s, std::string& out) {
  jsonw::AppendString(out, s, jsonw::Escaping::kMinimal);
}

}  // namespace hollowmark::platform::protojson

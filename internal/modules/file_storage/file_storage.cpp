#include "internal/modules/file_storage/file_storage.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include "internal/platform/s3/s3.h"

namespace hollowmark::file_storage {
namespace {

using platform::Context;
using platform::Result;
using namespace std::chrono_literals;

constexpr auto kCreateBucketLimit = 3s;
// How often a wait for a name's turn looks at the caller's context.
constexpr auto kTurnPoll = 50ms;

constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {".avif", "image/avif"}, {".bmp", "image/bmp"},           {".gif", "image/gif"},
    {".ico", "image/x-icon"}, {".jpeg", "image/jpeg"},        {".jpg", "image/jpeg"},
    {".json", "application/json"}, {".pdf", "application/pdf"}, {".png", "image/png"},
    {".svg", "image/svg+xml"}, {".tif", "image/tiff"},        {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"}, {".webp", "image/webp"},
};

std::string_view Lookup(std::string_view ext) {
  for (const auto& [e, type] : kMimeTypes) {
    if (e == ext) return type;
  }
  return {};
}

// IFileStorage over one bucket. Owns its client; shared by all calls at once.
class storage final : public IFileStorage {
 public:
  storage(std::unique_ptr<platform::s3::Client> client, std::string bucket)
      : client_(std::move(client)), bucket_(std::move(bucket)) {}

  Result<File> Get(Context& ctx, std::string_view filename) override {
    auto data = client_->GetObject(ctx, bucket_, filename);
    if (!data && platform::errors::Is(data.error(), platform::s3::ErrUnavailable)) {
      return std::unexpected(platform::Error::Wrap(data.error().Message(), ErrStorageUnavailable));
    }
    if (!data) return std::unexpected(data.error());
    return File{std::string(filename), std::move(*data), getMimeType(filename)};
  }

  Result<void> Put(Context& ctx, const File& file) override {
    // Stores that know conditional writes refuse a taken name themselves
    // (If-None-Match: *), across every process. For those that ignore the
    // header (s3rver), the name is looked up first, and uploads of one
    // process for one name take turns.
    std::unique_lock turn(stripes_[std::hash<std::string>{}(file.Name) % stripes_.size()], std::defer_lock);
    // An upload stuck at the store ahead must not hold this one past its deadline.
    while (!turn.try_lock_for(kTurnPoll)) {
      if (ctx.Done()) return platform::Fail(platform::ContextError(ctx));
    }
    if (!file.Name.empty()) {
      HM_ASSIGN_OR_RETURN(bool taken, client_->HeadObject(ctx, bucket_, file.Name));
      if (taken) return platform::Fail(ErrFileExists);
    }
    auto put = client_->PutObject(ctx, bucket_, file.Name, file.Data, getMimeType(file.Name), true);
    // AWS answers a conditional write that raced another with 409.
    if (!put && (put.error().Code() == "PreconditionFailed" || put.error().Code() == "ConditionalRequestConflict")) {
      return platform::Fail(ErrFileExists);
    }
    return put;
  }

 private:
  std::unique_ptr<platform::s3::Client> client_;
  std::string bucket_;
  std::array<std::timed_mutex, 64> stripes_;
};

}  // namespace

std::string getMimeType(std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') + 1);  // npos + 1 is 0
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  std::string_view type = Lookup(ext);
  if (type.empty() && !ext.empty()) {
    std::string lower(ext);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    type = Lookup(lower);
  }
  return type.empty() ? "application/octet-stream" : std::string(type);
}

Result<std::unique_ptr<IFileStorage>> NewRustFSStorage(const std::string& endpoint, const std::string& accessKeyID,
                                                       const std::string& secretAccessKey, const std::string& bucket) {
  platform::s3::Options options{.endpoint = endpoint, .access_key_id = accessKeyID, .secret_access_key = secretAccessKey};
  // libcurl does not read SSL_CERT_FILE itself; the stacks trust their own CA through it.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr) options.ca_file = ca;
  HM_ASSIGN_OR_RETURN(std::unique_ptr<platform::s3::Client> client, platform::s3::Client::New(std::move(options)));

  Context ctx = Context().WithDeadline(Context::Clock::now() + kCreateBucketLimit);
  if (auto created = client->CreateBucket(ctx, bucket); !created) {
    std::string_view code = created.error().Code();
    // A restart finds the bucket of the last start. "BucketAlreadyExists" may
    // also mean someone else's bucket: only one we can use counts.
    bool ours = code == "BucketAlreadyOwnedByYou" || (code == "BucketAlreadyExists" && client->HeadBucket(ctx, bucket));
    if (!ours) return std::unexpected(created.error());
  }
  return std::unique_ptr<IFileStorage>(new storage(std::move(client), bucket));
}

}  // namespace hollowmark::file_storage

// The service over a fake storage that keeps files in memory.
#include "internal/services/file_service/file_service.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

namespace hollowmark::file_service {
namespace {

using file_storage::File;
using platform::Context;

// Keeps contents by object name and logs the name of each call, so tests can check both what was
// stored and what was asked for. The mutex covers Get and Put only; tests touch the public fields
// directly, between calls.
class FakeStorage final : public file_storage::IFileStorage {
 public:
  platform::Result<File> Get(Context&, std::string_view filename) override {
    std::lock_guard lock(mu_);
    gets.emplace_back(filename);
    auto it = files.find(std::string(filename));
    if (it == files.end()) return platform::Fail("NoSuchKey");
    return File{it->first, it->second, "image/png"};
  }
  platform::Result<void> Put(Context&, const File& file) override {
    std::lock_guard lock(mu_);
    // Logged before any refusal, so puts counts attempts, not stored files; fail_put relies on
    // this to number the current put from 1.
    puts.push_back(file.Name);
    if (fail_put && puts.size() == *fail_put) return platform::Fail("store unreachable");
    if (file.Name.empty()) return platform::Fail("s3: PutObject: the object name is empty");
    // emplace leaves an existing entry untouched, so a taken name is reported without losing the
    // old content.
    if (!files.emplace(file.Name, file.Data).second) return platform::Fail(file_storage::ErrFileExists);
    return {};
  }

  std::map<std::string, std::string> files;
  std::vector<std::string> puts, gets;
  std::optional<size_t> fail_put;  // the put, counted from 1, that fails

 private:
  std::mutex mu_;
};

TEST(FileService, UploadStoresUnderTheTransliteratedName) {
  FakeStorage storage;
  FileService service = NewFileService(storage);
  Context ctx;
  auto name = service.UploadFile(ctx, {.Name = "Фото 1.PNG", .Data = "png"});
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "foto_1png");
  EXPECT_EQ(storage.files.at("foto_1png"), "png");
}

TEST(FileService, NamesThatTransliterateAlikeGetSuffixes) {
  FakeStorage storage;
  FileService service = NewFileService(storage);
  Context ctx;
  // The first three names all become "a_bpng": the second upload finds it taken and gets "_2", the
  // third finds both taken and gets "_3". The hyphen is dropped rather than turned into "_", so
  // the last name collides with none.
  const std::pair<std::string, std::string> uploads[] = {
      {"a b.png", "a_bpng"}, {"A_B.PNG", "a_bpng_2"}, {"a  b.png", "a_bpng_3"}, {"a-b.png", "abpng"}};
  for (const auto& [client_name, stored] : uploads) {
    auto name = service.UploadFile(ctx, {.Name = client_name, .Data = client_name});
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(*name, stored);
  }
  // Nothing was replaced: each file is still there with its own content.
  for (const auto& [client_name, stored] : uploads) EXPECT_EQ(storage.files.at(stored), client_name);
  // A stored name that looks like a suffixed one is just another name.
  storage.files["x_2"] = "old";
  auto name = service.UploadFile(ctx, {.Name = "x 2", .Data = "new"});
  ASSERT_TRUE(name);
  // "x 2" becomes "x_2", which is taken. The suffix goes after the whole name and the trailing
  // "_2" is not counted up, so the result is not "x_3".
  EXPECT_EQ(*name, "x_2_2");
}

TEST(FileService, StorageFailuresEndTheUpload) {
  FakeStorage storage;
  FileService service = NewFileService(storage);
  Context ctx;
  // An empty name after transliteration: the storage's refusal, once.
  auto empty = service.UploadFile(ctx, {.Name = "!!!", .Data = "x"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "s3: PutObject: the object name is empty");
  // One logged put shows the loop stopped at the refusal; another try would have asked for "_2", a
  // name that is not empty.
  EXPECT_EQ(storage.puts, std::vector<std::string>{""});
  EXPECT_TRUE(storage.files.empty());

  // A failure on the second name is not taken for a taken name.
  storage.puts.clear();
  storage.files["a"] = "first";
  // The log was just cleared, so put 1 is "a", refused as taken, and put 2 is "a_2", which fails
  // here.
  storage.fail_put = 2;
  auto failed = service.UploadFile(ctx, {.Name = "a", .Data = "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "store unreachable");
  EXPECT_EQ(storage.puts, (std::vector<std::string>{"a", "a_2"}));
  EXPECT_EQ(storage.files.size(), 1u);
}

TEST(FileService, UploadGivesUpAfterTheLastName) {
  FakeStorage storage;
  FileService service = NewFileService(storage);
  Context ctx;
  storage.files["p"] = "";
  // Starts at 2 because the first try has no suffix; with "p" this fills exactly kMaxNameTries
  // names, the last being "p_1000".
  for (int n = 2; n <= kMaxNameTries; ++n) storage.files["p_" + std::to_string(n)] = "";
  auto r = service.UploadFile(ctx, {.Name = "p", .Data = "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoFreeName));
  EXPECT_EQ(storage.puts.size(), static_cast<size_t>(kMaxNameTries));
}

TEST(FileService, DownloadAsksForTheNameUnchanged) {
  FakeStorage storage;
  storage.files["Фото 1.PNG"] = "raw";
  FileService service = NewFileService(storage);
  Context ctx;
  auto f = service.DownloadFile(ctx, "Фото 1.PNG");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Data, "raw");
  // Only the raw name was seeded, so the transliterated one misses; the log confirms that neither
  // request was rewritten.
  EXPECT_FALSE(service.DownloadFile(ctx, "foto_1png"));
  EXPECT_EQ(storage.gets, (std::vector<std::string>{"Фото 1.PNG", "foto_1png"}));
}

}  // namespace
}  // namespace hollowmark::file_service

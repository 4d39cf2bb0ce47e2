/*
 * Puts files into the borrowed storage and reads them back. An upload has no lookup beforehand:
 * the put itself reports whether a name is taken.
 */
#include "internal/services/file_service/file_service.h"

#include "internal/modules/string_tools/string_tools.h"

namespace hollowmark::file_service {

FileService NewFileService(file_storage::IFileStorage& fileStorage) { return FileService(fileStorage); }

platform::Result<std::string> FileService::UploadFile(platform::Context& ctx, file_storage::File file) {
  const std::string name = string_tools::Transliterate(file.Name);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    file.Name = n == 1 ? name : name + "_" + std::to_string(n);
    auto put = fileStorage_->Put(ctx, file);
    if (put) return file.Name;
    // Only a taken name leads to the next candidate; retrying other errors could repeat a failing
    // put up to kMaxNameTries times.
    if (!put.error().Is(file_storage::ErrFileExists)) return std::unexpected(put.error());
  }
  return platform::Fail(ErrNoFreeName);
}

platform::Result<file_storage::File> FileService::DownloadFile(platform::Context& ctx, std::string_view filename) {
  return fileStorage_->Get(ctx, filename);
}

}  // namespace hollowmark::file_service

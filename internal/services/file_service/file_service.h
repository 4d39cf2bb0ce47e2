#pragma once

#include <string>
#include <string_view>

#include "internal/modules/file_storage/file_storage.h"
#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"

namespace hollowmark::file_service {

// How many names an upload tries ("x", "x_2", ... "x_1000") before it gives up.
inline constexpr int kMaxNameTries = 1000;

inline const platform::Error ErrNoFreeName("не удалось подобрать свободное имя файла");

// Uploads and downloads of pictures. Borrows the storage, which outlives it;
// holds nothing else and is shared by all calls at once.
class FileService {
 public:
  explicit FileService(file_storage::IFileStorage& fileStorage) : fileStorage_(&fileStorage) {}

  // Stores the file under the transliteration of its name; when an object of
  // that name exists, under the first free name with "_2", "_3", ... added.
  // Returns the name used. Errors: the storage's (an empty name after
  // transliteration is refused there), ErrNoFreeName.
  platform::Result<std::string> UploadFile(platform::Context& ctx, file_storage::File file);
  // The file under exactly that object name, or the storage's error.
  platform::Result<file_storage::File> DownloadFile(platform::Context& ctx, std::string_view filename);

 private:
  file_storage::IFileStorage* fileStorage_;
};

FileService NewFileService(file_storage::IFileStorage& fileStorage);

}  // namespace hollowmark::file_service

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/error/error.h"

// Pictures as objects of one bucket of an S3-compatible store.
namespace hollowmark::file_storage {

// A file on its way between the handlers, the file service and the store.
struct File {
  std::string Name;  // the client's name, then the object name
  std::string Data;  // the whole content
  std::string Mime;  // filled when a file is read
};

// The name of a new file is taken by an object already stored.
inline const platform::Error ErrFileExists("файл с таким именем уже есть");
// The store cannot be reached or fails for now; the same call may work later.
inline const platform::Error ErrStorageUnavailable("хранилище файлов временно недоступно");

// Reads and writes files by object name. Implementations are shared by all
// calls at once.
class IFileStorage {
 public:
  virtual ~IFileStorage() = default;
  // The object `filename` with the content type of its name; the store
  // client's error when it cannot be read, a missing name included, and
  // ErrStorageUnavailable (wrapping the client's text) when the store cannot
  // be reached or fails.
  virtual platform::Result<File> Get(platform::Context& ctx, std::string_view filename) = 0;
  // Stores `file` as a new object under its Name, never replacing one:
  // ErrFileExists when the name is taken. An empty name is refused by the
  // store client before anything is sent; other failures are its errors, or
  // "context deadline exceeded"/"context canceled" while another upload of
  // the name goes first.
  virtual platform::Result<void> Put(platform::Context& ctx, const File& file) = 0;
};

// A storage over the store at `endpoint` (path-style, region "ru-1"; requests
// signed when both keys are given). Checks the settings, then asks the store,
// within 3 seconds, to create `bucket`; a bucket that is already ours counts
// as created. Any other failure is the error.
platform::Result<std::unique_ptr<IFileStorage>> NewRustFSStorage(const std::string& endpoint,
                                                                 const std::string& accessKeyID,
                                                                 const std::string& secretAccessKey,
                                                                 const std::string& bucket);

// The content type of an object name by its extension (after the last "."
// of the last path segment), "application/octet-stream" when none is known.
std::string getMimeType(std::string_view name);

}  // namespace hollowmark::file_storage

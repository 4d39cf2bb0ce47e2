#pragma once

#include <span>
#include <string_view>

// Files built into the program at build time (see hm_embed() in
// cmake/embed.cmake). Everything here points into read-only data of the
// binary: it lives as long as the process and is safe to share between
// threads.
namespace hollowmark::platform::embed {

struct File {
  std::string_view path;          // relative, with "/" separators: "index.html"
  std::string_view content_type;  // by extension, see ContentTypeFor
  std::string_view data;
  std::string_view gzip;  // gzip-compressed data, empty when not kept
};

// A set of embedded files ordered by path.
class Bundle {
 public:
  // `files` must be sorted by path without duplicates; the bundle does not own them.
  constexpr explicit Bundle(std::span<const File> files) : files_(files) {}

  // The file at `path` exactly, or nullptr.
  const File* Find(std::string_view path) const;

  std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;
};

// The Content-Type of a file by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view ContentTypeFor(std::string_view path);

// Whether files of this content type are worth compressing (text, scripts,
// JSON, SVG); pictures and archives are compressed already.
bool Compressible(std::string_view content_type);

}  // namespace hollowmark::platform::embed

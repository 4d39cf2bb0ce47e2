#pragma once

#include "internal/platform/embed/embed.h"

// The web client built into the binary (web/CMakeLists.txt): index.html and
// the content-hashed scripts, styles and icon it names, keyed by their names
// below "/app/", with gzip bodies for the compressible ones. Static data,
// safe to share between threads.
namespace hollowmark::webapp {

const platform::embed::Bundle& Files();

}  // namespace hollowmark::webapp

#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/error/error.h"

// Duration texts as Go's time.ParseDuration reads them, with its error texts.
// Ours, not Abseil's ParseDuration: that one refuses "µs", takes "inf" and
// durations past 2^63 ns, and says nothing of what was wrong.
namespace hollowmark::platform {

// Parses a duration text: an optional sign, then a sequence of decimal numbers
// (with optional fraction), each followed by a unit: ns, us (or µs), ms, s, m, h.
// "0" needs no unit. Examples: "300ms", "-1.5h", "1m30s".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace hollowmark::platform

#pragma once

#include <array>
#include <string_view>

#include "internal/app/call.h"

namespace hollowmark::app {

// One row of methods.def as data: the call's name, who may make it and where it runs.
struct MethodInfo {
  std::string_view name;
  Access access;
  Placement placement;
};

inline constexpr MethodInfo kMethods[] = {
#define HM_METHOD(name, req, rsp, access, placement) {#name, access, placement},
#include "internal/app/methods.def"
#undef HM_METHOD
};

}  // namespace hollowmark::app

#pragma once

#include <array>
#include <string_view>

#include "internal/app/call.h"

namespace hollowmark::app {

// One row of methods.def as data: the call's name and who may make it.
struct MethodInfo {
  std::string_view name;
  Access access;
};

inline constexpr MethodInfo kMethods[] = {
#define HM_METHOD(name, req, rsp, access) {#name, access},
#include "internal/app/methods.def"
#undef HM_METHOD
};

}  // namespace hollowmark::app

#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

// Header fields as nghttp2 takes them, and the status as gRPC's trailers.
namespace hollowmark::platform::grpcserver {

inline nghttp2_nv Nv(std::string_view name, std::string_view value, uint8_t flags) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}
// Literals live for ever: nghttp2 need not copy them.
inline nghttp2_nv StaticNv(std::string_view name, std::string_view value) {
  return Nv(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

// grpc-message is percent-encoded: bytes outside printable ASCII, and '%'.
std::string PercentEncode(std::string_view text);

// The status as trailer fields, appended to `nva`; `message` holds the
// encoded text the last field points into.
void AppendStatus(const grpc::Status& status, std::string& message, std::vector<nghttp2_nv>& nva);

}  // namespace hollowmark::platform::grpcserver

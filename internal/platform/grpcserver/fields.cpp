/*
 * Turns a gRPC status into trailer fields for nghttp2, percent-encoding the message text into a
 * string that the caller keeps.
 */
#include "internal/platform/grpcserver/fields.h"

#include <array>

namespace hollowmark::platform::grpcserver {
namespace {

constexpr std::array<std::string_view, 17> kStatusCodes = {"0", "1",  "2",  "3",  "4",  "5",  "6",  "7", "8",
                                                           "9", "10", "11", "12", "13", "14", "15", "16"};

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // '%' is escaped as well, so that a decoder can tell it from the start of an escape: "5%" goes
    // out as "5%25".
    if (c < 0x20 || c > 0x7E || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void AppendStatus(const grpc::Status& status, std::string& message, std::vector<nghttp2_nv>& nva) {
  auto code = static_cast<std::size_t>(status.error_code());
  // A code past 16 goes out as "2"; a negative one becomes a huge size_t in the cast and ends up
  // there too.
  std::string_view code_text = code < kStatusCodes.size() ? kStatusCodes[code] : kStatusCodes[2];
  nva.push_back(StaticNv("grpc-status", code_text));
  if (!status.error_message().empty()) {
    message = PercentEncode(status.error_message());
    nva.push_back(Nv("grpc-message", message, NGHTTP2_NV_FLAG_NO_COPY_NAME));
  }
}

}  // namespace hollowmark::platform::grpcserver

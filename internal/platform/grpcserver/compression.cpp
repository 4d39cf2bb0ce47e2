/*
 * Maps encoding names to an enum and unpacks one whole message through zlib, growing the output as
 * needed and stopping early once it passes the caller's limit.
 */
#include "internal/platform/grpcserver/compression.h"

#include <zlib.h>

#include <algorithm>

namespace hollowmark::platform::grpcserver {

Encoding ParseEncoding(std::string_view v) {
  if (v == "identity") return Encoding::kIdentity;
  if (v == "gzip") return Encoding::kGzip;
  if (v == "deflate") return Encoding::kDeflate;
  return Encoding::kUnknown;
}

std::optional<std::string> Inflate(std::string_view in, bool gzip, std::size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper; without it the zlib wrapper is
  // expected, which is what HTTP calls deflate.
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::size_t had = out.size();
    out.resize(had + std::max<std::size_t>(in.size() * 2, 4096));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    zs.avail_out = static_cast<uInt>(out.size() - had);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated input
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (out.size() > limit) break;
  }
  inflateEnd(&zs);
  // Output beyond the limit is returned even when unfinished, so the caller can tell too large
  // from corrupt.
  if (rc != Z_STREAM_END && out.size() <= limit) return std::nullopt;
  return out;
}

}  // namespace hollowmark::platform::grpcserver

#include "backend/platform/http/gzip.h"

#include <zlib.h>

#include <climits>

#include "common/platform/base/strings.h"

namespace norva::httpx {

namespace gzip_internal {

// The quality value of one list element ("gzip;q=0.5"): 1 when absent, 0 for any form of zero.
bool NonZeroQuality(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view param = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) continue;
    std::string_view value = TrimSpace(param.substr(1));
    if (!value.starts_with('=')) continue;
    value = TrimSpace(value.substr(1));
    // "0", "0.", "0.0", "0.000" are zero; anything else (up to "1.000") accepts.
    if (value.empty() || value[0] != '0') return true;
    for (char c : value.substr(1)) {
      if (c != '.' && c != '0') return true;
    }
    return false;
  }
  return true;
}

}  // namespace gzip_internal

bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false;
  bool named = false;
  bool gzip = false;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = TrimSpace(item.substr(0, semi));
    const bool accepted =
        gzip_internal::NonZeroQuality(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    const std::string lower = ToLowerASCII(coding);
    if (lower == "gzip" || lower == "x-gzip") {
      named = true;
      gzip = accepted;
    } else if (coding == "*") {
      star = accepted;
    }
  }
  return named ? gzip : star;
}

std::optional<std::string> Gzip(std::string_view data) {
  if (data.size() > UINT_MAX) return std::nullopt;
  z_stream zs{};
  // 15 window bits plus 16: the gzip wrapper. The fastest level: JSON shrinks several times over at it,
  // and the answer is compressed on the request's own thread.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace norva::httpx

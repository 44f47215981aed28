#pragma once
// Compression of whole answers for clients that accept gzip.

#include <optional>
#include <string>
#include <string_view>

namespace norva::httpx {

// Answers of fewer bytes go out as they are: compressing them saves less than it costs.
inline constexpr std::size_t kGzipMinBytes = 4096;

// Whether an Accept-Encoding value accepts gzip: the coding "gzip" (or "*") listed without q=0.
bool AcceptsGzip(std::string_view accept_encoding);

// The gzip stream (RFC 1952) of the bytes, or nothing when compression fails.
std::optional<std::string> Gzip(std::string_view data);

}  // namespace norva::httpx

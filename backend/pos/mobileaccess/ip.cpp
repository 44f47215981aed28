/*
 * Parses, classifies, compares and prints IP addresses and prefixes. Both families share one
 * 16-byte buffer in network order: an IPv4 address sits in the last four bytes behind the mapped
 * prefix, so only the family tag tells it from the IPv4-mapped IPv6 form. The range tests go by
 * that tag, so a mapped address must pass through Unmap before it is tested against IPv4 ranges.
 * Prefix matching masks both sides and compares the results.
 */
#include "backend/pos/mobileaccess/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace norva::mobileaccess {

namespace ip_internal {
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace ip_internal

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr out;
  out.family_ = Family::kV4;
  std::memcpy(out.bytes_.data(), ip_internal::kMappedPrefix, 12);
  out.bytes_[12] = a;
  out.bytes_[13] = b;
  out.bytes_[14] = c;
  out.bytes_[15] = d;
  return out;
}

std::optional<IPAddr> IPAddr::FromBytes(const std::uint8_t* bytes, std::size_t size) {
  if (size == 4) return V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (size != 16) return std::nullopt;
  IPAddr out;
  out.family_ = Family::kV6;
  std::memcpy(out.bytes_.data(), bytes, 16);
  return out;
}

// A colon decides the family, so text without one is tried as IPv4 only. The copy gives inet_pton
// the terminating zero that a string_view may lack.
std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    return V4(b[0], b[1], b[2], b[3]);
  }
  std::string zone;
  // The zone is cut off before inet_pton sees the address: "fe80::1%eth0" gives "fe80::1" and
  // "eth0", while "fe80::1%" is refused.
  if (std::size_t pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::optional<IPAddr> out = FromBytes(reinterpret_cast<const std::uint8_t*>(&v6), 16);
  out->zone_ = std::move(zone);
  return out;
}

// The family check is needed because a plain IPv4 value holds the same 12 leading bytes.
bool IPAddr::Is4In6() const { return Is6() && std::memcmp(bytes_.data(), ip_internal::kMappedPrefix, 12) == 0; }

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IPAddr IPAddr::WithoutZone() const {
  IPAddr out = *this;
  out.zone_.clear();
  return out;
}

bool IPAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  const std::uint8_t* b = bytes();
  for (int i = 0; i < BitLen() / 8; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes()[0] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddr::IsMulticast() const {
  if (Is4()) return (bytes()[0] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

// The mask keeps the top two bits of the second byte, so fe80 to febf match, which is fe80::/10.
bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes()[0] == 169 && bytes()[1] == 254;
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (Is4()) return bytes()[0] == 224 && bytes()[1] == 0 && bytes()[2] == 0;
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

// For 172.16/12, 172.31 passes (31 & 0xf0 is 16) and 172.32 does not (32 & 0xf0 is 32).
bool IPAddr::IsPrivate() const {
  if (Is4()) {
    const std::uint8_t* b = bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4()) {
    const std::uint8_t* b = bytes();
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast() && !IsLinkLocalMulticast();
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, bytes(), buf, sizeof(buf));
    return buf;
  }
  if (!Is6()) return "";
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
  std::string out = buf;
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16) <=> 0; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IPAddr> addr = IPAddr::Parse(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  if (!addr || !addr->Zone().empty() || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // One spelling per length: "/0" passes, "/024" does not.
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  if (bits > addr->BitLen()) return std::nullopt;
  return IPPrefix(*addr, bits);
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return {};
  const int len = addr_.BitLen() / 8;
  std::uint8_t b[16];
  std::memcpy(b, addr_.bytes(), static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) {
    int keep = bits_ - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  return IPPrefix(*IPAddr::FromBytes(b, static_cast<std::size_t>(len)), bits_);
}

bool IPPrefix::Contains(const IPAddr& addr) const {
  // Families do not mix: an IPv4-mapped address is outside every IPv4 prefix until it is unmapped.
  if (!IsValid() || !addr.IsValid() || addr.BitLen() != addr_.BitLen()) return false;
  return IPPrefix(addr.WithoutZone(), bits_).Masked().Addr() == Masked().Addr();
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace norva::mobileaccess

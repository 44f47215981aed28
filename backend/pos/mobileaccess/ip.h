#pragma once
// IP addresses and prefixes as the LAN classification compares them: IPv4, IPv6 or unset, an
// IPv4-mapped IPv6 address kept as written until Unmap, the usual text forms.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norva::mobileaccess {

class IPAddr {
 public:
  IPAddr() = default;  // unset
  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // From 4 or 16 network-order bytes; anything else gives nothing.
  static std::optional<IPAddr> FromBytes(const std::uint8_t* bytes, std::size_t size);
  // "192.168.1.20", "fe80::1", "fe80::1%eth0", "::ffff:10.0.0.1"; nothing for other text.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kUnset; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  bool Is4In6() const;
  // The plain IPv4 address of an IPv4-mapped one; any other address unchanged.
  IPAddr Unmap() const;
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  const std::string& Zone() const { return zone_; }
  IPAddr WithoutZone() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  // 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool IsPrivate() const;
  // Not unspecified, loopback, multicast, link-local or the IPv4 broadcast address.
  bool IsGlobalUnicast() const;

  // The address bytes: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* bytes() const { return Is4() ? bytes_.data() + 12 : bytes_.data(); }
  std::string String() const;  // "" when unset

  // Unset first, then IPv4, then IPv6; then numerically; then by zone.
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);
  friend bool operator==(const IPAddr& a, const IPAddr& b) { return (a <=> b) == 0; }

 private:
  enum class Family : std::uint8_t { kUnset, kV4, kV6 };
  Family family_ = Family::kUnset;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the last four bytes
  std::string zone_;
};

// An address and a bit count, or unset.
class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  // "192.168.1.20/24"; nothing for other text.
  static std::optional<IPPrefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The network: host bits cleared, zone dropped.
  IPPrefix Masked() const;
  bool Contains(const IPAddr& addr) const;
  std::string String() const;  // "" when unset
  friend bool operator==(const IPPrefix& a, const IPPrefix& b) {
    return a.IsValid() == b.IsValid() && (!a.IsValid() || (a.addr_ == b.addr_ && a.bits_ == b.bits_));
  }

 private:
  IPAddr addr_;
  int bits_ = -1;
};

}  // namespace norva::mobileaccess

#pragma once
// Which local addresses phones and tablets should use to reach this node: the pure logic that turns
// the network interfaces the operating system reports into accepted endpoints and rejected
// candidates with reason codes, gives each endpoint a stable id and a score, and ranks them. Only
// private IPv4 addresses are ever recommended automatically; a deployment override URL outranks them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/pos/mobileaccess/ip.h"
#include "common/platform/base/error.h"
#include "common/platform/base/time.h"

namespace norva::mobileaccess {

// ---- Vocabularies ----------------------------------------------------------------------------------

inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusAmbiguous = "ambiguous";
inline constexpr std::string_view kSourceAutoDetected = "auto_detected";
inline constexpr std::string_view kSourceDeploymentOverride = "deployment_override";
inline constexpr std::string_view kSourceCloudContract = "cloud_contract";
inline constexpr std::string_view kDispositionAccepted = "accepted";
inline constexpr std::string_view kDispositionRejected = "rejected";

// Interface flags as ObservedInterface carries them.
inline constexpr unsigned kFlagUp = 1;
inline constexpr unsigned kFlagBroadcast = 2;
inline constexpr unsigned kFlagLoopback = 4;
inline constexpr unsigned kFlagPointToPoint = 8;
inline constexpr unsigned kFlagMulticast = 16;
inline constexpr unsigned kFlagRunning = 32;

// ---- Records ---------------------------------------------------------------------------------------

// One network address of an interface: an IP network with its mask, a bare IP address, another kind
// known only by its text, or missing.
struct NetAddr {
  enum class Kind { kMissing, kIPNet, kIP, kOther };
  Kind kind = Kind::kMissing;
  std::vector<std::uint8_t> ip;    // 4 or 16 bytes for kIPNet and kIP
  std::vector<std::uint8_t> mask;  // kIPNet
  std::string text;                // kOther

  static NetAddr IPNet(std::vector<std::uint8_t> ip, std::vector<std::uint8_t> mask) {
    return NetAddr{Kind::kIPNet, std::move(ip), std::move(mask), ""};
  }
  static NetAddr IP(std::vector<std::uint8_t> ip) { return NetAddr{Kind::kIP, std::move(ip), {}, ""}; }
  static NetAddr Other(std::string text) { return NetAddr{Kind::kOther, {}, {}, std::move(text)}; }
  // "192.168.1.20/24" for a network with a contiguous mask, the address followed by "/" and the mask
  // in hex otherwise; the address alone; the text of another kind; "<nil>" when missing.
  std::string String() const;
};

// One network interface as the operating system reports it.
struct ObservedInterface {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;
  std::vector<NetAddr> Addrs;
};

// What the HTTP server's listen address allows.
struct ListenerPolicy {
  std::string port;      // decimal, no leading zeros
  bool wildcard = false;  // listens on every address
  IPAddr address;        // the bound address when not wildcard
  std::string reasonCode;  // empty when LAN addresses can be offered
};

struct LANEndpoint {
  std::string ID;
  std::string InterfaceID;
  std::string InterfaceName;
  int InterfaceIndex = 0;
  IPAddr IP;
  int PrefixLength = 0;
  IPPrefix CIDR;    // the address with its prefix length
  IPPrefix Subnet;  // host bits cleared
  std::string BaseURL;
  std::string CheckerURL;
  std::string Source;
  std::string ReasonCode;
  int score = 0;  // ranking weight; never shown to clients
};

// Every address looked at, accepted or not.
struct Candidate {
  std::string Disposition;
  std::string EndpointID;
  std::string InterfaceID;
  std::string InterfaceName;
  int InterfaceIndex = 0;
  IPAddr IP;
  int PrefixLength = 0;  // -1 without a usable prefix length
  IPPrefix CIDR;
  IPPrefix Subnet;
  std::string ReasonCode;
};

struct Snapshot {
  std::string Status;
  std::string RecommendedEndpointID;
  std::vector<LANEndpoint> Endpoints;
  std::vector<Candidate> Candidates;
  std::string Source;
  std::string ReasonCode;
  Time ObservedAt{};  // zero: never
  Time StaleAfter{};
};

// The fixed inputs of snapshot building, derived once from the configuration.
struct ScanPolicy {
  Duration StaleAfter{};
  ListenerPolicy listener;
  std::optional<LANEndpoint> override;
  bool overrideInvalid = false;
};

// ---- Operations ------------------------------------------------------------------------------------

std::string NormalizedInterfaceName(std::string_view name);
bool HasAny(std::string_view name, std::initializer_list<std::string_view> fragments);
bool LooksContainer(std::string_view normalized_name);

// An absolute http or https URL (https only when asked) without user information, query, fragment or
// opaque part, with a host: the normalised text (lower-case scheme, no trailing "/") and its parts.
struct URLParts {
  std::string scheme;
  std::string host;  // as written, with its port and IPv6 brackets
  std::string path;
  std::string Hostname() const;  // without port and brackets
  std::string Port() const;      // "" when none
};
std::optional<std::pair<std::string, URLParts>> NormalizeAbsoluteURL(std::string_view raw, bool https_only);

ListenerPolicy ParseListener(std::string_view listen_addr);
std::optional<LANEndpoint> ParseDeploymentOverride(std::string_view raw);

// The address and its prefix length (-1 when unusable); nothing when it does not parse.
std::optional<std::pair<IPAddr, int>> ParseAddress(const NetAddr& addr);

std::string RejectionReason(const ObservedInterface& iface, const IPAddr& addr, const IPPrefix& subnet,
                            const ListenerPolicy& listener);
std::pair<int, std::string> ClassifyUsableInterface(const ObservedInterface& iface);

struct Classified {
  Candidate candidate;
  LANEndpoint endpoint;
  bool accepted = false;
};
Classified ClassifyAddress(const ObservedInterface& iface, const NetAddr& addr, const ListenerPolicy& listener);

std::string StableInterfaceID(std::string_view name, int index);
std::string StableEndpointID(int ordinal, int total, const LANEndpoint& endpoint);

Snapshot BuildSnapshot(Time now, const std::vector<ObservedInterface>& interfaces, const std::optional<Error>& scan_error,
                       const ScanPolicy& policy);
// A copy ranked for a request that arrived on local_addr (unset: none).
Snapshot Recommend(const Snapshot& snapshot, const IPAddr& local_addr);
bool EndpointLess(const LANEndpoint& a, const LANEndpoint& b);

}  // namespace norva::mobileaccess

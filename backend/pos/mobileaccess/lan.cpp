/*
 * Turns the machine's network interfaces and settings into a ranked list of URLs at which devices
 * on the local network can reach the POS. BuildSnapshot sorts the interfaces and passes each
 * address to ClassifyAddress, which parses it and either rejects it with a reason or scores it as
 * an endpoint; accepted ones then get stable IDs. Recommend picks the leader, and can be run again
 * on a finished snapshot with the local address of a request. ParseListener and
 * ParseDeploymentOverride produce parts of the policy, so they have to run before BuildSnapshot.
 */
#include "backend/pos/mobileaccess/lan.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::mobileaccess {

namespace lan_internal {

// Networks of container runtimes and of host-only virtual adapters, never offered to devices.
const std::vector<IPPrefix>& ContainerSubnets() {
  static const std::vector<IPPrefix> subnets = {*IPPrefix::Parse("172.17.0.0/16"), *IPPrefix::Parse("192.168.65.0/24"),
                                                *IPPrefix::Parse("10.0.75.0/24")};
  return subnets;
}
const std::vector<IPPrefix>& HostOnlySubnets() {
  static const std::vector<IPPrefix> subnets = {*IPPrefix::Parse("192.168.56.0/24")};
  return subnets;
}

bool InAny(const std::vector<IPPrefix>& subnets, const IPAddr& addr) {
  return std::any_of(subnets.begin(), subnets.end(), [&](const IPPrefix& p) { return p.Contains(addr); });
}

std::string HexPrefix(std::string_view bytes, std::size_t count) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Leading one bits of a contiguous mask; -1 when the mask has holes.
int MaskOnes(const std::vector<std::uint8_t>& mask) {
  int ones = 0;
  bool zero_seen = false;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && zero_seen) return -1;
      if (one) ++ones;
      else zero_seen = true;
    }
  }
  return ones;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
  }
  return true;
}

// The special-use loopback host name, or a name under it.
bool IsLocalhostName(std::string_view host) {
  std::string lower = ToLowerASCII(host);
  return lower == "localhost" || lower.ends_with(".localhost");
}

}  // namespace lan_internal

// ---- Names and URLs --------------------------------------------------------------------------------

std::string NetAddr::String() const {
  // BuildSnapshot sorts an interface's addresses by this text, so a change of format can change
  // the order of candidates.
  switch (kind) {
    case Kind::kMissing:
      return "<nil>";
    case Kind::kOther:
      return text;
    case Kind::kIP:
    case Kind::kIPNet: {
      std::optional<IPAddr> addr = IPAddr::FromBytes(ip.data(), ip.size());
      std::string out = addr ? addr->Unmap().String() : "?";
      if (kind == Kind::kIP) return out;
      int ones = lan_internal::MaskOnes(mask);
      if (ones >= 0) return out + "/" + std::to_string(ones);
      out += "/";
      for (std::uint8_t b : mask) out += fmt::format("{:02x}", b);
      return out;
    }
  }
  return "";
}

std::string NormalizedInterfaceName(std::string_view name) { return ToLowerASCII(TrimSpace(name)); }

bool HasAny(std::string_view name, std::initializer_list<std::string_view> fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return name.find(f) != std::string_view::npos; });
}

bool LooksContainer(std::string_view name) {
  if (HasAny(name, {"docker", "podman", "container", "cni", "flannel", "kube", "lxc", "virbr"})) return true;
  if (name.starts_with("br-")) return true;
  // "veth" marks a container interface, but "vethernet" names go on to ClassifyUsableInterface,
  // which can put them in the virtual class.
  return name.starts_with("veth") && !name.starts_with("vethernet");
}

// "[fd00::5]:8080" gives "fd00::5" and "pos.example:8080" gives "pos.example". The brackets go
// because IPAddr::Parse does not accept them.
std::string URLParts::Hostname() const {
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  std::size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URLParts::Port() const {
  // For a bracketed host the search starts at the closing bracket, so the colons inside an IPv6
  // address are not taken for the port's.
  std::size_t start = host.starts_with('[') ? host.find(']') : 0;
  if (start == std::string::npos) return "";
  std::size_t colon = host.find(':', start);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::optional<std::pair<std::string, URLParts>> NormalizeAbsoluteURL(std::string_view raw, bool https_only) {
  using namespace lan_internal;
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ValidScheme(text.substr(0, colon))) return std::nullopt;
  URLParts parts;
  parts.scheme = ToLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // an opaque part, or no host
  rest.remove_prefix(2);
  // Callers append paths such as "/mobile/checker" to the result, which would land inside a query
  // or fragment if one were allowed.
  if (rest.find('#') != std::string_view::npos || rest.find('?') != std::string_view::npos) return std::nullopt;
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (parts.scheme != "https" && (https_only || parts.scheme != "http")) return std::nullopt;
  // Host and optional port: "name", "name:port", "[v6]", "[v6]:port".
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    port = authority.substr(c + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  parts.host = std::string(authority);
  if (parts.Hostname().empty()) return std::nullopt;
  if (!ValidEscapes(path)) return std::nullopt;
  parts.path = std::string(TrimRight(path, '/'));
  std::string normalized = parts.scheme + "://" + parts.host + parts.path;
  return std::make_pair(std::string(TrimRight(normalized, '/')), parts);
}

// ---- Listener and override -------------------------------------------------------------------------

ListenerPolicy ParseListener(std::string_view listen_addr) {
  ListenerPolicy policy;
  std::string_view text = TrimSpace(listen_addr);
  // Host and port as a network address splits them: the last colon, IPv6 hosts in brackets.
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      policy.reasonCode = "listener_invalid";
      return policy;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, such as "::1:8080", where the port
    // cannot be told apart.
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) {
      policy.reasonCode = "listener_invalid";
      return policy;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::optional<std::int64_t> number = ParseInt64(port);
  // Port 0 is refused too: it asks the system to choose a port, so it cannot be put in a URL.
  if (!number || *number < 1 || *number > 65535) {
    policy.reasonCode = "listener_port_unavailable";
    return policy;
  }
  policy.port = std::to_string(*number);
  host = TrimSpace(host);
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    policy.wildcard = true;
    return policy;
  }
  if (ToLowerASCII(host) == "localhost") {
    policy.reasonCode = "listener_local_only";
    return policy;
  }
  std::optional<IPAddr> addr = IPAddr::Parse(host);
  if (!addr) {
    policy.reasonCode = "listener_invalid";
    return policy;
  }
  IPAddr plain = addr->Unmap();
  if (plain.IsLoopback() || plain.IsUnspecified()) {
    policy.reasonCode = "listener_local_only";
    return policy;
  }
  policy.address = plain;
  return policy;
}

std::optional<LANEndpoint> ParseDeploymentOverride(std::string_view raw) {
  auto normalized = NormalizeAbsoluteURL(raw, /*https_only=*/false);
  if (!normalized) return std::nullopt;
  const auto& [base_url, parts] = *normalized;
  std::string hostname = parts.Hostname();
  if (lan_internal::IsLocalhostName(hostname)) return std::nullopt;
  LANEndpoint endpoint;
  if (std::optional<IPAddr> addr = IPAddr::Parse(hostname)) {
    IPAddr plain = addr->Unmap();
    // Addresses that another device cannot use to reach this host are refused. The private range
    // is not required here, so a public address is accepted, unlike one found by the scan.
    if (plain.IsLoopback() || plain.IsUnspecified() || plain.IsMulticast() || plain.IsLinkLocalUnicast() ||
        plain.IsLinkLocalMulticast()) {
      return std::nullopt;
    }
    endpoint.IP = plain;
  }
  endpoint.ID = "deployment-override";
  endpoint.InterfaceID = "deployment-override";
  endpoint.InterfaceName = "POS_ADVERTISED_URL";
  endpoint.InterfaceIndex = 0;
  endpoint.PrefixLength = 0;
  endpoint.BaseURL = base_url;
  endpoint.CheckerURL = base_url + "/mobile/checker";
  endpoint.Source = std::string(kSourceDeploymentOverride);
  endpoint.ReasonCode = "deployment_override";
  // Above anything a scanned endpoint can reach: at most 180 from Score plus 10000 for a local
  // match in Recommend.
  endpoint.score = 1000000;
  return endpoint;
}

// ---- Classification --------------------------------------------------------------------------------

std::optional<std::pair<IPAddr, int>> ParseAddress(const NetAddr& addr) {
  // The int returned is the prefix length, with -1 for an address whose length is unknown; nothing
  // is returned when there is no address to read.
  switch (addr.kind) {
    case NetAddr::Kind::kMissing:
      return std::nullopt;
    case NetAddr::Kind::kIPNet:
    case NetAddr::Kind::kIP: {
      std::optional<IPAddr> ip = IPAddr::FromBytes(addr.ip.data(), addr.ip.size());
      if (!ip) return std::nullopt;
      IPAddr plain = ip->Unmap();
      if (addr.kind == NetAddr::Kind::kIP) return std::make_pair(plain, -1);
      int ones = lan_internal::MaskOnes(addr.mask);
      int mask_bits = static_cast<int>(addr.mask.size()) * 8;
      // The mask must have the size of the unmapped address: a 4-byte mask with a mapped 16-byte
      // address fits (32 bits each), a 16-byte mask with it gives -1.
      return std::make_pair(plain, ones >= 0 && mask_bits == plain.BitLen() ? ones : -1);
    }
    case NetAddr::Kind::kOther: {
      std::optional<IPPrefix> prefix = IPPrefix::Parse(addr.text);
      if (!prefix) return std::nullopt;
      int bits = prefix->Bits();
      if (prefix->Addr().Is4In6()) {
        if (bits > 32) bits -= 96;
        return std::make_pair(prefix->Addr().Unmap(), bits);
      }
      return std::make_pair(prefix->Addr(), bits);
    }
  }
  return std::nullopt;
}

std::string RejectionReason(const ObservedInterface& iface, const IPAddr& addr, const IPPrefix&,
                            const ListenerPolicy& listener) {
  using namespace lan_internal;
  const std::string name = NormalizedInterfaceName(iface.Name);
  // The first rule that fits gives the reason, so the order is part of the result. Interface state
  // comes first, then the address, then container and host-only names and networks. The listener
  // is last, so its problem is reported only for addresses that pass the rest.
  if ((iface.Flags & kFlagUp) == 0) return "interface_down";
  if ((iface.Flags & kFlagLoopback) != 0) return "interface_loopback";
  if (!addr.IsValid() || addr.IsUnspecified()) return "unspecified_address";
  if (addr.IsLoopback()) return "loopback_address";
  if (addr.IsMulticast()) return "multicast_address";
  if (addr.IsLinkLocalUnicast() || addr.IsLinkLocalMulticast()) return "link_local_address";
  if (addr.Is6()) return "ipv6_alpha_unsupported";
  if (!addr.IsPrivate()) return "not_private_ipv4";
  if (LooksContainer(name)) return "container_interface";
  if (InAny(ContainerSubnets(), addr)) return "container_subnet";
  if (HasAny(name, {"host-only", "host only", "vboxnet", "virtualbox", "vmnet1", "vmnet8"})) return "host_only_interface";
  if (InAny(HostOnlySubnets(), addr)) return "host_only_subnet";
  if (!listener.reasonCode.empty()) return listener.reasonCode;
  // A listener bound to one address can be reached there only, so the machine's other addresses
  // are refused.
  if (!listener.wildcard && listener.address.IsValid() && listener.address.Unmap() != addr.Unmap()) {
    return "listener_address_mismatch";
  }
  return "";
}

std::pair<int, std::string> ClassifyUsableInterface(const ObservedInterface& iface) {
  const std::string name = NormalizedInterfaceName(iface.Name);
  // The order matters because a name can fit several tests: "vethernet" contains "ethernet" and
  // has to be caught as virtual before the LAN test. The numbers are not a ranking; they index the
  // table in Score.
  if (HasAny(name, {"rmnet", "ccmni", "cellular", "wwan", "mobile data", "pdp"})) return {4, "cellular_interface"};
  if (HasAny(name, {"vpn", "wireguard", "tun", "tap", "tailscale", "zerotier", "ppp"})) return {3, "vpn_interface"};
  if (HasAny(name, {"wsl", "hyper-v", "hyperv", "vethernet", "emulator", "virtual"})) return {2, "virtual_interface"};
  if (HasAny(name, {"wi-fi", "wifi", "wlan", "ethernet"}) || name.starts_with("wl") || name.starts_with("eth") ||
      name.starts_with("en")) {
    return {1, "lan_candidate"};
  }
  if ((iface.Flags & kFlagPointToPoint) != 0) return {2, "virtual_interface"};
  return {0, "lan_candidate"};
}

namespace lan_internal {
// klass must be 0 to 4, as it indexes the table. Ethernet with broadcast and multicast on a /24
// gives 100 + 20 + 10 + 50 = 180; a point-to-point VPN with a /32 gives 100 - 25 - 50 - 25 = 0.
int Score(const ObservedInterface& iface, int klass, int prefix_length) {
  int score = 100;
  if (iface.Flags & kFlagBroadcast) score += 20;
  if (iface.Flags & kFlagMulticast) score += 10;
  if (iface.Flags & kFlagPointToPoint) score -= 25;
  static constexpr int kByClass[] = {0, 50, -30, -50, -60};
  score += kByClass[klass];
  if (prefix_length >= 31) score -= 25;
  return score;
}
}  // namespace lan_internal

Classified ClassifyAddress(const ObservedInterface& iface, const NetAddr& addr, const ListenerPolicy& listener) {
  Classified out;
  Candidate& c = out.candidate;
  // Starts out as rejected, so each early return leaves a candidate that needs no more than its
  // reason. The endpoint is filled in after the last check, and accepted is set at the very end.
  c.Disposition = std::string(kDispositionRejected);
  c.InterfaceID = StableInterfaceID(iface.Name, iface.Index);
  c.InterfaceName = std::string(TrimSpace(iface.Name));
  c.InterfaceIndex = iface.Index;
  c.PrefixLength = -1;
  std::optional<std::pair<IPAddr, int>> parsed = ParseAddress(addr);
  if (!parsed) {
    c.ReasonCode = "address_parse_failed";
    return out;
  }
  c.IP = parsed->first;
  c.PrefixLength = parsed->second;
  if (c.PrefixLength == -1) {
    c.ReasonCode = "prefix_unavailable";
    return out;
  }
  if (c.PrefixLength <= c.IP.BitLen()) {
    c.CIDR = IPPrefix(c.IP.WithoutZone(), c.PrefixLength);
    c.Subnet = c.CIDR.Masked();
  }
  if (std::string reason = RejectionReason(iface, c.IP, c.Subnet, listener); !reason.empty()) {
    c.ReasonCode = std::move(reason);
    return out;
  }
  auto [klass, class_reason] = ClassifyUsableInterface(iface);
  std::string host = c.IP.String();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  LANEndpoint& e = out.endpoint;
  e.InterfaceID = c.InterfaceID;
  e.InterfaceName = c.InterfaceName;
  e.InterfaceIndex = c.InterfaceIndex;
  e.IP = c.IP;
  e.PrefixLength = c.PrefixLength;
  e.CIDR = c.CIDR;
  e.Subnet = c.Subnet;
  // The port is known here: RejectionReason refuses a listener that has a reason code, and
  // ParseListener sets the port whenever it gives none.
  e.BaseURL = "http://" + host + ":" + listener.port;
  e.CheckerURL = e.BaseURL + "/mobile/checker";
  e.Source = std::string(kSourceAutoDetected);
  e.ReasonCode = class_reason;
  e.score = lan_internal::Score(iface, klass, c.PrefixLength);
  c.ReasonCode = class_reason;
  c.Disposition = std::string(kDispositionAccepted);
  out.accepted = true;
  return out;
}

std::string StableInterfaceID(std::string_view name, int index) {
  // The index counts only for a blank name, so a named interface keeps its ID when its index
  // changes. Names that differ only in case or outer spaces share an ID.
  std::string key = NormalizedInterfaceName(name);
  if (key.empty()) key = "interface-index-" + std::to_string(index);
  return "lan-if-" + lan_internal::HexPrefix(key, 8);
}

std::string StableEndpointID(int ordinal, int total, const LANEndpoint& endpoint) {
  std::string id = endpoint.InterfaceID + "-ipv4-" + lan_internal::HexPrefix(endpoint.InterfaceID + "|" + endpoint.Subnet.String(), 6);
  if (total >= 2) id += "-" + std::to_string(ordinal);
  return id;
}

// ---- Snapshot and ranking --------------------------------------------------------------------------

Snapshot BuildSnapshot(Time now, const std::vector<ObservedInterface>& interfaces, const std::optional<Error>& scan_error,
                       const ScanPolicy& policy) {
  Snapshot snap;
  snap.Status = std::string(kStatusUnavailable);
  snap.Source = std::string(kSourceAutoDetected);
  snap.ReasonCode = "no_usable_lan_address";
  snap.ObservedAt = now;
  snap.StaleAfter = now + policy.StaleAfter;

  // Pointers into the caller's list, so sorting copies no interfaces and leaves the input as it
  // is.
  std::vector<const ObservedInterface*> ordered;
  for (const ObservedInterface& iface : interfaces) ordered.push_back(&iface);
  std::stable_sort(ordered.begin(), ordered.end(), [](const ObservedInterface* a, const ObservedInterface* b) {
    if (a->Index != b->Index) return a->Index < b->Index;
    return NormalizedInterfaceName(a->Name) < NormalizedInterfaceName(b->Name);
  });
  struct Seed {
    LANEndpoint endpoint;
    std::size_t candidate_index;
  };
  std::vector<Seed> seeds;
  for (const ObservedInterface* iface : ordered) {
    std::vector<NetAddr> addrs = iface->Addrs;
    std::stable_sort(addrs.begin(), addrs.end(), [](const NetAddr& a, const NetAddr& b) { return a.String() < b.String(); });
    for (const NetAddr& addr : addrs) {
      Classified classified = ClassifyAddress(*iface, addr, policy.listener);
      snap.Candidates.push_back(classified.candidate);
      // An index is kept, not a pointer, because Candidates still grows and may move; it is used
      // later to write the endpoint ID back.
      if (classified.accepted) seeds.push_back({std::move(classified.endpoint), snap.Candidates.size() - 1});
    }
  }
  std::stable_sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) {
    const LANEndpoint& x = a.endpoint;
    const LANEndpoint& y = b.endpoint;
    if (x.InterfaceIndex != y.InterfaceIndex) return x.InterfaceIndex < y.InterfaceIndex;
    if (x.InterfaceID != y.InterfaceID) return x.InterfaceID < y.InterfaceID;
    if (x.IP != y.IP) return x.IP < y.IP;
    return x.PrefixLength < y.PrefixLength;
  });
  std::map<std::string, int> totals;
  for (const Seed& seed : seeds) ++totals[seed.endpoint.InterfaceID + "|" + seed.endpoint.Subnet.String()];
  std::map<std::string, int> ordinals;
  for (Seed& seed : seeds) {
    const std::string key = seed.endpoint.InterfaceID + "|" + seed.endpoint.Subnet.String();
    seed.endpoint.ID = StableEndpointID(++ordinals[key], totals[key], seed.endpoint);
    snap.Candidates[seed.candidate_index].EndpointID = seed.endpoint.ID;
    snap.Endpoints.push_back(seed.endpoint);
  }

  if (policy.override) {
    const LANEndpoint& o = *policy.override;
    snap.Endpoints.push_back(o);
    Candidate c;
    c.Disposition = std::string(kDispositionAccepted);
    c.EndpointID = o.ID;
    c.InterfaceID = o.InterfaceID;
    c.InterfaceName = o.InterfaceName;
    c.InterfaceIndex = o.InterfaceIndex;
    c.IP = o.IP;
    c.PrefixLength = o.PrefixLength;
    c.CIDR = o.CIDR;
    c.Subnet = o.Subnet;
    c.ReasonCode = "deployment_override";
    snap.Candidates.push_back(std::move(c));
  }
  // Only a candidate is recorded, so the bad setting shows up while scanned endpoints can still be
  // recommended.
  if (policy.overrideInvalid) {
    Candidate c;
    c.Disposition = std::string(kDispositionRejected);
    c.InterfaceID = "deployment-override";
    c.ReasonCode = "deployment_override_invalid";
    snap.Candidates.push_back(std::move(c));
  }

  snap = Recommend(snap, IPAddr());

  if (snap.Endpoints.empty()) {
    // With nothing to offer, the reason is the first that applies: listener, bad override, failed
    // scan, then the one shared by all rejected candidates. If one interface is down and another
    // is a container, they disagree and the general code is used.
    std::string common;
    bool agree = true;
    for (const Candidate& c : snap.Candidates) {
      if (c.Disposition != kDispositionRejected || c.ReasonCode.empty()) continue;
      if (common.empty()) common = c.ReasonCode;
      else if (common != c.ReasonCode) agree = false;
    }
    if (!policy.listener.reasonCode.empty()) snap.ReasonCode = policy.listener.reasonCode;
    else if (policy.overrideInvalid) snap.ReasonCode = "deployment_override_invalid";
    else if (scan_error) snap.ReasonCode = "interface_scan_failed";
    else if (!common.empty() && agree) snap.ReasonCode = common;
    else snap.ReasonCode = "no_usable_lan_address";
  } else if (scan_error && snap.Status != kStatusAmbiguous && snap.Source != kSourceDeploymentOverride) {
    // Endpoints were found although the scan reported an error. An ambiguous result or a leading
    // override keeps its own reason.
    snap.ReasonCode = "interface_scan_partial";
  }
  return snap;
}

// Orders endpoints with equal scores, so that the leader does not depend on list position; an
// unset IP sorts before a set one.
bool EndpointLess(const LANEndpoint& a, const LANEndpoint& b) {
  if (a.InterfaceIndex != b.InterfaceIndex) return a.InterfaceIndex < b.InterfaceIndex;
  if (a.IP != b.IP) return a.IP < b.IP;
  return a.ID < b.ID;
}

Snapshot Recommend(const Snapshot& snapshot, const IPAddr& local_addr) {
  Snapshot out = snapshot;  // its own copies of both lists
  if (out.Endpoints.empty()) {
    out.Status = std::string(kStatusUnavailable);
    out.RecommendedEndpointID.clear();
    return out;
  }
  const IPAddr local = local_addr.Unmap();
  // A loopback or unspecified address does not tell which interface a device came in on, so it
  // earns no bonus.
  const bool local_counts = local.IsValid() && !local.IsLoopback() && !local.IsUnspecified();
  // Far below the lowest result of Score, which is -10, so the first endpoint becomes the leader
  // and the pointer is set before it is read.
  int best = -1073741824;
  int ties = 0;
  bool matched = false;
  // Points into out.Endpoints, so that list must not change until the last use.
  const LANEndpoint* leader = nullptr;
  for (const LANEndpoint& e : out.Endpoints) {
    int effective = e.score;
    if (local_counts && e.IP.IsValid() && e.IP.Unmap() == local) {
      // Larger than any gap between scanned scores, so the address the request arrived on wins,
      // yet too small to pass an override's 1000000.
      effective += 10000;
      matched = true;
    }
    if (effective > best) {
      best = effective;
      ties = 1;
      leader = &e;
    } else if (effective == best) {
      ++ties;
      // The lead may pass between equals but the count stays, so the status below is still
      // ambiguous while the chosen ID is repeatable.
      if (EndpointLess(e, *leader)) leader = &e;
    }
  }
  out.RecommendedEndpointID = leader->ID;
  out.Source = leader->Source;
  // Comes before the tie test, so a leading override is ready whatever else scored.
  if (leader->Source == kSourceDeploymentOverride) {
    out.Status = std::string(kStatusReady);
    out.ReasonCode = "deployment_override";
  } else if (ties < 2) {
    out.Status = std::string(kStatusReady);
    out.ReasonCode = matched ? "request_local_address" : "recommended_by_score";
  } else {
    out.Status = std::string(kStatusAmbiguous);
    out.ReasonCode = "multiple_equal_candidates";
  }
  return out;
}

}  // namespace norva::mobileaccess

/*
 * Pins down how local addresses are turned into endpoints that phones can use, as fixed inputs and
 * expected reason codes. Small builders make interfaces, addresses and a scan policy in memory, so
 * no real network adapter or clock is read. The tests move along the path the data takes: one
 * address is classified, the listen address and the override URL are parsed, and whole snapshots
 * are then built and re-ranked for a request. Reason codes, ids and scores are compared literally,
 * so changing a weight or a code string in the logic means changing the expected values here too.
 */
#include "backend/pos/mobileaccess/lan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norva::mobileaccess::lan_test {

using namespace std::chrono_literals;

// The flags of an ordinary adapter that is up and running: 1 + 2 + 16 + 32 = 51. Iface uses them
// by default, so a test that needs a down or unusual interface passes its own flags.
constexpr unsigned kLanFlags = kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning;

// Builds an IP network with a 4-byte address and a 4-byte mask. The text must be a valid IPv4
// prefix: the parse result is dereferenced unchecked, and a prefix longer than 32 would write past
// the mask. The host bits stay in the address, because the classification needs the host and not
// just the subnet.
NetAddr V4Net(std::string_view cidr) {
  IPPrefix p = *IPPrefix::Parse(cidr);
  std::vector<std::uint8_t> ip(p.Addr().bytes(), p.Addr().bytes() + 4);
  std::vector<std::uint8_t> mask(4, 0);
  // Sets the leading bits one at a time, highest bit of each byte first. For /20, i runs from 0 to
  // 19 and gives 255, 255, 0xF0, 0, which is 255.255.240.0.
  for (int i = 0; i < p.Bits(); ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return NetAddr::IPNet(ip, mask);
}

ObservedInterface Iface(int index, std::string name, std::vector<std::string_view> cidrs, unsigned flags = kLanFlags) {
  ObservedInterface iface{index, std::move(name), flags, {}};
  for (std::string_view c : cidrs) iface.Addrs.push_back(V4Net(c));
  return iface;
}

// Derives the policy from two strings, with a listener on every address and no override as the
// defaults.
ScanPolicy Policy(std::string_view listen = ":8080", std::string_view override_url = "") {
  ScanPolicy policy;
  policy.StaleAfter = 45s;
  policy.listener = ParseListener(listen);
  policy.override = ParseDeploymentOverride(override_url);
  policy.overrideInvalid = !policy.override && !override_url.empty();
  return policy;
}

// A fixed instant, midnight on the given day, so that the observed and stale times can be compared
// exactly.
const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15));

// Runs one address per row through ClassifyAddress. The score counts only for accepted rows; the 0
// in rejected rows is never compared.
TEST(LanClassifyTest, RejectionReasonsAndClasses) {
  struct Case {
    std::string name;
    unsigned flags;
    NetAddr addr;
    std::string listen;
    std::string reason;  // candidate reason: the rejection, or the class reason when accepted
    bool accepted;
    int score;
  };
  std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
  std::vector<std::uint8_t> v4 = {192, 168, 1, 20};
  const Case cases[] = {
      {"Ethernet", kLanFlags, V4Net("192.168.1.20/24"), ":8080", "lan_candidate", true, 180},
      {"eth0", kLanFlags, V4Net("10.1.2.3/31"), ":8080", "lan_candidate", true, 155},
      {"vEthernet (WSL)", kLanFlags, V4Net("172.28.16.1/20"), ":8080", "virtual_interface", true, 100},
      {"tailscale0", kFlagUp | kFlagPointToPoint | kFlagMulticast, V4Net("10.7.0.2/24"), ":8080", "vpn_interface", true, 35},
      {"ppp-link", kFlagUp | kFlagPointToPoint, V4Net("10.9.0.2/24"), ":8080", "vpn_interface", true, 25},
      {"p2p-odd", kFlagUp | kFlagPointToPoint, V4Net("10.9.0.2/24"), ":8080", "virtual_interface", true, 45},
      {"rmnet_data0", kFlagUp, V4Net("10.50.0.2/24"), ":8080", "cellular_interface", true, 40},
      {"lo0x", kLanFlags, V4Net("192.168.1.20/24"), ":8080", "lan_candidate", true, 130},
      {"Ethernet", kFlagBroadcast, V4Net("192.168.1.20/24"), ":8080", "interface_down", false, 0},
      {"lo", kFlagUp | kFlagLoopback, V4Net("127.0.0.1/8"), ":8080", "interface_loopback", false, 0},
      {"Ethernet", kLanFlags, V4Net("0.0.0.0/8"), ":8080", "unspecified_address", false, 0},
      {"Ethernet", kLanFlags, V4Net("127.0.0.2/8"), ":8080", "loopback_address", false, 0},
      {"Ethernet", kLanFlags, V4Net("224.0.1.1/24"), ":8080", "multicast_address", false, 0},
      {"Ethernet", kLanFlags, V4Net("169.254.10.1/16"), ":8080", "link_local_address", false, 0},
      {"Ethernet", kLanFlags, NetAddr::Other("2001:db8::5/64"), ":8080", "ipv6_alpha_unsupported", false, 0},
      {"Ethernet", kLanFlags, V4Net("100.64.0.5/10"), ":8080", "not_private_ipv4", false, 0},
      {"veth12ab", kLanFlags, V4Net("10.3.0.1/24"), ":8080", "container_interface", false, 0},
      {"br-5f2c", kLanFlags, V4Net("10.3.0.1/24"), ":8080", "container_interface", false, 0},
      {"docker0", kLanFlags, V4Net("10.3.0.1/24"), ":8080", "container_interface", false, 0},
      {"Ethernet", kLanFlags, V4Net("172.17.0.4/16"), ":8080", "container_subnet", false, 0},
      {"vboxnet0", kLanFlags, V4Net("10.4.0.1/24"), ":8080", "host_only_interface", false, 0},
      {"Ethernet", kLanFlags, V4Net("192.168.56.1/24"), ":8080", "host_only_subnet", false, 0},
      {"Ethernet", kLanFlags, V4Net("192.168.1.20/24"), "127.0.0.1:8080", "listener_local_only", false, 0},
      {"Ethernet", kLanFlags, V4Net("192.168.1.20/24"), "10.0.0.5:8080", "listener_address_mismatch", false, 0},
      {"Ethernet", kLanFlags, V4Net("10.0.0.5/24"), "10.0.0.5:8080", "lan_candidate", true, 180},
      {"Ethernet", kLanFlags, NetAddr::IP(v4), ":8080", "prefix_unavailable", false, 0},
      {"Ethernet", kLanFlags, NetAddr::IPNet(v4, std::vector<std::uint8_t>(16, 0xff)), ":8080", "prefix_unavailable", false, 0},
      {"Ethernet", kLanFlags, NetAddr::IPNet(mapped, {255, 255, 255, 0}), ":8080", "lan_candidate", true, 180},
      {"Ethernet", kLanFlags, NetAddr::Other("::ffff:192.168.1.20/120"), ":8080", "lan_candidate", true, 180},
      {"Ethernet", kLanFlags, NetAddr::Other("garbage"), ":8080", "address_parse_failed", false, 0},
      {"Ethernet", kLanFlags, NetAddr{}, ":8080", "address_parse_failed", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.addr.String() + " on " + c.listen);
    // The interface's own address list stays empty because ClassifyAddress takes the address as a
    // separate argument.
    ObservedInterface iface{3, c.name, c.flags, {}};
    Classified got = ClassifyAddress(iface, c.addr, ParseListener(c.listen));
    EXPECT_EQ(got.candidate.ReasonCode, c.reason);
    EXPECT_EQ(got.accepted, c.accepted);
    EXPECT_EQ(got.candidate.Disposition, c.accepted ? "accepted" : "rejected");
    if (c.accepted) {
      EXPECT_EQ(got.endpoint.score, c.score);
    }
  }
}

// Checks the fields filled in for an accepted address. The spaces around the name are dropped for
// display, and the host bits survive in CIDR but are cleared in Subnet.
TEST(LanClassifyTest, AcceptedAddressCarriesItsUrls) {
  Classified got = ClassifyAddress(Iface(3, " Ethernet ", {}), V4Net("192.168.1.20/24"), ParseListener(":8080"));
  ASSERT_TRUE(got.accepted);
  EXPECT_EQ(got.endpoint.BaseURL, "http://192.168.1.20:8080");
  EXPECT_EQ(got.endpoint.CheckerURL, "http://192.168.1.20:8080/mobile/checker");
  EXPECT_EQ(got.endpoint.InterfaceName, "Ethernet");
  EXPECT_EQ(got.endpoint.CIDR.String(), "192.168.1.20/24");
  EXPECT_EQ(got.endpoint.Subnet.String(), "192.168.1.0/24");
  EXPECT_EQ(got.endpoint.Source, "auto_detected");
  EXPECT_EQ(got.endpoint.InterfaceID, StableInterfaceID("ethernet", 9));  // by name, whatever the index
  // A blank name still gets an id of the usual length, the prefix plus 16 characters. With no name
  // to tell interfaces apart, the index has to, which the next check confirms.
  EXPECT_EQ(StableInterfaceID("  ", 4).size(), std::string("lan-if-").size() + 16);
  EXPECT_NE(StableInterfaceID("", 4), StableInterfaceID("", 5));
}

// Covers the accepted spellings of a listen address and the reason for each refusal. Leading zeros
// in the port are dropped, so 08080 becomes 8080, and a mapped IPv6 address is reduced to its IPv4
// form.
TEST(LanListenerTest, ListenAddressForms) {
  struct Case {
    std::string addr;
    std::string port;
    bool wildcard;
    std::string address;
    std::string reason;
  };
  const Case cases[] = {
      {":8080", "8080", true, "", ""},
      {"0.0.0.0:08080", "8080", true, "", ""},
      {"[::]:8080", "8080", true, "", ""},
      {"10.0.0.5:8080", "8080", false, "10.0.0.5", ""},
      {"[::ffff:10.0.0.5]:8080", "8080", false, "10.0.0.5", ""},
      {"127.0.0.1:8080", "8080", false, "", "listener_local_only"},
      {"LocalHost:8080", "8080", false, "", "listener_local_only"},
      {"[::1]:8080", "8080", false, "", "listener_local_only"},
      {":0", "", false, "", "listener_port_unavailable"},
      {":70000", "", false, "", "listener_port_unavailable"},
      {":http", "", false, "", "listener_port_unavailable"},
      {"8080", "", false, "", "listener_invalid"},
      {"pos.example:8080", "8080", false, "", "listener_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    ListenerPolicy p = ParseListener(c.addr);
    EXPECT_EQ(p.reasonCode, c.reason);
    if (!c.reason.empty() && c.port.empty()) continue;
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.wildcard, c.wildcard);
    EXPECT_EQ(p.address.IsValid() ? p.address.String() : "", c.address);
  }
}

// An override is trimmed, its scheme is lowered and its trailing slash dropped, while the path is
// kept in front of the checker path.
TEST(LanOverrideTest, ValidAndInvalidOverrides) {
  std::optional<LANEndpoint> o = ParseDeploymentOverride(" HTTP://10.1.2.3:8080/pos/ ");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->BaseURL, "http://10.1.2.3:8080/pos");
  EXPECT_EQ(o->CheckerURL, "http://10.1.2.3:8080/pos/mobile/checker");
  EXPECT_EQ(o->IP.String(), "10.1.2.3");
  EXPECT_EQ(o->ID, "deployment-override");
  EXPECT_EQ(o->InterfaceName, "POS_ADVERTISED_URL");
  EXPECT_EQ(o->Source, "deployment_override");
  EXPECT_EQ(o->score, 1000000);
  std::optional<LANEndpoint> named = ParseDeploymentOverride("https://pos.restaurant.example");
  ASSERT_TRUE(named);
  // A host name is accepted as written and leaves the IP unset, so code using an override endpoint
  // must not assume a valid address.
  EXPECT_FALSE(named->IP.IsValid());
  EXPECT_EQ(named->CheckerURL, "https://pos.restaurant.example/mobile/checker");

  // Rejected are hosts that another device could not use as a destination (loopback, unspecified,
  // multicast, link-local, and localhost in any case or as a parent domain) and URLs with the
  // wrong shape: another scheme, user information, a query, a fragment, no host, a non-numeric
  // port or no scheme at all.
  for (std::string bad : {"", "http://localhost:8080", "http://pos.LOCALHOST", "http://127.0.0.1:8080",
                          "http://0.0.0.0:8080", "http://224.0.0.5", "http://169.254.1.1", "http://[fe80::1]:8080",
                          "ftp://10.1.2.3", "http://user:pw@10.1.2.3", "http://10.1.2.3/?a=1", "http://10.1.2.3/#top",
                          "mailto:pos@example.com", "http:///path", "http://10.1.2.3:port", "10.1.2.3:8080"}) {
    EXPECT_FALSE(ParseDeploymentOverride(bad)) << bad;
  }
}

// With a single usable adapter the snapshot is ready, and the candidate carries the same id as its
// endpoint, so the two lists can be joined.
TEST(LanSnapshotTest, OneAdapterIsRecommendedByScore) {
  Snapshot snap = BuildSnapshot(kNow, {Iface(3, "Ethernet", {"192.168.1.20/24"})}, std::nullopt, Policy());
  ASSERT_EQ(snap.Endpoints.size(), 1u);
  EXPECT_EQ(snap.Status, "ready");
  EXPECT_EQ(snap.ReasonCode, "recommended_by_score");
  EXPECT_EQ(snap.RecommendedEndpointID, snap.Endpoints[0].ID);
  EXPECT_EQ(snap.Candidates[0].EndpointID, snap.Endpoints[0].ID);
  EXPECT_EQ(snap.ObservedAt, kNow);
  EXPECT_EQ(snap.StaleAfter, kNow + 45s);
  EXPECT_THAT(snap.Endpoints[0].ID, ::testing::StartsWith(snap.Endpoints[0].InterfaceID + "-ipv4-"));
  // The 6 is the length of "-ipv4-" and the 12 is the length of the part after it. The exact size
  // also shows that a lone endpoint has no ordinal suffix.
  EXPECT_EQ(snap.Endpoints[0].ID.size(), snap.Endpoints[0].InterfaceID.size() + 6 + 12);
}

// Both adapters score the same, so a recommendation is still made but flagged as ambiguous. They
// are passed with index 7 before index 3 to show that the input order does not decide.
TEST(LanSnapshotTest, EqualAdaptersAreAmbiguousUntilARequestArrivesOnOne) {
  Snapshot snap = BuildSnapshot(kNow, {Iface(7, "Wi-Fi", {"192.168.2.9/24"}), Iface(3, "Ethernet", {"192.168.1.20/24"})},
                                std::nullopt, Policy());
  ASSERT_EQ(snap.Endpoints.size(), 2u);
  EXPECT_EQ(snap.Status, "ambiguous");
  EXPECT_EQ(snap.ReasonCode, "multiple_equal_candidates");
  EXPECT_EQ(snap.RecommendedEndpointID, snap.Endpoints[0].ID);  // the smaller index
  EXPECT_EQ(snap.Endpoints[0].InterfaceName, "Ethernet");

  // The request came in on the Wi-Fi address, written in mapped form as a dual-stack socket
  // reports it. It must match the plain IPv4 endpoint, which settles the tie in favour of the
  // second one.
  Snapshot for_request = Recommend(snap, *IPAddr::Parse("::ffff:192.168.2.9"));
  EXPECT_EQ(for_request.Status, "ready");
  EXPECT_EQ(for_request.ReasonCode, "request_local_address");
  EXPECT_EQ(for_request.RecommendedEndpointID, snap.Endpoints[1].ID);
  EXPECT_EQ(snap.Status, "ambiguous");  // the stored snapshot is untouched
  EXPECT_EQ(Recommend(snap, *IPAddr::Parse("127.0.0.1")).Status, "ambiguous");  // loopback does not count
}

TEST(LanSnapshotTest, EndpointIdsFollowTheSubnetNotTheHostAddress) {
  // Two addresses in one subnet would share an id, so ordinals are appended. The input lists .21
  // first, yet .20 comes out first with "-1". The same .20 has no such suffix when it is alone, so
  // its id changes once a second address joins it.
  Snapshot two = BuildSnapshot(kNow, {Iface(3, "Ethernet", {"192.168.1.21/24", "192.168.1.20/24"})}, std::nullopt, Policy());
  ASSERT_EQ(two.Endpoints.size(), 2u);
  EXPECT_THAT(two.Endpoints[0].ID, ::testing::EndsWith("-1"));
  EXPECT_THAT(two.Endpoints[1].ID, ::testing::EndsWith("-2"));
  EXPECT_EQ(two.Endpoints[0].IP.String(), "192.168.1.20");

  Snapshot first = BuildSnapshot(kNow, {Iface(3, "Ethernet", {"192.168.1.20/24"})}, std::nullopt, Policy());
  Snapshot moved = BuildSnapshot(kNow, {Iface(3, "Ethernet", {"192.168.1.35/24"})}, std::nullopt, Policy());
  Snapshot other_net = BuildSnapshot(kNow, {Iface(3, "Ethernet", {"192.168.7.35/24"})}, std::nullopt, Policy());
  EXPECT_EQ(first.Endpoints[0].ID, moved.Endpoints[0].ID);
  EXPECT_NE(first.Endpoints[0].ID, other_net.Endpoints[0].ID);
  EXPECT_THAT(first.Endpoints[0].ID, ::testing::Not(::testing::EndsWith("-1")));
}

// The detected LAN endpoint stays in the list beside the override but is not recommended. Even a
// request that arrived on the LAN address, which would otherwise decide the ranking, leaves the
// override in place.
TEST(LanSnapshotTest, OverrideAlwaysWins) {
  Snapshot snap = BuildSnapshot(kNow, {Iface(3, "Ethernet", {"192.168.1.20/24"})}, std::nullopt,
                                Policy(":8080", "http://pos.restaurant.example:8080"));
  ASSERT_EQ(snap.Endpoints.size(), 2u);
  EXPECT_EQ(snap.RecommendedEndpointID, "deployment-override");
  EXPECT_EQ(snap.Source, "deployment_override");
  EXPECT_EQ(snap.ReasonCode, "deployment_override");
  EXPECT_EQ(snap.Candidates.back().ReasonCode, "deployment_override");
  Snapshot on_lan = Recommend(snap, *IPAddr::Parse("192.168.1.20"));
  EXPECT_EQ(on_lan.RecommendedEndpointID, "deployment-override");
  EXPECT_EQ(on_lan.ReasonCode, "deployment_override");
}

// When no endpoint is left, the snapshot must explain why. Two interfaces that are both down give
// the shared reason interface_down; one down and one with a public-range address have no common
// reason and give the general code.
TEST(LanSnapshotTest, ReasonWhenNothingIsUsable) {
  struct Case {
    std::string name;
    std::vector<ObservedInterface> interfaces;
    std::optional<Error> scan_error;
    ScanPolicy policy;
    std::string reason;
  };
  const Case cases[] = {
      {"no interfaces", {}, std::nullopt, Policy(), "no_usable_lan_address"},
      {"all down", {Iface(3, "Ethernet", {"192.168.1.20/24"}, kFlagBroadcast), Iface(4, "Wi-Fi", {"10.0.0.2/24"}, 0)},
       std::nullopt, Policy(), "interface_down"},
      {"mixed reasons", {Iface(3, "Ethernet", {"192.168.1.20/24"}, kFlagBroadcast), Iface(4, "Wi-Fi", {"100.64.0.5/10"})},
       std::nullopt, Policy(), "no_usable_lan_address"},
      {"local-only listener", {Iface(3, "Ethernet", {"192.168.1.20/24"})}, std::nullopt, Policy("127.0.0.1:8080"),
       "listener_local_only"},
      {"invalid override", {}, std::nullopt, Policy(":8080", "ftp://x"), "deployment_override_invalid"},
      {"failed scan", {}, Error::New("netlink gone"), Policy(), "interface_scan_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snap = BuildSnapshot(kNow, c.interfaces, c.scan_error, c.policy);
    EXPECT_EQ(snap.Status, "unavailable");
    EXPECT_EQ(snap.RecommendedEndpointID, "");
    EXPECT_EQ(snap.ReasonCode, c.reason);
  }
  // A refused override leaves a rejected candidate behind even when there are no interfaces, so
  // the bad setting remains visible in the snapshot.
  Snapshot invalid = BuildSnapshot(kNow, {}, std::nullopt, Policy(":8080", "ftp://x"));
  ASSERT_EQ(invalid.Candidates.size(), 1u);
  EXPECT_EQ(invalid.Candidates[0].InterfaceID, "deployment-override");
  EXPECT_EQ(invalid.Candidates[0].Disposition, "rejected");

  // A scan error does not discard what was found. With one usable address the status stays ready,
  // and only the reason code tells that the list may be incomplete.
  Snapshot partial = BuildSnapshot(kNow, {Iface(3, "Ethernet", {"192.168.1.20/24"})}, Error::New("interface 4 addresses: x"),
                                   Policy());
  EXPECT_EQ(partial.ReasonCode, "interface_scan_partial");
  EXPECT_EQ(partial.Status, "ready");
}

// The host keeps its port and IPv6 brackets, and the two accessors take them apart. The last two
// checks cover plain http when https is required and a percent sign not followed by two hex
// digits.
TEST(LanUrlTest, Normalisation) {
  auto n = NormalizeAbsoluteURL("HTTP://10.1.2.3:8080/pos/", false);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "http://10.1.2.3:8080/pos");
  EXPECT_EQ(n->second.Hostname(), "10.1.2.3");
  EXPECT_EQ(n->second.Port(), "8080");
  auto v6 = NormalizeAbsoluteURL("https://[2001:db8::1]:8443", true);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->second.Hostname(), "2001:db8::1");
  EXPECT_EQ(v6->second.Port(), "8443");
  EXPECT_FALSE(NormalizeAbsoluteURL("http://relay.example", true));
  EXPECT_FALSE(NormalizeAbsoluteURL("https://relay.example/a%zz", true));
}

}  // namespace norva::mobileaccess::lan_test

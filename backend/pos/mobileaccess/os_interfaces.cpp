// The machine's network interfaces through getifaddrs.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/pos/mobileaccess/resolver.h"

namespace norva::mobileaccess {

namespace os_interfaces_internal {

// Translates the system's bits into the kFlag values, whose numbers differ from the platform's. On
// Linux, up, broadcast, running and multicast are 0x1043 and become 51. Other system bits are
// dropped.
unsigned FlagsOf(unsigned int sys) {
  unsigned flags = 0;
  if (sys & IFF_UP) flags |= kFlagUp;
  if (sys & IFF_BROADCAST) flags |= kFlagBroadcast;
  if (sys & IFF_LOOPBACK) flags |= kFlagLoopback;
  if (sys & IFF_POINTOPOINT) flags |= kFlagPointToPoint;
  if (sys & IFF_MULTICAST) flags |= kFlagMulticast;
  if (sys & IFF_RUNNING) flags |= kFlagRunning;
  return flags;
}

// Copies the address bytes in network order, 4 for IPv4 and 16 for IPv6, so the result outlives
// the getifaddrs list. A null pointer or another family gives an empty vector, which callers use
// as the sign for no IP.
std::vector<std::uint8_t> BytesOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

// Keeps no state: each call takes and frees its own system list. An interface that vanishes
// between List and Addrs therefore yields an empty address list, not an error.
class GetifaddrsTable final : public InterfaceTable {
 public:
  Result<std::vector<InterfaceInfo>> List() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Fail(Errorf("route ip+net: getifaddrs: {}", std::strerror(errno)));
    std::vector<InterfaceInfo> out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr) continue;
      std::string name = it->ifa_name;
      // getifaddrs returns an entry per address, so a name can repeat; the first entry supplies
      // the flags.
      if (std::any_of(out.begin(), out.end(), [&](const InterfaceInfo& i) { return i.Name == name; })) continue;
      out.push_back({static_cast<int>(if_nametoindex(it->ifa_name)), name, FlagsOf(it->ifa_flags)});
    }
    freeifaddrs(list);
    // Orders by index; if_nametoindex gives 0 for a name that no longer exists, which sorts first.
    std::stable_sort(out.begin(), out.end(), [](const InterfaceInfo& a, const InterfaceInfo& b) { return a.Index < b.Index; });
    return out;
  }

  Result<std::vector<NetAddr>> Addrs(const InterfaceInfo& iface) override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Fail(Errorf("route ip+net: getifaddrs: {}", std::strerror(errno)));
    std::vector<NetAddr> out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr || iface.Name != it->ifa_name || it->ifa_addr == nullptr) continue;
      std::vector<std::uint8_t> ip = BytesOf(it->ifa_addr);
      if (ip.empty()) continue;  // link-layer entries carry no IP address
      std::vector<std::uint8_t> mask = BytesOf(it->ifa_netmask);
      // A missing mask or one of another family differs in length, so the address is passed on
      // without a prefix.
      if (mask.size() == ip.size()) {
        out.push_back(NetAddr::IPNet(std::move(ip), std::move(mask)));
      } else {
        out.push_back(NetAddr::IP(std::move(ip)));
      }
    }
    freeifaddrs(list);
    return out;
  }
};

}  // namespace os_interfaces_internal

std::shared_ptr<InterfaceTable> OSInterfaceTable() { return std::make_shared<os_interfaces_internal::GetifaddrsTable>(); }

}  // namespace norva::mobileaccess

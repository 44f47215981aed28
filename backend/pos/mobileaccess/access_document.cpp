/*
 * Turns the LAN address snapshot and the cloud relay's reported state into the mobile-access
 * document. BuildDTO is the entry point: it rates each LAN endpoint by the snapshot's age, appends
 * the relay endpoint, and then settles the overall status and recommendation. A relay's claim to
 * be ready is not taken as given; it must pass checks of its URLs, health and freshness, or it is
 * downgraded with a reason code. The functions share no state, and the current time is passed in,
 * so equal input gives equal output.
 */
#include "backend/pos/mobileaccess/access_document.h"

#include <algorithm>

#include "common/platform/base/strings.h"

namespace norva::mobileaccess {

namespace access_document_internal {

// The accepted health words; anything else a relay reports is replaced by the default for its
// status.
constexpr std::string_view kRelayHealths[] = {"healthy", "stale", "offline", "connecting", "not_configured"};

// Used when the relay gives no usable reason code. The last return also covers statuses outside
// the known five.
std::string DefaultRelayReason(std::string_view status) {
  if (status == "ready") return "cloud_relay_ready";
  if (status == "stale") return "cloud_relay_stale";
  if (status == "planned") return "cloud_relay_planned";
  if (status == "unavailable") return "cloud_relay_unavailable";
  if (status == "provisioning") return "cloud_relay_provisioning";
  return "cloud_relay_status_invalid";
}

// "planned" and unknown statuses both fall through to "not_configured".
std::string DefaultRelayHealth(std::string_view status) {
  if (status == "ready") return "healthy";
  if (status == "stale") return "stale";
  if (status == "unavailable") return "offline";
  if (status == "provisioning") return "connecting";
  return "not_configured";
}

// A time at the clock's epoch counts as "not set"; the freshness checks and FormatTime rely on
// this.
bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

// The host name of a URL for comparisons: lower case, one trailing dot removed.
std::string ComparableHost(const URLParts& url) {
  std::string host = ToLowerASCII(url.Hostname());
  if (host.ends_with('.')) host.pop_back();
  return host;
}

}  // namespace access_document_internal

// Accepts a code as a whole or not at all: " LAN_Ready " becomes "lan_ready", while "lan-ready"
// gives the fallback because of its hyphen. Empty codes and codes over 64 characters give the
// fallback too, which is itself returned unchecked.
std::string SafeReasonCode(std::string_view code, std::string_view fallback) {
  std::string cleaned = ToLowerASCII(TrimSpace(code));
  bool clean = !cleaned.empty() && cleaned.size() <= 64 && std::all_of(cleaned.begin(), cleaned.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return clean ? cleaned : std::string(fallback);
}

std::string FormatTime(Time t) { return access_document_internal::IsZero(t) ? "" : FormatRFC3339(t); }

// Decides by the text of the URL alone, without a name lookup, so a public name that resolves to a
// private address still passes.
bool PublicRelayURL(const std::optional<URLParts>& url) {
  if (!url || ToLowerASCII(url->scheme) != "https") return false;
  std::string host = access_document_internal::ComparableHost(*url);
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return false;
  // Refuses single-label names such as "relay". Plain IPv6 literals contain no dot either, so they
  // end here as well.
  if (host.find('.') == std::string::npos) return false;
  for (std::string_view suffix : {".local", ".lan", ".internal", ".home.arpa"}) {
    if (host.ends_with(suffix)) return false;
  }
  if (std::optional<IPAddr> ip = IPAddr::Parse(host)) {
    IPAddr plain = ip->Unmap();
    return plain.IsGlobalUnicast() && !plain.IsPrivate() && !plain.IsLoopback() && !plain.IsLinkLocalUnicast();
  }
  return true;
}

// A missing URL matches nothing, not even another missing one. Paths are not compared.
bool SameRelayOrigin(const std::optional<URLParts>& a, const std::optional<URLParts>& b) {
  if (!a || !b) return false;
  if (ToLowerASCII(a->scheme) != ToLowerASCII(b->scheme)) return false;
  if (access_document_internal::ComparableHost(*a) != access_document_internal::ComparableHost(*b)) return false;
  auto port = [](const URLParts& u) { return u.Port().empty() ? std::string("443") : u.Port(); };
  return port(*a) == port(*b);
}

EndpointDTO LanEndpointDTO(const LANEndpoint& endpoint, std::string_view status) {
  EndpointDTO dto;
  dto.ID = endpoint.ID;
  dto.Kind = "lan";
  dto.Status = std::string(status);
  dto.BaseURL = endpoint.BaseURL;
  dto.CheckerURL = endpoint.CheckerURL;
  dto.Source = endpoint.Source;
  dto.ReasonCode = SafeReasonCode(endpoint.ReasonCode, "lan_candidate");
  dto.InterfaceID = endpoint.InterfaceID;
  dto.InterfaceName = endpoint.InterfaceName;
  dto.InterfaceIndex = endpoint.InterfaceIndex;
  dto.IP = endpoint.IP.IsValid() ? endpoint.IP.String() : "";
  dto.PrefixLength = endpoint.PrefixLength;
  dto.CIDR = endpoint.CIDR.String();
  dto.Subnet = endpoint.Subnet.String();
  const std::string name = endpoint.InterfaceName.empty() ? endpoint.InterfaceID : endpoint.InterfaceName;
  // An address set by deployment is labelled by its setting and host, since the interface is not
  // what identifies it to the reader.
  if (endpoint.Source == kSourceDeploymentOverride) {
    auto parsed = NormalizeAbsoluteURL(endpoint.BaseURL, false);
    dto.DisplayLabel = parsed && !parsed->second.host.empty() ? "POS_ADVERTISED_URL · " + parsed->second.host
                                                               : "POS_ADVERTISED_URL";
  } else if (!dto.CIDR->empty()) {
    dto.DisplayLabel = name + " · " + *dto.CIDR;
  } else {
    dto.DisplayLabel = name;
  }
  return dto;
}

EndpointDTO RelayEndpointDTO(const RelaySnapshot& relay, Time now) {
  using namespace access_document_internal;
  // An empty status means the relay is only planned; it is not treated as an invalid one.
  std::string status = relay.Status.empty() ? "planned" : relay.Status;
  std::string reason = SafeReasonCode(relay.ReasonCode, DefaultRelayReason(status));
  bool known_health = std::find(std::begin(kRelayHealths), std::end(kRelayHealths), relay.Health) != std::end(kRelayHealths);
  std::string health = known_health ? relay.Health : DefaultRelayHealth(status);

  auto base = NormalizeAbsoluteURL(relay.BaseURL, /*https_only=*/true);
  auto checker = NormalizeAbsoluteURL(relay.CheckerURL, /*https_only=*/true);
  std::optional<URLParts> base_parts = base ? std::optional<URLParts>(base->second) : std::nullopt;
  std::optional<URLParts> checker_parts = checker ? std::optional<URLParts>(checker->second) : std::nullopt;
  const bool base_blank = TrimSpace(relay.BaseURL).empty();
  const bool base_valid = base_blank || (base && PublicRelayURL(base_parts));
  // The checker URL must share the base URL's origin, but only if the base could be parsed;
  // otherwise it is judged alone.
  const bool checker_valid = checker && PublicRelayURL(checker_parts) && (!base || SameRelayOrigin(base_parts, checker_parts));
  // A blank base is tolerated for statuses other than "ready", and an invalid one is left out of
  // the document whatever the status.
  std::string base_url = !base_blank && base_valid ? base->first : "";
  std::string checker_url = checker_valid ? checker->first : "";

  // The first failed check gives the reason, so a relay that is not ready end to end and also has
  // a bad URL reports only the former.
  if (status == "ready") {
    auto unavailable = [&](std::string why) {
      status = "unavailable";
      health = "offline";
      reason = std::move(why);
    };
    if (!relay.EndToEndReady) {
      unavailable("cloud_relay_end_to_end_not_ready");
    } else if (base_blank || !base_valid || !checker_valid) {
      // Tests the reported health, not the normalised one: a missing health was defaulted to
      // "healthy" above and must not count as proof.
      unavailable("cloud_relay_url_invalid");
    } else if (relay.Health != "healthy") {
      // The observation must not lie in the future and must end after it began. Only then can the
      // next branch take an elapsed period as ordinary staleness.
      unavailable("cloud_relay_health_unready");
    } else if (IsZero(relay.ObservedAt) || IsZero(relay.StaleAfter) || relay.ObservedAt > now ||
               !(relay.StaleAfter > relay.ObservedAt)) {
      unavailable("cloud_relay_freshness_invalid");
    } else if (!(now < relay.StaleAfter)) {
      status = "stale";
      health = "stale";
      reason = "cloud_relay_stale";
    } else {
      health = "healthy";
      reason = SafeReasonCode(relay.ReasonCode, "cloud_relay_ready");
    }
  } else if (status != "stale" && status != "planned" && status != "unavailable" && status != "provisioning") {
    // Overrides whatever health and reason came with an unknown status, so a "healthy" report
    // cannot survive it.
    status = "unavailable";
    health = "offline";
    reason = "cloud_relay_status_invalid";
  }

  EndpointDTO dto;
  dto.ID = "cloud-relay";
  dto.Kind = "cloud_relay";
  dto.Status = status;
  dto.DisplayLabel = "Cloud Relay";
  dto.BaseURL = base_url;
  dto.CheckerURL = checker_url;
  dto.Source = std::string(kSourceCloudContract);
  dto.ReasonCode = reason;
  dto.RelayHealth = health;
  dto.RelayObservedAt = FormatTime(relay.ObservedAt);
  dto.RelayStaleAfter = FormatTime(relay.StaleAfter);
  return dto;
}

MobileAccessDTO BuildDTO(const Snapshot& snapshot, const RelaySnapshot& relay, Time now) {
  using access_document_internal::IsZero;
  MobileAccessDTO dto;
  dto.Status = snapshot.Status;
  dto.ObservedAt = FormatTime(snapshot.ObservedAt);
  dto.StaleAfter = FormatTime(snapshot.StaleAfter);
  dto.Source = snapshot.Source;
  dto.ReasonCode = SafeReasonCode(snapshot.ReasonCode, "no_usable_lan_address");
  dto.CloudRelayStatus = "planned";
  // A snapshot without both times is stale, and so is one read exactly at StaleAfter.
  const bool stale = IsZero(snapshot.ObservedAt) || IsZero(snapshot.StaleAfter) || !(now < snapshot.StaleAfter);
  bool any_ready = false;
  for (const LANEndpoint& endpoint : snapshot.Endpoints) {
    // Only detected addresses age; one set by deployment stays ready however old the snapshot is.
    const bool endpoint_stale = stale && endpoint.Source == kSourceAutoDetected;
    dto.Endpoints.push_back(LanEndpointDTO(endpoint, endpoint_stale ? "stale" : "ready"));
    any_ready = any_ready || !endpoint_stale;
  }
  dto.Endpoints.push_back(RelayEndpointDTO(relay, now));
  dto.CloudRelayStatus = dto.Endpoints.back().Status;
  // A recommendation is passed on only if it names an endpoint in the list, which by now includes
  // the relay. A stale endpoint can still be recommended.
  if (!snapshot.RecommendedEndpointID.empty() &&
      std::any_of(dto.Endpoints.begin(), dto.Endpoints.end(),
                  [&](const EndpointDTO& e) { return e.ID == snapshot.RecommendedEndpointID; })) {
    dto.RecommendedEndpointID = snapshot.RecommendedEndpointID;
  }
  // Without a ready LAN endpoint the snapshot's own status no longer holds. A ready relay then
  // takes over status, source, reason and recommendation; with a ready LAN endpoint the relay is
  // merely listed.
  if (!any_ready) {
    dto.Status = std::string(kStatusUnavailable);
    if (stale && !snapshot.Endpoints.empty()) dto.ReasonCode = "snapshot_stale";
    if (dto.CloudRelayStatus == "ready") {
      dto.RecommendedEndpointID = "cloud-relay";
      dto.Status = std::string(kStatusReady);
      dto.Source = std::string(kSourceCloudContract);
      dto.ReasonCode = "cloud_relay_ready";
    }
  }
  return dto;
}

}  // namespace norva::mobileaccess

#pragma once
// The mobile-access document: which endpoint phones and tablets should use, built from the
// resolver's snapshot for one request and from the state of an optional cloud relay.

#include <optional>
#include <string>
#include <vector>

#include "backend/pos/mobileaccess/lan.h"
#include "common/platform/json/record.h"

namespace norva::mobileaccess {

// The cloud relay as its source reports it.
struct RelaySnapshot {
  std::string Status;
  std::string BaseURL;
  std::string CheckerURL;
  std::string Health;
  Time ObservedAt{};  // zero: unset
  Time StaleAfter{};
  std::string ReasonCode;
  bool EndToEndReady = false;
};

struct EndpointDTO {
  std::string ID;
  std::string Kind;
  std::string Status;
  std::string DisplayLabel;
  std::string BaseURL;
  std::string CheckerURL;
  std::string Source;
  std::string ReasonCode;
  std::optional<std::string> InterfaceID;
  std::optional<std::string> InterfaceName;
  std::optional<int> InterfaceIndex;
  std::optional<std::string> IP;
  std::optional<int> PrefixLength;
  std::optional<std::string> CIDR;
  std::optional<std::string> Subnet;
  std::optional<std::string> RelayHealth;
  std::string RelayObservedAt;
  std::string RelayStaleAfter;
};
NORVA_JSON_RECORD(EndpointDTO, (ID, "id"), (Kind, "kind"), (Status, "status"), (DisplayLabel, "display_label"),
                  (BaseURL, "base_url"), (CheckerURL, "checker_url"), (Source, "source"), (ReasonCode, "reason_code"),
                  (InterfaceID, "interface_id", kOmitEmpty), (InterfaceName, "interface_name", kOmitEmpty),
                  (InterfaceIndex, "interface_index", kOmitEmpty), (IP, "ip", kOmitEmpty),
                  (PrefixLength, "prefix_length", kOmitEmpty), (CIDR, "cidr", kOmitEmpty), (Subnet, "subnet", kOmitEmpty),
                  (RelayHealth, "relay_health", kOmitEmpty), (RelayObservedAt, "relay_observed_at", kOmitEmpty),
                  (RelayStaleAfter, "relay_stale_after", kOmitEmpty));

struct MobileAccessDTO {
  std::string Status;
  std::optional<std::string> RecommendedEndpointID;  // null when none
  std::string ObservedAt;
  std::string StaleAfter;
  std::string Source;
  std::string ReasonCode;
  std::vector<EndpointDTO> Endpoints;
  std::string CloudRelayStatus;
};
NORVA_JSON_RECORD(MobileAccessDTO, (Status, "status"), (RecommendedEndpointID, "recommended_endpoint_id"),
                  (ObservedAt, "observed_at"), (StaleAfter, "stale_after"), (Source, "source"),
                  (ReasonCode, "reason_code"), (Endpoints, "endpoints"), (CloudRelayStatus, "cloud_relay_status"));

// Trimmed and lower-cased; the fallback when that is empty, longer than 64 bytes or holds anything
// but a-z, 0-9 and "_".
std::string SafeReasonCode(std::string_view code, std::string_view fallback);
// RFC 3339 in UTC with up to nine fractional digits; "" for an unset time.
std::string FormatTime(Time t);
bool PublicRelayURL(const std::optional<URLParts>& url);
bool SameRelayOrigin(const std::optional<URLParts>& a, const std::optional<URLParts>& b);
EndpointDTO LanEndpointDTO(const LANEndpoint& endpoint, std::string_view status);
EndpointDTO RelayEndpointDTO(const RelaySnapshot& relay, Time now);
MobileAccessDTO BuildDTO(const Snapshot& snapshot, const RelaySnapshot& relay, Time now);

}  // namespace norva::mobileaccess

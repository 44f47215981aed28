#pragma once
// The recipient of a delivery or pickup order: who receives or collects it, how to reach them, where
// to deliver and which provider order it belongs to. Every path normalises a recipient with the one
// rule below before it is stored or compared. Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

// Fulfilment modes and the two origins of an order.
inline constexpr char kModeDelivery[] = "delivery";
inline constexpr char kModePickup[] = "pickup";
inline constexpr char kOriginSystem[] = "system";
inline constexpr char kOriginManual[] = "manual";

struct Contact {
  std::string Kind;    // "phone" or "email"
  std::string Value;
  std::string Source;  // "customer", "integration" or "operator"
  bool Verified = false;
  std::optional<std::string> RelayScope;
  std::optional<Time> ValidUntil;

  bool operator==(const Contact&) const = default;
};
NORVA_JSON_RECORD(Contact, (Kind, "kind"), (Value, "value"), (Source, "source"), (Verified, "verified"),
                  (RelayScope, "relay_scope"), (ValidUntil, "valid_until"));

struct Address {
  std::string Formatted;
  std::string CountryCode;  // two upper-case letters
  std::optional<std::string> Instructions;

  bool operator==(const Address&) const = default;
};
NORVA_JSON_RECORD(Address, (Formatted, "formatted"), (CountryCode, "country_code"), (Instructions, "instructions"));

struct ProviderReference {
  std::string ServiceID;
  std::string MerchantAccountID;
  std::string ExternalOrderID;

  bool operator==(const ProviderReference&) const = default;
};
NORVA_JSON_RECORD(ProviderReference, (ServiceID, "service_id"), (MerchantAccountID, "merchant_account_id"),
                  (ExternalOrderID, "external_order_id"));

struct Recipient {
  std::string DisplayName;
  std::vector<Contact> Contacts;
  std::optional<std::string> ExternalCustomerID;
  std::optional<::norva::delivery::Address> Address;
  std::optional<::norva::delivery::ProviderReference> ProviderReference;
  std::string ContactStatus;  // "", "available", "not_provided" or "provider_withheld"
  std::string AddressStatus;  // "", "available" or "provider_managed"

  bool operator==(const Recipient&) const = default;
};
NORVA_JSON_RECORD(Recipient, (DisplayName, "display_name"), (Contacts, "contacts"),
                  (ExternalCustomerID, "external_customer_id"), (Address, "address"),
                  (ProviderReference, "provider_reference", kOmitEmpty), (ContactStatus, "contact_status", kOmitEmpty),
                  (AddressStatus, "address_status", kOmitEmpty));

// The recipient normalised for the mode ("delivery" or "pickup") and the order's origin ("system" or
// "manual"; a manual pickup may be anonymous). Every refusal is
// "invalid domain operation: recipient <detail>"; the input is not changed.
Result<Recipient> NormalizeRecipient(std::string_view mode, std::string_view source, const Recipient& recipient);

// As NormalizeRecipient, but an address whose country is blank passes and keeps an empty country.
Result<Recipient> NormalizeRecipientDeferCountry(std::string_view mode, std::string_view source,
                                                 const Recipient& recipient);

// The recipient with a missing address country filled in from the restaurant's time zone, and whether
// the address is complete now (true also when there is no address or it has a country).
std::pair<Recipient, bool> CompleteAddressCountry(std::string_view timezone, const Recipient& recipient);

// The country of a time zone of the start-up table, or empty.
std::string_view CountryOfTimeZone(std::string_view timezone);

}  // namespace norva::delivery

/*
 * Checks and trims the recipient of an order and fills in a missing address country from a time
 * zone. NormalizeRecipient works on a copy and returns at the first broken rule, so the order of
 * its checks decides which refusal the caller sees. An address without a country has its own path:
 * NormalizeRecipientDeferCountry accepts it with the country left empty, and
 * CompleteAddressCountry can fill it from the zone table. No state is kept between calls.
 */
#include "backend/delivery/domain/recipient.h"

#include <array>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::delivery {

namespace recipient {

// Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the limits below
// are in characters, not bytes.
std::size_t CodePoints(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

// Both bounds are inclusive. A low bound of 0 lets empty text pass; 1 makes the text required.
bool LengthWithin(std::string_view s, std::size_t low, std::size_t high) {
  const std::size_t n = CodePoints(s);
  return n >= low && n <= high;
}

// Takes the detail without its first word: "mode is unsupported" becomes "recipient mode is
// unsupported".
std::unexpected<Error> Refuse(std::string_view detail) {
  return Fail(domainerror::kErrInvalidDomainOperation, std::string("recipient ") + std::string(detail));
}

// Exactly two ASCII upper-case letters.
bool CountryCodeValid(std::string_view code) {
  // The size is tested first, which keeps both index reads in range for empty or one-letter text.
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

// Both views point at string literals, so a country returned from the table stays valid after the
// call.
struct ZoneCountry {
  std::string_view Zone;
  std::string_view Country;
};

// The time zones whose country a manual order's address may take when it names none.
constexpr std::array<ZoneCountry, 31> kZoneCountries{{
    {"Europe/Kaliningrad", "RU"}, {"Europe/Moscow", "RU"},     {"Europe/Simferopol", "RU"},
    {"Europe/Kirov", "RU"},       {"Europe/Volgograd", "RU"},  {"Europe/Astrakhan", "RU"},
    {"Europe/Saratov", "RU"},     {"Europe/Ulyanovsk", "RU"},  {"Europe/Samara", "RU"},
    {"Asia/Yekaterinburg", "RU"}, {"Asia/Omsk", "RU"},         {"Asia/Novosibirsk", "RU"},
    {"Asia/Barnaul", "RU"},       {"Asia/Tomsk", "RU"},        {"Asia/Novokuznetsk", "RU"},
    {"Asia/Krasnoyarsk", "RU"},   {"Asia/Irkutsk", "RU"},      {"Asia/Chita", "RU"},
    {"Asia/Yakutsk", "RU"},       {"Asia/Khandyga", "RU"},     {"Asia/Vladivostok", "RU"},
    {"Asia/Ust-Nera", "RU"},      {"Asia/Magadan", "RU"},      {"Asia/Sakhalin", "RU"},
    {"Asia/Srednekolymsk", "RU"}, {"Asia/Kamchatka", "RU"},    {"Asia/Anadyr", "RU"},
    {"Asia/Jakarta", "ID"},       {"Asia/Pontianak", "ID"},    {"Asia/Makassar", "ID"},
    {"Asia/Jayapura", "ID"},
}};

}  // namespace recipient

// The match is exact, including case and spaces; CompleteAddressCountry trims the zone before it
// asks.
std::string_view CountryOfTimeZone(std::string_view timezone) {
  for (const recipient::ZoneCountry& row : recipient::kZoneCountries) {
    if (row.Zone == timezone) return row.Country;
  }
  return {};
}

Result<Recipient> NormalizeRecipient(std::string_view mode, std::string_view source, const Recipient& in) {
  using recipient::LengthWithin;
  using recipient::Refuse;
  if (mode != kModeDelivery && mode != kModePickup) return Refuse("mode is unsupported");
  // The one combination that may leave the name empty and use the "not_provided" contact status.
  const bool anonymous_pickup = mode == kModePickup && source == kOriginManual;

  Recipient out = in;
  out.DisplayName = std::string(TrimSpace(in.DisplayName));
  // Measured after trimming, so a name of spaces counts as empty. A name over 200 code points gets
  // the same refusal.
  if (!LengthWithin(out.DisplayName, anonymous_pickup ? 0 : 1, 200)) return Refuse("display_name is required");

  if (in.Contacts.size() > 10) return Refuse("has too many contacts");
  // The copy brought the untrimmed contacts along; they are dropped here and added back one by one
  // once checked.
  out.Contacts.clear();
  for (const Contact& contact : in.Contacts) {
    Contact normalized = contact;
    normalized.Value = std::string(TrimSpace(contact.Value));
    if ((contact.Kind != "phone" && contact.Kind != "email") || !LengthWithin(normalized.Value, 1, 256)) {
      return Refuse("contact is invalid");
    }
    if (contact.Source != "customer" && contact.Source != "integration" && contact.Source != "operator") {
      return Refuse("contact source is invalid");
    }
    // Trimmed for the check alone: a blank scope is refused, but an accepted one keeps its spaces,
    // as does the external customer id below.
    if (contact.RelayScope && !LengthWithin(TrimSpace(*contact.RelayScope), 1, 200)) {
      return Refuse("contact relay_scope is invalid");
    }
    out.Contacts.push_back(std::move(normalized));
  }

  if (in.ExternalCustomerID && !LengthWithin(TrimSpace(*in.ExternalCustomerID), 1, 200)) {
    return Refuse("external_customer_id is invalid");
  }
  if (in.ProviderReference) {
    const ProviderReference& ref = *in.ProviderReference;
    if (!LengthWithin(ref.ServiceID, 1, 100) || !LengthWithin(ref.MerchantAccountID, 1, 200) ||
        !LengthWithin(ref.ExternalOrderID, 1, 200)) {
      return Refuse("provider_reference is invalid");
    }
  }

  // The status must agree with the contacts present: available needs at least one, and the other
  // two statuses need none.
  if (in.ContactStatus.empty() || in.ContactStatus == "available") {
    if (in.Contacts.empty()) return Refuse("without contacts requires provider_withheld");
  } else if (in.ContactStatus == "not_provided") {
    // The display name is not part of this test, so a manual pickup may carry a name and still be
    // "not_provided".
    if (!anonymous_pickup || !in.Contacts.empty() || in.ProviderReference || in.ExternalCustomerID || in.Address) {
      return Refuse("not_provided requires anonymous manual pickup");
    }
  } else if (in.ContactStatus == "provider_withheld") {
    // With the contacts withheld, the provider reference is what still ties the recipient to an
    // order.
    if (!in.Contacts.empty() || !in.ProviderReference) {
      return Refuse("provider_withheld requires provider_reference and no contacts");
    }
  } else {
    return Refuse("contact_status is invalid");
  }

  if (out.Address) {
    out.Address->Formatted = std::string(TrimSpace(in.Address->Formatted));
    // The country is checked as given, without trimming, so "RU " with a trailing space is
    // refused.
    if (!LengthWithin(out.Address->Formatted, 1, 1000) || !recipient::CountryCodeValid(in.Address->CountryCode)) {
      return Refuse("address is invalid");
    }
    if (in.Address->Instructions && !LengthWithin(TrimSpace(*in.Address->Instructions), 1, 1000)) {
      return Refuse("address instructions are invalid");
    }
  }

  if (in.AddressStatus == "provider_managed") {
    if (in.Address || !in.ProviderReference) {
      return Refuse("provider_managed address requires provider_reference and no address");
    }
  } else if (in.AddressStatus.empty() || in.AddressStatus == "available") {
    // A pickup may come with or without an address; if it has one, the checks above have already
    // applied to it.
    if (mode == kModeDelivery && !in.Address) return Refuse("delivery requires address");
  } else {
    return Refuse("address_status is invalid");
  }
  return out;
}

Result<Recipient> NormalizeRecipientDeferCountry(std::string_view mode, std::string_view source,
                                                 const Recipient& in) {
  // With no address or a country already given there is nothing to defer, and the normal rule
  // decides.
  if (!in.Address || !TrimSpace(in.Address->CountryCode).empty()) return NormalizeRecipient(mode, source, in);
  Recipient placeholder = in;
  // Any two upper-case letters satisfy the country check. This value lets the other rules run
  // unchanged and is cleared again before the result is returned.
  placeholder.Address->CountryCode = "ZZ";
  NORVA_TRY(Recipient out, NormalizeRecipient(mode, source, placeholder));
  out.Address->CountryCode.clear();
  return out;
}

std::pair<Recipient, bool> CompleteAddressCountry(std::string_view timezone, const Recipient& in) {
  // True here means nothing is left to fill in, not that the country was found valid; "ru" also
  // returns true.
  if (!in.Address || !TrimSpace(in.Address->CountryCode).empty()) return {in, true};
  const std::string_view country = CountryOfTimeZone(TrimSpace(timezone));
  // The zone is not in the table, so the recipient goes back unchanged and the flag tells the
  // caller that the country is still missing.
  if (country.empty()) return {in, false};
  Recipient out = in;
  out.Address->CountryCode = std::string(country);
  return {out, true};
}

}  // namespace norva::delivery

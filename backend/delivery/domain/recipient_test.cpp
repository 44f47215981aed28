/*
 * Tests the recipient rules: what is refused and with which detail, what is trimmed, how an
 * anonymous recipient is written as JSON, and how a missing country is deferred or filled in. Most
 * cases start from the valid recipient built by DeliveryRecipient and change a copy of it, so a
 * refusal can be traced to that change. Small builders supply the contact and the provider
 * reference.
 */
#include "backend/delivery/domain/recipient.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::recipient_test {

// A contact that passes the rules on its own; the kind and source are among the accepted ones.
Contact Phone(std::string value = "+79990000000") {
  return Contact{.Kind = "phone", .Value = std::move(value), .Source = "customer"};
}

// Valid for a delivery as it stands. Both statuses are left empty, which the rules treat like
// "available", so the contact and the address are both needed.
Recipient DeliveryRecipient() {
  return Recipient{.DisplayName = "Анна",
                   .Contacts = {Phone()},
                   .Address = Address{.Formatted = "Тверская 1", .CountryCode = "RU"}};
}

// The three fields are all filled because each has a minimum length of 1.
ProviderReference Reference() {
  return ProviderReference{.ServiceID = "svc", .MerchantAccountID = "merchant", .ExternalOrderID = "ext-1"};
}

// Used with a two-byte letter: 200 repeats are 400 bytes but 200 code points, which shows that the
// name limit does not count bytes.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

struct Case {
  const char* name;
  std::string mode;
  std::string source;
  Recipient recipient;
  // The text after "recipient " in the refusal.
  const char* detail;  // nullptr: valid
};

TEST(NormalizeRecipient, TableOfCases) {
  // Each call builds a fresh recipient, so a change made for one case cannot reach another.
  auto with = [](auto change) {
    Recipient r = DeliveryRecipient();
    change(r);
    return r;
  };
  // Accepted for a manual pickup. With origin "system" the same value is refused for its empty
  // name, because the name is checked before the contact status.
  const Recipient anonymous{.DisplayName = "", .ContactStatus = "not_provided"};
  std::vector<Case> cases = {
      {"delivery with address", "delivery", "system", DeliveryRecipient(), nullptr},
      {"unknown mode", "dine_in", "manual", DeliveryRecipient(), "mode is unsupported"},
      {"anonymous manual pickup", "pickup", "manual", anonymous, nullptr},
      {"anonymous provider pickup", "pickup", "system", anonymous, "display_name is required"},
      {"anonymous manual delivery", "delivery", "manual",
       with([](Recipient& r) { r.DisplayName = "   "; }), "display_name is required"},
      {"200 code points", "delivery", "system", with([](Recipient& r) { r.DisplayName = Repeat("Я", 200); }),
       nullptr},
      {"201 code points", "delivery", "system", with([](Recipient& r) { r.DisplayName = Repeat("Я", 201); }),
       "display_name is required"},
      {"ten contacts", "delivery", "system",
       with([](Recipient& r) { r.Contacts = std::vector<Contact>(10, Phone()); }), nullptr},
      {"eleven contacts", "delivery", "system",
       with([](Recipient& r) { r.Contacts = std::vector<Contact>(11, Phone()); }), "has too many contacts"},
      {"unknown contact kind", "delivery", "system",
       with([](Recipient& r) { r.Contacts[0].Kind = "fax"; }), "contact is invalid"},
      {"blank phone", "delivery", "system", with([](Recipient& r) { r.Contacts[0].Value = "   "; }),
       "contact is invalid"},
      {"unknown contact source", "delivery", "system",
       with([](Recipient& r) { r.Contacts[0].Source = "guess"; }), "contact source is invalid"},
      {"blank relay scope", "delivery", "system",
       with([](Recipient& r) { r.Contacts[0].RelayScope = "  "; }), "contact relay_scope is invalid"},
      {"blank external customer", "delivery", "system",
       with([](Recipient& r) { r.ExternalCustomerID = " "; }), "external_customer_id is invalid"},
      {"provider reference without service", "delivery", "system",
       with([](Recipient& r) {
         r.ProviderReference = Reference();
         // An empty service id breaks the 1 to 100 length rule, though the other two ids are
         // valid.
         r.ProviderReference->ServiceID.clear();
       }),
       "provider_reference is invalid"},
      {"no contacts, no status", "delivery", "system", with([](Recipient& r) { r.Contacts.clear(); }),
       "without contacts requires provider_withheld"},
      {"provider_withheld with reference", "delivery", "system",
       with([](Recipient& r) {
         // The contact must go as well, since "provider_withheld" refuses a recipient that still
         // has one.
         r.Contacts.clear();
         r.ContactStatus = "provider_withheld";
         r.ProviderReference = Reference();
       }),
       nullptr},
      {"provider_withheld without reference", "delivery", "system",
       with([](Recipient& r) {
         // Differs from the case before by the missing reference alone, so that is what causes the
         // refusal.
         r.Contacts.clear();
         r.ContactStatus = "provider_withheld";
       }),
       "provider_withheld requires provider_reference and no contacts"},
      {"not_provided with address", "pickup", "manual",
       Recipient{.Address = Address{.Formatted = "x", .CountryCode = "RU"}, .ContactStatus = "not_provided"},
       "not_provided requires anonymous manual pickup"},
      {"unknown contact status", "delivery", "system",
       with([](Recipient& r) { r.ContactStatus = "maybe"; }), "contact_status is invalid"},
      {"lower-case country", "delivery", "system",
       with([](Recipient& r) { r.Address->CountryCode = "ru"; }), "address is invalid"},
      {"three-letter country", "delivery", "system",
       with([](Recipient& r) { r.Address->CountryCode = "RUS"; }), "address is invalid"},
      {"blank instructions", "delivery", "system",
       with([](Recipient& r) { r.Address->Instructions = " "; }), "address instructions are invalid"},
      {"delivery without address", "delivery", "system", with([](Recipient& r) { r.Address.reset(); }),
       "delivery requires address"},
      {"provider_managed delivery", "delivery", "system",
       with([](Recipient& r) {
         // A delivery normally requires an address; "provider_managed" with a reference is the way
         // to pass without one.
         r.Address.reset();
         r.AddressStatus = "provider_managed";
         r.ProviderReference = Reference();
       }),
       nullptr},
      {"provider_managed with address", "delivery", "system",
       with([](Recipient& r) {
         // The address from DeliveryRecipient is left in place on purpose: the reference is
         // present, so the address is what gets this refused.
         r.AddressStatus = "provider_managed";
         r.ProviderReference = Reference();
       }),
       "provider_managed address requires provider_reference and no address"},
      {"unknown address status", "delivery", "system",
       with([](Recipient& r) { r.AddressStatus = "elsewhere"; }), "address_status is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeRecipient(c.mode, c.source, c.recipient);
    // The message is read just when the expectation fails, which is when an error exists.
    if (c.detail == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    // Stops the test before error() is read from a successful result.
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), domainerror::kErrInvalidDomainOperation));
    // Compares the whole message, so a change to the prefix or to the order of the checks shows up
    // here too.
    EXPECT_EQ(got.error().message(), std::string("invalid domain operation: recipient ") + c.detail);
  }
}

// Three fields come back trimmed: the name, the contact value and the formatted address. The relay
// scope and the external customer id are trimmed just to be checked and come back with their
// spaces.
TEST(NormalizeRecipient, TrimsWhatItChecksAndKeepsTheRest) {
  Recipient in = DeliveryRecipient();
  in.DisplayName = "  Анна  ";
  in.Contacts[0].Value = " +7999 ";
  in.Contacts[0].RelayScope = " a ";
  in.Address->Formatted = "  Тверская 1 ";
  in.ExternalCustomerID = " c-1 ";
  auto got = NormalizeRecipient("delivery", "system", in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DisplayName, "Анна");
  EXPECT_EQ(got->Contacts[0].Value, "+7999");
  EXPECT_EQ(got->Contacts[0].RelayScope, " a ");
  EXPECT_EQ(got->Address->Formatted, "Тверская 1");
  EXPECT_EQ(got->ExternalCustomerID, " c-1 ");
  // The caller's recipient keeps its spaces, since trimming is done on a copy.
  EXPECT_EQ(in.DisplayName, "  Анна  ");
}

TEST(NormalizeRecipient, EmptyContactsAreWrittenAsAnArray) {
  // The smallest recipient that a manual pickup accepts: no name, no contacts and no address.
  Recipient in{.DisplayName = "", .ContactStatus = "not_provided"};
  auto got = NormalizeRecipient("pickup", "manual", in);
  ASSERT_TRUE(got.has_value());
  // Absent optionals without kOmitEmpty are written as null, while the empty provider_reference
  // and address_status are left out. The contact status is written because it is not empty.
  EXPECT_EQ(json::EncodeText(*got),
            R"({"display_name":"","contacts":[],"external_customer_id":null,"address":null,"contact_status":"not_provided"})");
}

TEST(NormalizeRecipientDeferCountry, EmptyCountryPassesAndStaysEmpty) {
  Recipient in = DeliveryRecipient();
  // One space counts as blank, so this country can be deferred, while the strict rule refuses it
  // for not being two letters.
  in.Address->CountryCode = " ";
  EXPECT_FALSE(NormalizeRecipient("delivery", "manual", in).has_value());
  auto got = NormalizeRecipientDeferCountry("delivery", "manual", in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The result holds empty text, neither the space that was passed in nor the temporary country
  // used during the checks.
  EXPECT_EQ(got->Address->CountryCode, "");
  // Deferral covers a blank country, not a wrong one: "ru" goes through the strict rule and is
  // refused.
  in.Address->CountryCode = "ru";
  EXPECT_FALSE(NormalizeRecipientDeferCountry("delivery", "manual", in).has_value());
}

TEST(CompleteAddressCountry, FillsFromTheZoneTable) {
  Recipient in = DeliveryRecipient();
  in.Address->CountryCode = "";
  // The spaces around the zone are trimmed before the lookup, which finds Indonesia's code for
  // Jakarta.
  auto [filled, complete] = CompleteAddressCountry(" Asia/Jakarta ", in);
  EXPECT_TRUE(complete);
  EXPECT_EQ(filled.Address->CountryCode, "ID");
  // Berlin is not in the zone table, so the country stays empty and the flag is false.
  auto [same, known] = CompleteAddressCountry("Europe/Berlin", in);
  EXPECT_FALSE(known);
  EXPECT_EQ(same, in);
  // A country that is already set wins over the zone: Moscow would give "RU", but "KZ" is kept and
  // the address counts as complete.
  in.Address->CountryCode = "KZ";
  auto [kept, has] = CompleteAddressCountry("Europe/Moscow", in);
  EXPECT_TRUE(has);
  EXPECT_EQ(kept.Address->CountryCode, "KZ");
}

}  // namespace norva::delivery::recipient_test

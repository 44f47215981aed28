/*
 * Checks the step that turns a precheck or service ticket snapshot into the record its print
 * templates read. Each main test fills a snapshot, projects it and compares the record's JSON as
 * one whole text, so a lost member, a renamed key or a changed key order shows up as a difference.
 * Smaller checks cover what an original and an empty snapshot give.
 */
#include "common/platform/receipt/engine/print_context.h"

#include <gtest/gtest.h>

#include "common/platform/json/codec.h"

namespace norva::receipt::engine::print_context_test {

// The seven totals carry the values 1 to 7, so swapping two of them changes the text. They do not
// add up with the 300 of the tea line, which shows that the projection passes amounts on and
// calculates nothing.
TEST(ProjectPrecheck, CopiesEveryMemberAndMarksCopies) {
  PrecheckSnapshot s;
  // The expected text has no key for the document type: it stays behind in the snapshot.
  s.DocumentType = "precheck";
  s.PrecheckNumber = "0190a1b2";
  s.RestaurantName = "Cafe";
  s.CashierName = "Anna";
  s.ShiftNumber = 7;
  s.BusinessDate = "2025-03-05";
  s.OpenedAt = "05.03.2025 09:00:00";
  s.PrintedAt = "05.03.2025 14:07:09";
  s.CurrencyCode = "RUB";
  s.CurrencyMinorUnitDigits = 2;
  s.CurrencySymbol = "₽";
  s.SubtotalMinor = 1;
  s.DiscountTotalMinor = 2;
  s.SurchargeTotalMinor = 3;
  s.TaxTotalMinor = 4;
  s.TotalMinor = 5;
  s.ProviderCommissionTotalMinor = 6;
  s.IncludedFeeTotalMinor = 7;
  s.Lines = {PrecheckLine{"Tea", "Guest 1", 2, 150, 300, {PrecheckModifier{"Milk", 20}}, false, false}};
  s.Taxes = {TaxComponent{"VAT", 250, 50}};
  s.Discounts = {DiscountComponent{"Скидка", 10}};
  s.NamedFees = {NamedFeeComponent{"Fee", 30}};
  // The flag gives two keys in the result: is_copy itself and copy_marker with the text COPY.
  s.IsCopy = true;

  const PrecheckPrintContext c = ProjectPrecheck(s);
  EXPECT_EQ(json::EncodeText(c, false),
            R"({"restaurant_name":"Cafe","restaurant_address":"","cashier_name":"Anna","shift_number":7,)"
            R"("business_date":"2025-03-05","opened_at":"05.03.2025 09:00:00","precheck_number":"0190a1b2",)"
            R"("lines":[{"name":"Tea","guest_label":"Guest 1","quantity":2,"unit_price_minor":150,"total_minor":300,)"
            R"("modifiers":[{"name":"Milk","price_minor":20}],"is_service":false,"qr_enabled":false}],)"
            R"("subtotal_minor":1,"discount_total_minor":2,"surcharge_total_minor":3,"tax_total_minor":4,)"
            R"("total_minor":5,"provider_commission_total_minor":6,"included_fee_total_minor":7,)"
            R"("currency_code":"RUB","currency_minor_unit_digits":2,"currency_symbol":"₽",)"
            R"("taxes":[{"name":"VAT","base_minor":250,"amount_minor":50}],)"
            R"("discounts":[{"name":"Скидка","amount_minor":10}],"named_fees":[{"name":"Fee","amount_minor":30}],)"
            R"("is_copy":true,"copy_marker":"COPY","printed_at":"05.03.2025 14:07:09"})");
}

TEST(ProjectPrecheck, AnOriginalHasNoMarkerAndEmptyListsStayPresent) {
  const PrecheckPrintContext c = ProjectPrecheck(PrecheckSnapshot{});
  EXPECT_EQ(c.CopyMarker, "");
  EXPECT_FALSE(c.IsCopy);
  // Looks at the encoded text because a list that is empty in the record could still be dropped by
  // the encoder.
  const std::string text = json::EncodeText(c, false);
  EXPECT_NE(text.find(R"("lines":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("named_fees":[])"), std::string::npos) << text;
  // No display profile: its two keys are left out.
  EXPECT_EQ(text.find("currency_minor_unit_digits"), std::string::npos) << text;
  EXPECT_EQ(text.find("currency_symbol"), std::string::npos) << text;
}

// The snapshot sets neither a validity date nor an address; the text expects null for the first
// and an empty string for the second, so the two kinds of missing value stay distinct.
TEST(ProjectTicket, CopiesEveryMemberAndMarksCopies) {
  ServiceTicketSnapshot s;
  s.DocumentType = "ticket";
  s.TicketNumber = "t-1";
  s.TicketDisplayNumber = "3";
  s.QRPayload = "NVT1:t-1";
  s.ServiceName = "Sauna";
  s.CategoryName = "Spa";
  s.PriceMinor = 50000;
  s.CurrencyCode = "RUB";
  s.SaleDateLocal = "2025-03-05";
  s.SaleTimeLocal = "14:07:09";
  s.Timezone = "Europe/Moscow";
  s.ValidityMode = "cash_session";
  s.RestaurantName = "Cafe";
  s.CashierName = "Anna";
  s.ShiftNumber = 7;
  s.BusinessDate = "2025-03-05";
  s.IsCopy = true;
  const ServiceTicketPrintContext c = ProjectTicket(s);
  EXPECT_EQ(json::EncodeText(c, false),
            R"({"ticket_number":"t-1","ticket_display_number":"3","qr_payload":"NVT1:t-1","service_name":"Sauna",)"
            R"("category_name":"Spa","price_minor":50000,"currency_code":"RUB","sale_date_local":"2025-03-05",)"
            R"("sale_time_local":"14:07:09","timezone":"Europe/Moscow","validity_mode":"cash_session",)"
            R"("validity_date_local":null,"restaurant_name":"Cafe","restaurant_address":"","cashier_name":"Anna",)"
            R"("shift_number":7,"business_date":"2025-03-05","is_copy":true,"copy_marker":"COPY"})");
  // Only the flag changes on the same snapshot, so the empty marker can come from nothing else.
  s.IsCopy = false;
  EXPECT_EQ(ProjectTicket(s).CopyMarker, "");
}

}  // namespace norva::receipt::engine::print_context_test

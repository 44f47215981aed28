/*
 * Builds print contexts over an in-memory repository seeded with one site, with the clock held at
 * one instant, and compares the resulting records and error texts with exact values. A test
 * changes the repository's maps through repo_ and then builds through the public dispatch by
 * document type, so the route from type and source kind to record is exercised along with the
 * projection. Builders share that one repository, so a change made between two builds shows in the
 * second. The reprint source split and the timestamp format need no repository and are called
 * directly.
 */
#include "backend/printing/app/print_contexts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/printing/testing/print_contexts_fixture.h"
#include "common/platform/json/codec.h"

namespace norva::printing::app::print_contexts_test {

using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;
using testsupport::FakeContextRepository;
using testsupport::kPrecheckID;
using testsupport::SnapshotJSON;

// GoogleTest constructs a new fixture object for each test, so rows erased or failures injected in
// one test do not reach the next.
class PrintContexts : public ::testing::Test {
 protected:
  // The literal ids and amounts the tests expect, such as order o1, check chk-1 or the total
  // 44600, come from this seed. A change to the seed has to be matched in the expectations.
  PrintContexts() : repo_(std::make_shared<FakeContextRepository>()) { repo_->SeedSite(); }

  // The clock stands at kNow, so PrintedAt can be compared as exact text and two builds of the
  // same document give the same time.
  ContextBuilder Builder() const {
    return ContextBuilder(repo_, std::make_shared<clock::FixedClock>(testsupport::kNow));
  }

  // DocumentRef's Resent is left out here and keeps its default of false. The re-send test
  // therefore makes its own reference instead of calling this.
  Result<PrintContext> Build(std::string type, std::string kind, std::string id) const {
    return Builder().BuildPrintContext(Context::Background(), DocumentRef{type, kind, id});
  }

  // For tests that expect success. The ASSERT macros need a function returning void, so a failure
  // is recorded with ADD_FAILURE and an empty record is returned; the caller's later expectations
  // may then fail too, and the first message is the one to read.
  template <class T>
  T BuildAs(std::string type, std::string kind, std::string id) const {
    auto built = Build(type, kind, id);
    if (!built) {
      ADD_FAILURE() << built.error().message();
      return T{};
    }
    // Checked before std::get, which would throw on another alternative and hide which expectation
    // was broken.
    if (!std::holds_alternative<T>(*built)) {
      ADD_FAILURE() << "another context kind";
      return T{};
    }
    return std::get<T>(*built);
  }

  // Held by the fixture and by the builders alike, so tests can edit rows after a builder has been
  // made.
  std::shared_ptr<FakeContextRepository> repo_;
};

// Joins name and label with a slash so that order and labels are compared in one step. A line
// without a label ends in the slash, as in "Tea/".
std::vector<std::string> LineNames(const PrecheckPrintContext& c) {
  std::vector<std::string> out;
  for (const auto& l : c.Lines) out.push_back(l.Name + "/" + l.GuestLabel);
  return out;
}

// The seed has no open cash session for the order's device. That is a normal state, printed as
// shift number 0, not an error.
TEST_F(PrintContexts, APrecheckJobPrintsItsShortNumberWithoutCopyOrOpenCashSession) {
  const auto c = BuildAs<PrecheckPrintContext>("precheck", "precheck", kPrecheckID);
  EXPECT_EQ(c.PrecheckNumber, "0190a1b2");
  EXPECT_EQ(c.ShiftNumber, 0);
  EXPECT_EQ(c.CopyMarker, "");
  EXPECT_FALSE(c.IsCopy);
  EXPECT_EQ(c.RestaurantName, "Cafe");
  EXPECT_EQ(c.RestaurantAddress, "");
  EXPECT_EQ(c.CashierName, "Anna");
  EXPECT_EQ(c.BusinessDate, "2025-03-05");
  EXPECT_EQ(c.OpenedAt, "05.03.2025 09:00:00");   // the shift's opening in Moscow
  EXPECT_EQ(c.PrintedAt, "05.03.2025 14:07:09");  // now in Moscow
  EXPECT_EQ(c.CurrencyCode, "RUB");
  EXPECT_EQ(c.CurrencyMinorUnitDigits, 2);
  EXPECT_EQ(c.CurrencySymbol, "₽");
  // The seeded amounts agree with each other: 45000 - 500 + 100 + 0 = 44600. The commission of 300
  // and the included fees of 200 stand outside that sum.
  EXPECT_EQ(c.SubtotalMinor, 45000);
  EXPECT_EQ(c.DiscountTotalMinor, 500);
  EXPECT_EQ(c.SurchargeTotalMinor, 100);
  EXPECT_EQ(c.TaxTotalMinor, 0);
  EXPECT_EQ(c.TotalMinor, 44600);
  EXPECT_EQ(c.ProviderCommissionTotalMinor, 300);
  EXPECT_EQ(c.IncludedFeeTotalMinor, 200);
}

TEST_F(PrintContexts, APrecheckPrintsTheNumberOfTheCashSessionOpenOnTheOrdersDevice) {
  // Keyed by device, not by order: the number is found through the device id of the precheck's
  // order.
  repo_->open_sessions["dev-1"] = cash::CashSession{.ID = "cs-1", .SalesPointSequence = 12};
  EXPECT_EQ(BuildAs<PrecheckPrintContext>("precheck", "precheck", kPrecheckID).ShiftNumber, 12);
  // Failures are keyed by the repository method's name. The session stays in the map, so the
  // second build differs only in the failed read, which must not be taken for "no open session"
  // and printed as 0.
  repo_->failures.insert_or_assign("GetOpenCashSessionByDevice", Error::New("disk I/O error"));
  auto failed = Build("precheck", "precheck", kPrecheckID);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read open cash session of order o1: disk I/O error");
}

// Delivery and pickup orders have no staff shift: their precheck and check print with the shift's
// values empty, as other absent context prints. A shift that is named but cannot be read still fails
// the build, and the error says which read failed for which order.
TEST_F(PrintContexts, AnOrderWithoutAStaffShiftPrintsWithTheShiftsValuesEmpty) {
  // A blank id means that there is no shift to read. The business date, opening time and cashier
  // all come from the shift, so all three are empty while the restaurant and totals still print.
  repo_->orders["o1"].ShiftID = "";
  // A precheck is found by its own id and a check by the check's id, so both routes to the shared
  // header are covered.
  for (const char* type : {"precheck", "check_nonfiscal"}) {
    SCOPED_TRACE(type);
    const bool check = std::string_view(type) == "check_nonfiscal";
    const auto c = BuildAs<PrecheckPrintContext>(type, check ? "check" : "precheck", check ? "chk-1" : kPrecheckID);
    EXPECT_EQ(c.RestaurantName, "Cafe");
    EXPECT_EQ(c.BusinessDate, "");
    EXPECT_EQ(c.OpenedAt, "");
    EXPECT_EQ(c.CashierName, "");
    EXPECT_EQ(c.PrecheckNumber, check ? "41" : "0190a1b2");
    EXPECT_EQ(c.TotalMinor, 44600);
    EXPECT_EQ(c.PrintedAt, "05.03.2025 14:07:09");
  }

  // Unlike a blank id, this one names a shift that does not exist. Printing empty values here
  // would hide broken data, so the not-found error is passed on with the order's id in front.
  repo_->orders["o1"].ShiftID = "sh-gone";
  auto failed = Build("check_nonfiscal", "check", "chk-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), kErrNotFound));
  EXPECT_EQ(failed.error().message(), "read staff shift of order o1: not found: GetShift sh-gone");
  // The shift id is known only from the order, so the order is read first. With the order gone,
  // the error names that read and the check, and the missing shift is never reached.
  repo_->orders.erase("o1");
  failed = Build("check_nonfiscal", "check", "chk-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read order of check chk-1: not found: GetOrder o1");
}

// A target sent again after an attempt whose outcome nobody recorded prints as a copy, whatever the
// document: the reprint's marker, on the kinds that have one of their own and on kitchen tickets and
// reports alike.
TEST_F(PrintContexts, AResentDocumentPrintsWithTheCopyMarker) {
  // None of these source kinds ends in "_reprint", so the copy marker can come only from the
  // re-send flag.
  const struct {
    const char* type;
    const char* kind;
    const char* id;
  } cases[] = {{"precheck", "precheck", kPrecheckID},
               {"check_nonfiscal", "check", "chk-1"},
               {"ticket", "ticket", "tu-1"},
               {"kitchen_service", "kitchen_ticket", "kt-1"},
               {"report", "cash_session", "cs-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    for (bool resent : {false, true}) {
      auto built = Builder().BuildPrintContext(Context::Background(), DocumentRef{c.type, c.kind, c.id, resent});
      // Stops the test on a failed build, since the visit below dereferences the result.
      ASSERT_TRUE(built.has_value()) << built.error().message();
      // The generic lambda is compiled for every alternative of the variant, so a new context
      // record must also have IsCopy and CopyMarker for this test to build.
      std::visit(
          [&](const auto& context) {
            EXPECT_EQ(context.IsCopy, resent);
            EXPECT_EQ(context.CopyMarker, resent ? "COPY" : "");
          },
          *built);
    }
  }
}

TEST_F(PrintContexts, GuestGroupsPrintInGroupOrderWithOneLabelEachAndUngroupedLinesLast) {
  // Lines follow the order of ids within a group, not the breakdown: Guest 1 lists L2 before L1,
  // so Cake comes before Tea, and only Cake, the first line printed, carries the label. L3 belongs
  // to no group and goes to the end.
  repo_->prechecks[kPrecheckID].Snapshot = SnapshotJSON(R"(
    "guest_groups": [
      {"order_guest_id": "g1", "display_label": "Guest 1", "line_ids": ["L2", "L1"]},
      {"order_guest_id": "g2", "display_label": "Guest 2", "line_ids": ["L1", "L9"]},
      {"order_guest_id": "g3", "display_label": "Guest 3", "line_ids": ["L9", "L4"]}
    ],
    "breakdown": {"lines": [
      {"order_line_id": "L1", "name": "Tea", "quantity": 1, "unit_price_minor": 100, "total_minor": 100},
      {"order_line_id": "L2", "name": "Cake", "quantity": 1, "unit_price_minor": 200, "total_minor": 200},
      {"order_line_id": "L3", "name": "Water", "quantity": 1, "unit_price_minor": 50, "total_minor": 50},
      {"order_line_id": "L4", "name": "Soup", "quantity": 1, "unit_price_minor": 300, "total_minor": 300}
    ]})");
  const auto c = BuildAs<PrecheckPrintContext>("precheck", "precheck", kPrecheckID);
  // Guest 2 prints nothing (L1 is printed, L9 is unknown); an unknown id does not use up Guest 3's label.
  EXPECT_EQ(LineNames(c), (std::vector<std::string>{"Cake/Guest 1", "Tea/", "Soup/Guest 3", "Water/"}));
}

TEST_F(PrintContexts, DiscountsFeesAndModifiersPrintTheirNamesAndPrices) {
  // Covers the name fallbacks and the fee filter together. Null and blank reasons take the default
  // name, others are trimmed. Delivery is dropped for its provider_commission role and Packing
  // because it is extracted; Tips has no "extracted" member, which counts as false, so it stays.
  repo_->prechecks[kPrecheckID].Snapshot = SnapshotJSON(R"(
    "breakdown": {
      "lines": [{"order_line_id": "L1", "name": "Tea", "quantity": 2, "unit_price_minor": 100, "total_minor": 200,
                 "modifiers": [{"name": "Milk", "unit_price_minor": 150, "total_minor": 0},
                               {"name": "Honey", "unit_price_minor": 10, "total_minor": 20}]}],
      "discounts": [{"amount_minor": 1, "reason": null}, {"amount_minor": 2, "reason": "  "},
                    {"amount_minor": 3, "reason": " Birthday "}],
      "named_fees": [{"reason": null, "amount_minor": 4, "fee_role": "service", "extracted": false},
                     {"reason": "Delivery", "amount_minor": 5, "fee_role": "provider_commission", "extracted": false},
                     {"reason": "Packing", "amount_minor": 6, "fee_role": "packing", "extracted": true},
                     {"reason": " Tips ", "amount_minor": 7, "fee_role": "tips"}],
      "taxes": [{"name": "VAT 20%", "taxable_base_minor": 1000, "tax_amount_minor": 200}]
    })");
  const auto c = BuildAs<PrecheckPrintContext>("precheck", "precheck", kPrecheckID);
  // The sizes are asserted, not just expected, because the indexing below would be undefined on a
  // shorter vector.
  ASSERT_EQ(c.Lines.size(), 1u);
  ASSERT_EQ(c.Lines[0].Modifiers.size(), 2u);
  EXPECT_EQ(c.Lines[0].Modifiers[0].PriceMinor, 150);  // total 0: the unit price
  // Honey's total of 20 is not zero, so it is printed in place of the unit price of 10.
  EXPECT_EQ(c.Lines[0].Modifiers[1].PriceMinor, 20);
  std::vector<std::string> discounts, fees;
  for (const auto& d : c.Discounts) discounts.push_back(d.Name + "=" + std::to_string(d.AmountMinor));
  for (const auto& f : c.NamedFees) fees.push_back(f.Name + "=" + std::to_string(f.AmountMinor));
  // The amounts 1, 2 and 3 show which entry each name came from, as the first two share the
  // default name.
  EXPECT_EQ(discounts, (std::vector<std::string>{"Скидка=1", "Скидка=2", "Birthday=3"}));
  EXPECT_EQ(fees, (std::vector<std::string>{"Fee=4", "Tips=7"}));
  ASSERT_EQ(c.Taxes.size(), 1u);
  EXPECT_EQ(c.Taxes[0].BaseMinor, 1000);
  EXPECT_EQ(c.Taxes[0].AmountMinor, 200);
}

TEST_F(PrintContexts, ABlankSnapshotCurrencyFallsBackToTheRestaurantsAndAMissingProfileFails) {
  // Two spaces count as no currency, just like an empty text, and the restaurant's RUB is used.
  repo_->prechecks[kPrecheckID].Snapshot = SnapshotJSON(R"("currency_code": "  ")");
  EXPECT_EQ(BuildAs<PrecheckPrintContext>("precheck", "precheck", kPrecheckID).CurrencyCode, "RUB");
  // The snapshot's currency is still blank, so the code in the message is the one taken from the
  // restaurant. A missing profile is an invariant violation, not a not-found error, because
  // amounts cannot be formatted without its digits and symbol.
  repo_->currencies.erase("RUB");
  auto failed = Build("precheck", "precheck", kPrecheckID);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), kErrDomainInvariantViolation));
  EXPECT_EQ(failed.error().message(),
            "domain invariant violation: currency profile is not synced for currency \"RUB\"");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. When ok is false, document_id and copy are not looked at.
struct ReprintCase {
  const char* name;
  std::string kind;
  std::string source_id;
  bool ok;
  std::string document_id;
  bool copy;
};

class ReprintSourceTable : public ::testing::TestWithParam<ReprintCase> {};

TEST_P(ReprintSourceTable, SplitsTheSourceOrRefusesIt) {
  const ReprintCase& c = GetParam();
  // The document type stays the same in all rows while the kind varies, since the ending of the
  // kind alone decides whether the source is split.
  auto got = ReprintSource(DocumentRef{"check_nonfiscal", c.kind, c.source_id});
  if (!c.ok) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kErrDomainInvariantViolation));
    EXPECT_EQ(got.error().message(), "domain invariant violation: reprint job source is invalid");
    // A refused source has no value, so the expectations below must not be reached.
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->DocumentID, c.document_id);
  EXPECT_EQ(got->Copy, c.copy);
}

// Blankness is judged on trimmed text, yet the id is returned as it stands: " t-1 " keeps its
// spaces while " " is refused. In "p-1|cmd|x" the first bar splits, leaving "cmd|x" as the command
// id. A kind without the ending keeps the bar as part of the id.
INSTANTIATE_TEST_SUITE_P(
    Sources, ReprintSourceTable,
    ::testing::Values(ReprintCase{"reprint", "check_reprint", "chk-1|cmd-1", true, "chk-1", true},
                      ReprintCase{"document_id_kept_untrimmed", "ticket_reprint", " t-1 |cmd", true, " t-1 ", true},
                      ReprintCase{"split_at_the_first_bar", "precheck_reprint", "p-1|cmd|x", true, "p-1", true},
                      ReprintCase{"no_bar", "check_reprint", "chk-1", false, "", false},
                      ReprintCase{"blank_document", "check_reprint", " |cmd-1", false, "", false},
                      ReprintCase{"blank_command", "check_reprint", "chk-1|  ", false, "", false},
                      ReprintCase{"original_keeps_its_id", "check", "chk-1|cmd-1", true, "chk-1|cmd-1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrintContexts, ACheckReprintIsACopyNumberedByItsCashShiftSequence) {
  // The source is split into document chk-1 and command cmd-1; only the first part is used to find
  // the check.
  const auto c = BuildAs<PrecheckPrintContext>("check_nonfiscal", "check_reprint", "chk-1|cmd-1");
  EXPECT_TRUE(c.IsCopy);
  EXPECT_EQ(c.CopyMarker, "COPY");
  EXPECT_EQ(c.PrecheckNumber, "41");
  EXPECT_EQ(c.ShiftNumber, 7);  // the check's cash session
  EXPECT_EQ(c.TotalMinor, 44600);
  // The same refusal as in the table, here through the whole build, whose caller gets the error
  // text unchanged.
  auto blank_side = Build("check_nonfiscal", "check_reprint", "chk-1|");
  ASSERT_FALSE(blank_side.has_value());
  EXPECT_EQ(blank_side.error().message(), "domain invariant violation: reprint job source is invalid");
}

TEST_F(PrintContexts, APrecheckReprintPrintsLikeTheFirstPrintWithTheCopyMarker) {
  auto first = BuildAs<PrecheckPrintContext>("precheck", "precheck", kPrecheckID);
  auto copy = BuildAs<PrecheckPrintContext>("precheck", "precheck_reprint", std::string(kPrecheckID) + "|cmd-9");
  EXPECT_EQ(copy.CopyMarker, "COPY");
  EXPECT_TRUE(copy.IsCopy);
  // With the two copy fields reset, the records are compared as JSON, so a difference in any other
  // encoded field fails the test even if no expectation names it. PrintedAt can match only because
  // the clock is fixed.
  copy.IsCopy = false;
  copy.CopyMarker.clear();
  EXPECT_EQ(json::EncodeText(copy), json::EncodeText(first));
}

// The message is the complete error text, including the prefix of the error kind.
struct SnapshotCase {
  const char* name;
  std::string precheck_snapshot;
  std::string message;
};

// WithParamInterface adds the parameter without a second ::testing::Test base. TestWithParam would
// bring one in, next to the one inherited from PrintContexts.
class BrokenSnapshotTable : public PrintContexts, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(BrokenSnapshotTable, FailsTheBuild) {
  repo_->prechecks[kPrecheckID].Snapshot = GetParam().precheck_snapshot;
  auto failed = Build("precheck", "precheck", kPrecheckID);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), kErrDomainInvariantViolation));
  EXPECT_EQ(failed.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, BrokenSnapshotTable,
    ::testing::Values(
        SnapshotCase{"empty", "", "domain invariant violation: precheck snapshot is not available"},
        SnapshotCase{"not_json", "{\"total\":", "domain invariant violation: precheck snapshot is not available"},
        SnapshotCase{"not_an_object", "[1]", "domain invariant violation: precheck snapshot is invalid"},
        SnapshotCase{"total_as_text", R"({"total":"100"})", "domain invariant violation: precheck snapshot is invalid"},
        SnapshotCase{"fractional_amount", R"({"breakdown":{"lines":[{"total_minor":1.5}]}})",
                     "domain invariant violation: precheck snapshot is invalid"},
        SnapshotCase{"reason_as_number", R"({"breakdown":{"discounts":[{"reason":5}]}})",
                     "domain invariant violation: precheck snapshot is invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrintContexts, ACheckWhoseSnapshotIsNotJSONFails) {
  // A check's snapshot is an envelope that carries the precheck's. Broken JSON at the outer level
  // is reported as the check's fault.
  repo_->checks["chk-1"].Snapshot = "not json";
  auto failed = Build("check_nonfiscal", "check", "chk-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "domain invariant violation: check snapshot is invalid");
  // This envelope parses but holds no precheck snapshot, so the failure moves on to the projection
  // shared with prechecks and takes its message.
  repo_->checks["chk-1"].Snapshot = R"({"check_id":"chk-1"})";
  failed = Build("check_nonfiscal", "check", "chk-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "domain invariant violation: precheck snapshot is not available");
}

TEST_F(PrintContexts, HeaderReadsFailTheBuildButAnUnreadableCashierPrintsNoName) {
  // A general database error, not just a missing row: the cashier's name is optional on paper, so
  // no employee read error stops the print.
  repo_->failures.insert_or_assign("GetEmployee", Error::New("database is locked"));
  EXPECT_EQ(BuildAs<PrecheckPrintContext>("precheck", "precheck", kPrecheckID).CashierName, "");
  // Cleared so that the next failure can come only from the missing restaurant, which a document
  // cannot print without.
  repo_->failures.clear();
  repo_->restaurants.clear();
  auto failed = Build("precheck", "precheck", kPrecheckID);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), kErrNotFound));
}

TEST_F(PrintContexts, AnUnknownDocumentTypeIsRefused) {
  // The source is a valid check, so the refusal can be due only to the document type.
  auto failed = Build("receipt", "check", "chk-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), kErrInvalidDomainOperation));
  EXPECT_EQ(failed.error().message(), "invalid domain operation: unsupported print job document type receipt");
}

TEST_F(PrintContexts, AKitchenTicketPrintsItsOneLineAndRoutingKey) {
  const auto c = BuildAs<KitchenServicePrintContext>("kitchen_service", "kitchen_ticket", "kt-1");
  EXPECT_EQ(c.OrderNumber, "edge-1");
  EXPECT_EQ(c.TableName, "T1");
  EXPECT_EQ(c.FloorPlanName, "");
  EXPECT_EQ(c.WaiterName, "");
  EXPECT_EQ(c.SectionID, "sec-1");
  EXPECT_EQ(c.SectionName, "hot");
  // Kitchen tickets carry the time in UTC ISO form, not the restaurant's local format: the same
  // instant prints as 14:07:09 on a precheck. Whoever reads this field must not take it for local
  // time.
  EXPECT_EQ(c.PrintedAt, "2025-03-05T11:07:09Z");
  ASSERT_EQ(c.Lines.size(), 1u);
  EXPECT_EQ(c.Lines[0].Name, "Soup");
  EXPECT_EQ(c.Lines[0].Quantity, 2);
  EXPECT_EQ(c.Lines[0].Comment, "");
  EXPECT_EQ(c.Lines[0].Course, "");
  // Set only after the first build, so the test covers both the empty and the filled fields.
  // Surrounding spaces are trimmed from both.
  repo_->kitchen_tickets["kt-1"].Comment = " no salt ";
  repo_->kitchen_tickets["kt-1"].Course = " 2 ";
  const auto with = BuildAs<KitchenServicePrintContext>("kitchen_service", "kitchen_ticket", "kt-1");
  EXPECT_EQ(with.Lines[0].Comment, "no salt");
  EXPECT_EQ(with.Lines[0].Course, "2");
}

TEST_F(PrintContexts, AnEntranceTicketPrintsTheCategoryAndThePriceItWasSoldAt) {
  const auto c = BuildAs<ServiceTicketPrintContext>("ticket", "ticket", "tu-1");
  EXPECT_EQ(c.TicketNumber, "tu-1");
  EXPECT_EQ(c.TicketDisplayNumber, "3");
  EXPECT_EQ(c.QRPayload, "NVT1:tu-1");
  EXPECT_EQ(c.ServiceName, "Sauna");
  EXPECT_EQ(c.CategoryName, "cat-spa");    // the menu item's category, as the site keeps it
  EXPECT_EQ(c.PriceMinor, 20000);          // sold at 200,00, though the menu says 999,00 today
  EXPECT_EQ(c.SaleTimeLocal, "14:07:09");  // created at 11:07:09 UTC, Moscow time
  EXPECT_EQ(c.ValidityDateLocal, std::optional<std::string>("2025-03-05"));
  EXPECT_EQ(c.ShiftNumber, 7);
  EXPECT_EQ(c.CashierName, "Anna");
  EXPECT_EQ(c.CopyMarker, "");
  // A ticket reprint finds the same ticket from the part before the bar and differs in its marker.
  const auto copy = BuildAs<ServiceTicketPrintContext>("ticket", "ticket_reprint", "tu-1|cmd");
  EXPECT_EQ(copy.CopyMarker, "COPY");
}

TEST_F(PrintContexts, AnEntranceTicketWithoutDatesOrCategoryPrintsThemEmpty) {
  // The zero time means that no time was recorded and prints as empty text, not as a date of its
  // own.
  repo_->ticket_units["tu-1"].CreatedAt = Time{};
  repo_->ticket_units["tu-1"].ValidityDateLocal = "  ";
  repo_->menu_items["mi-sauna"].CategoryID = "";
  const auto c = BuildAs<ServiceTicketPrintContext>("ticket", "ticket", "tu-1");
  EXPECT_EQ(c.SaleTimeLocal, "");
  // A blank validity date becomes an absent value, not an empty string, so the reader can test for
  // its presence.
  EXPECT_FALSE(c.ValidityDateLocal.has_value());
  EXPECT_EQ(c.CategoryName, "");
}

TEST_F(PrintContexts, AnEntranceTicketWhoseLineIsNotOnItsCheckFails) {
  // The sale line is looked up by this id in the check's snapshot. Without a match the build
  // fails; it does not fall back to today's menu price.
  repo_->ticket_units["tu-1"].OrderLineID = "L-other";
  auto failed = Build("ticket", "ticket", "tu-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "domain invariant violation: ticket sale line is not in the check snapshot");
}

TEST_F(PrintContexts, AReportOfAnOpenSessionNamesTheOpenerAndIsNotConfirmed) {
  const auto c = BuildAs<CashSessionReportPrintContext>("report", "cash_session", "cs-1");
  EXPECT_EQ(c.ClosedAt, "");
  EXPECT_FALSE(c.CashierConfirmed);
  EXPECT_EQ(c.CashierName, "Anna");
  EXPECT_EQ(c.DeviceName, "Front till");
  EXPECT_EQ(c.SessionNumber, 7);
  EXPECT_EQ(c.CashSessionShortID, "cs-1");
  EXPECT_EQ(c.OpenedAt, "05.03.2025 09:00:00");
  // The flags separate "not counted yet" from a counted amount of zero, which the number alone
  // could not show.
  EXPECT_FALSE(c.HasActualCash);
  EXPECT_FALSE(c.HasVariance);
  EXPECT_EQ(c.ExpectedCashAfterWithdrawalMinor, 15000);  // no withdrawal: the expected cash
  EXPECT_EQ(c.ExpectedCashBeforeWithdrawalMinor, 15000);
  EXPECT_EQ(c.WithdrawalMode, "");
  EXPECT_FALSE(c.IsCopy);
  ASSERT_EQ(c.DrawerBreakdown.size(), 3u);
  EXPECT_TRUE(c.DrawerBreakdown[0].IsMonetary);   // cash_in
  EXPECT_TRUE(c.DrawerBreakdown[1].IsMonetary);   // cash_out
  EXPECT_FALSE(c.DrawerBreakdown[2].IsMonetary);  // no_sale
  ASSERT_EQ(c.PaymentMethods.size(), 2u);
  EXPECT_EQ(c.PaymentMethods[1].Method, "card");
  EXPECT_EQ(c.PaymentMethods[1].CapturedMinor, 30000);
}

TEST_F(PrintContexts, AReportOfAClosedSessionNamesTheCloserAndCarriesItsAmounts) {
  auto& summary = repo_->summaries["cs-1"];
  summary.Status = "closed";
  summary.ClosedAt = testsupport::kNow;
  // The amounts fit the seeded expected cash of 15000: 14900 - 15000 = -100 for the variance, and
  // 15000 - 10000 = 5000 left after the withdrawal.
  summary.ActualClosingCashAmount = 14900;
  summary.VarianceAmount = -100;
  summary.WithdrawalMode = "partial";
  summary.WithdrawalAmount = 10000;
  summary.ExpectedCashAfterWithdrawal = 5000;
  // The closer is kept on the session row, while the status and amounts are on the summary, so a
  // closed session has to be set up in both.
  repo_->cash_sessions["cs-1"].ClosedByEmployeeID = "e2";
  repo_->employees["e2"] = staff::Employee{.ID = "e2", .Name = "Boris"};
  const auto c = BuildAs<CashSessionReportPrintContext>("report", "cash_session", "cs-1");
  EXPECT_EQ(c.ClosedAt, "05.03.2025 14:07:09");
  EXPECT_TRUE(c.CashierConfirmed);
  EXPECT_EQ(c.CashierName, "Boris");
  EXPECT_TRUE(c.HasActualCash);
  EXPECT_EQ(c.ActualCashMinor, 14900);
  EXPECT_TRUE(c.HasVariance);
  EXPECT_EQ(c.VarianceMinor, -100);
  EXPECT_EQ(c.WithdrawalMode, "partial");
  EXPECT_EQ(c.WithdrawalAmountMinor, 10000);
  EXPECT_EQ(c.ExpectedCashAfterWithdrawalMinor, 5000);
  // A blank closer falls back to the employee who opened the session, even though the summary
  // still says closed.
  repo_->cash_sessions["cs-1"].ClosedByEmployeeID = " ";
  EXPECT_EQ(BuildAs<CashSessionReportPrintContext>("report", "cash_session", "cs-1").CashierName, "Anna");
}

TEST_F(PrintContexts, AReportWithoutItsDeviceRowPrintsNoDeviceNameButOtherDeviceErrorsFail) {
  // Only a missing device row is tolerated. This is stricter than the cashier's name, for which
  // any read error gives an empty text.
  repo_->devices.clear();
  EXPECT_EQ(BuildAs<CashSessionReportPrintContext>("report", "cash_session", "cs-1").DeviceName, "");
  repo_->failures.insert_or_assign("GetDevice", Error::New("disk I/O error"));
  auto failed = Build("report", "cash_session", "cs-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "disk I/O error");
}

TEST(FormatPrintTimestamp, UsesTheZoneOrUTCAndPrintsNothingForTheZeroTime) {
  const Time t = testsupport::kNow;  // 2025-03-05T11:07:09.5Z
  // The zone name is trimmed before it is looked up. Moscow is three hours ahead of UTC, so
  // 11:07:09 becomes 14:07:09, and the half second is dropped.
  EXPECT_EQ(FormatPrintTimestamp(t, " Europe/Moscow "), "05.03.2025 14:07:09");
  // An unknown zone does not fail the print; the time is given in UTC, as it is for an empty name.
  EXPECT_EQ(FormatPrintTimestamp(t, "Mars/Olympus"), "05.03.2025 11:07:09");
  EXPECT_EQ(FormatPrintTimestamp(t, ""), "05.03.2025 11:07:09");
  // The zone here is valid, so the empty result comes from the zero time alone.
  EXPECT_EQ(FormatPrintTimestamp(Time{}, "Europe/Moscow"), "");
}

}  // namespace norva::printing::app::print_contexts_test

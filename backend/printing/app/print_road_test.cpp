// A precheck from its stored snapshot to the printer: the header rows (restaurant, staff shift, its
// employee, the currency profile, the open cash session) come from the real stores on a migrated
// database, the precheck and its order (whose stores are not built yet) from the in-memory records.
// The bytes a loopback printer receives are exactly the encoder's.

#include <gtest/gtest.h>

#include <thread>

#include "backend/cash/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/printing/app/print_contexts.h"
#include "backend/printing/testing/print_contexts_fixture.h"
#include "backend/reference/store/repository.h"
#include "common/platform/receipt/escpos/escpos.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "common/platform/receipt/escpos/raw.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"

namespace norva::printing::app::print_road_test {

using testkit::MigratedDb;
using testsupport::FakeContextRepository;
using testsupport::kPrecheckID;

// The site's own reads through the composite repository; the documents from the in-memory records.
class SiteContextRepository final : public PrintContextRepository {
 public:
  // Both repositories are held by shared pointer, so a record added to documents after
  // construction is still seen by later reads.
  SiteContextRepository(std::shared_ptr<posstore::Repository> site, std::shared_ptr<FakeContextRepository> documents)
      : site_(std::move(site)), documents_(std::move(documents)) {}

  // This read and the ones down to GetOpenCashSessionByDevice go to the migrated database. The
  // profile is optional: a code without a row can come back as an empty value instead of an error.
  Result<std::optional<reference::CurrencyProfile>> GetCurrencyProfile(const Context& ctx,
                                                                       std::string_view code) override {
    return site_->GetCurrencyProfile(ctx, code);
  }
  Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view id) override {
    return site_->GetRestaurant(ctx, id);
  }
  Result<staff::Shift> GetShift(const Context& ctx, std::string_view id) override { return site_->GetShift(ctx, id); }
  Result<staff::Employee> GetEmployee(const Context& ctx, std::string_view id) override {
    return site_->GetEmployee(ctx, id);
  }
  Result<terminal::Device> GetDevice(const Context& ctx, std::string_view id) override {
    return site_->GetDevice(ctx, id);
  }
  // The session is found by device, not by id: the order's DeviceID "node-1" has to equal the
  // device_id of the seeded session cs-9 for the header to find it.
  Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) override {
    return site_->GetOpenCashSessionByDevice(ctx, device_id);
  }

  // From here down the reads are answered from the in-memory records, so a document the test did
  // not put there is not looked for in the database.
  Result<sources::Precheck> GetPrecheck(const Context& ctx, std::string_view id) override {
    return documents_->GetPrecheck(ctx, id);
  }
  Result<sources::Check> GetCheck(const Context& ctx, std::string_view id) override {
    return documents_->GetCheck(ctx, id);
  }
  Result<sources::Order> GetOrder(const Context& ctx, std::string_view id) override {
    return documents_->GetOrder(ctx, id);
  }
  // A session asked for by id comes from the in-memory records, unlike the open session of a
  // device. The seeded row cs-9 is therefore not visible through this read.
  Result<cash::CashSession> GetCashSession(const Context& ctx, std::string_view id) override {
    return documents_->GetCashSession(ctx, id);
  }
  Result<sources::CashSessionCloseSummary> GetCashSessionCloseSummary(const Context& ctx,
                                                                      std::string_view id) override {
    return documents_->GetCashSessionCloseSummary(ctx, id);
  }
  Result<sources::TicketUnit> GetTicketUnit(const Context& ctx, std::string_view id) override {
    return documents_->GetTicketUnit(ctx, id);
  }
  Result<sources::KitchenTicket> GetKitchenTicket(const Context& ctx, std::string_view id) override {
    return documents_->GetKitchenTicket(ctx, id);
  }
  Result<sources::MenuItem> GetMenuItem(const Context& ctx, std::string_view id) override {
    return documents_->GetMenuItem(ctx, id);
  }

 private:
  std::shared_ptr<posstore::Repository> site_;
  std::shared_ptr<FakeContextRepository> documents_;
};

// Rows are inserted parents first: the section before its table, the table before the sales point,
// and the shift and sales point before the cash session that names both. The ids rest-1, node-1
// and emp-1 are not created here and have to exist already; the UPDATE would otherwise match no
// row and silently leave the time zone unset. The shift opens at 06:00 UTC and the cash session a
// minute later, which lets the test tell the two opening times apart.
constexpr char kHeaderRowsSQL[] =
    "INSERT INTO currencies (currency_alpha_code, currency_code, minor_unit_digits, display_name, symbol, synced_at) "
    "VALUES ('RUB', 643, 2, 'Russian ruble', '₽', '2025-03-01T00:00:00Z');"
    "UPDATE restaurants SET timezone = 'Europe/Moscow' WHERE id = 'rest-1';"
    "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, opened_at, "
    "opening_cash_amount, created_at, updated_at) VALUES ('sh-1', 'rest-1', 'node-1', 'emp-1', 'open', '2025-03-05', "
    "'2025-03-05T06:00:00Z', 0, '2025-03-05T06:00:00Z', '2025-03-05T06:00:00Z');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
    "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't');"
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
    "VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't');"
    "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, edge_node_device_id, "
    "created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 'tab-1', 'node-1', 't', 't');"
    "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
    "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, updated_at, "
    "sales_point_sequence) VALUES ('cs-9', 'cs-9', 'rest-1', 'node-1', 'sp-1', 'sh-1', 'emp-1', 'open', "
    "'2025-03-05', 0, '2025-03-05T06:01:00Z', '2025-03-05T06:01:00Z', '2025-03-05T06:01:00Z', 4);";

// A precheck template of the kind the cloud sends.
const char kPrecheckTemplate[] =
    "{a:center}{f:double}**{{.restaurant_name}}**\n"
    "{if:is_copy}\n"
    "{a:center}{{.copy_marker}}\n"
    "{/if}\n"
    "{a:left,right}Счёт {{.precheck_number}}\tСмена {{.shift_number}}\n"
    "{a:left,right}Кассир\t{{.cashier_name}}\n"
    "{a:left,right}Открыта\t{{.opened_at}}\n"
    "---\n"
    "{each:lines}\n"
    "{if:guest_label}\n"
    "{b}{{.guest_label}}\n"
    "{/if}\n"
    "{w:auto,3,12}{a:left,right,right}{{.name}}\t{{.quantity}}\t{{.total_minor | money}}\n"
    "{each:modifiers}\n"
    "  + {{.name}}\n"
    "{/each}\n"
    "{/each}\n"
    "---\n"
    "{each:discounts}\n"
    "{a:left,right}{{.name}}\t-{{.amount_minor | money}}\n"
    "{/each}\n"
    "{f:double}{a:left,right}ИТОГО\t{{.total_minor | money}}\n"
    "{a:center}{{.printed_at}}\n"
    "{s:3}\n"
    "{cut}\n";

// Runs the road in three stages, each needing the one before: build the context from the stored
// rows and snapshot, render it through the template into CP866 bytes, then send those bytes over a
// real TCP connection. The checks after each stage show which one broke.
TEST(PrintRoad, AStoredPrecheckRendersAndReachesTheListenerByteForByte) {
  MigratedDb db;
  db.SeedSite();
  // Has to follow SeedSite, because these statements update and refer to the restaurant, device
  // and employee it seeds.
  db.Exec(kHeaderRowsSQL);
  // The reference and cash stores are opened on the same database that was just seeded, so their
  // reads see the rows above.
  auto site = testkit::NewSiteTestRepository(
      db.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db.db())),
      posstore::WithCashRepository(cash::store::NewRepository(db.db())));
  auto documents = std::make_shared<FakeContextRepository>();
  // These ids join the in-memory order to the database rows: rest-1, node-1 and sh-1 must match
  // kHeaderRowsSQL, or the header reads look for rows that do not exist.
  documents->orders["o1"] = sources::Order{
      .ID = "o1", .EdgeOrderID = "edge-1", .RestaurantID = "rest-1", .DeviceID = "node-1", .ShiftID = "sh-1"};
  // OrderID has to equal the key "o1" above, since the order is reached through the precheck. The
  // printed lines and amounts come from the snapshot, not from the order, which carries none.
  documents->prechecks[kPrecheckID] =
      sources::Precheck{.ID = kPrecheckID, .OrderID = "o1", .Snapshot = testsupport::SnapshotJSON()};
  // The fixed clock keeps the printed time the same on every run.
  ContextBuilder builder(std::make_shared<SiteContextRepository>(site, documents),
                         std::make_shared<clock::FixedClock>(testsupport::kNow));

  auto context = builder.BuildPrintContext(Context::Background(), DocumentRef{"precheck", "precheck", kPrecheckID});
  // An ASSERT, not an EXPECT: the lines below dereference the context, which holds no value after
  // a failure.
  ASSERT_TRUE(context.has_value()) << context.error().message();
  // std::get throws if the builder chose the context of another document kind, which fails the
  // test. The reference points into context, so context must stay alive while it is used.
  const auto& precheck = std::get<PrecheckPrintContext>(*context);
  EXPECT_EQ(precheck.RestaurantName, "Main");
  EXPECT_EQ(precheck.CashierName, "Anna");
  // The 4 is the sales_point_sequence of the open cash session cs-9, not a number taken from the
  // shift row.
  EXPECT_EQ(precheck.ShiftNumber, 4);
  // Shift opening 06:00:00 UTC plus three hours for Europe/Moscow gives 09:00:00. The cash
  // session's opening would show 09:01:00, so this also proves which row the time came from.
  EXPECT_EQ(precheck.OpenedAt, "05.03.2025 09:00:00");
  auto blocks = RenderPrintContext(kPrecheckTemplate, *context);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message();
  // The template holds Cyrillic words, so the code page decides their bytes; the search for the
  // total's label below is written for cp866.
  auto bytes = receipt::escpos::Render(*blocks, {.CPL = 42, .PaperCutType = "partial", .Codepage = "cp866"});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // The money of the lines and the total as CP866 text: "250,00 RUB" and "446,00 RUB".
  EXPECT_NE(bytes->find("250,00 RUB"), std::string::npos);
  // ASCII characters have the same bytes in CP866, so amounts can be searched for as plain
  // literals, while the Cyrillic label below needs its bytes spelled out.
  EXPECT_NE(bytes->find("446,00 RUB"), std::string::npos);
  EXPECT_NE(bytes->find("\x88\x92\x8E\x83\x8E"), std::string::npos);  // ИТОГО
  EXPECT_NE(bytes->find("Guest 1"), std::string::npos);
  // The minus sign is literal text in the template, so the discount itself is a positive amount:
  // 500 minor units with two digits print as 5,00.
  EXPECT_NE(bytes->find("-5,00 RUB"), std::string::npos);

  receipt::escpos::testsupport::LoopbackPrinter listener;
  ASSERT_TRUE(listener.bound());
  std::string received;
  // The listener reads on its own thread because WriteRaw blocks this one. The thread writes
  // received by reference, so the string must not be read before the join.
  std::thread printer([&] { received = listener.AcceptAndReadAll(std::chrono::seconds(5)); });
  // The port is the one the listener was bound to. Both limits are shorter than the listener's
  // five seconds, so a stuck send gives up first.
  receipt::escpos::PrinterConfig config{
      .Type = "tcp", .Address = "127.0.0.1", .Port = listener.port(), .ConnectTimeoutMs = 2000, .WriteTimeoutMs = 2000};
  Status sent = receipt::escpos::WriteRaw(Context::Background(), *bytes, config);
  // The join comes before the ASSERT on sent: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  printer.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // Comparing inside EXPECT_TRUE keeps a mismatch readable: the message gives the two sizes
  // instead of dumping binary printer data.
  EXPECT_TRUE(received == *bytes) << received.size() << " bytes received of " << bytes->size();
}

}  // namespace norva::printing::app::print_road_test

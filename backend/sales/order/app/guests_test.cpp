// Order guests on a migrated database: adding, labelling, linking to profiles and giving lines to
// guests, the label rules and the refusals that leave nothing behind.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/app/guest_labels.h"
#include "backend/sales/order/testing/guest_site_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::order::app::guests_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace order::guest_test_site;
using namespace domainerror;

// These tests drive the real service over an SQLite database and check both what it returns and
// what it stores. The fixture builds the repository, clock and service, SetUp seeds one site with
// an open order "o-1", and small builders fill in commands for it. A fake resolver stands in for
// guest profiles, but a test has to attach it first. Refusals are checked by comparing row counts
// before and after the call. The label rules need no database and are tested directly.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

// Profiles by id; an unknown id is not found.
class FakeResolver final : public GuestProfileResolver {
 public:
  // Builds an owned key from the view for the map lookup. The bare not-found error has no text of
  // its own, unlike the service's refusals.
  Result<GuestProfileSnapshot> ResolveGuestForOrder(const Context&, std::string_view id) override {
    auto it = profiles.find(std::string(id));
    if (it == profiles.end()) return Fail(kErrNotFound);
    return it->second;
  }
  // The spaces around "Maria" matter: the linking test expects "Maria" back, which shows that the
  // service normalises a profile's name too.
  std::map<std::string, GuestProfileSnapshot> profiles{{"p-1", {"p-1", " Maria "}}, {"p-2", {"p-2", ""}}};
};

class OrderGuestsTest : public ::testing::Test {
 protected:
  // The site has to be there before the order data that refers to it. The one permission granted
  // is the one ensureGuestEditableOrder asks for, so the guest commands get past the session
  // check.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kOrderSeedSQL + kLinesSeedSQL + kSyncProducerSQL);
    db_.Grant({"pos.order.add_line"});
  }

  template <class Cmd>
  Cmd Command(std::string command_id = {}) {
    Cmd cmd;
    // Assigns only the metadata part of the command. The command id has to be set after this,
    // because the assignment overwrites it; left empty, it makes the service generate one.
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    cmd.OrderID = "o-1";
    return cmd;
  }
  AddOrderGuestCommand Add(std::string label = {}, std::string profile = {}) {
    auto cmd = Command<AddOrderGuestCommand>();
    cmd.DisplayLabel = std::move(label);
    cmd.GuestProfileID = std::move(profile);
    return cmd;
  }
  // A command id is passed only where a test needs to send the same command twice; otherwise each
  // call gets a generated one.
  AssignOrderLineGuestCommand Assign(std::string line, std::string guest, std::string command_id = {}) {
    auto cmd = Command<AssignOrderLineGuestCommand>(std::move(command_id));
    cmd.LineID = std::move(line);
    cmd.OrderGuestID = std::move(guest);
    return cmd;
  }
  // A fingerprint of what the commands could leave behind: guests, outbox rows and lines held by
  // "g-2". It compares counts only, so a changed label or profile on an existing guest would not
  // show up here.
  std::vector<std::int64_t> Rows() {
    return {db_.Count("SELECT COUNT(*) FROM order_guests"), db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"),
            db_.Count("SELECT COUNT(*) FROM order_lines WHERE order_guest_id = 'g-2'")};
  }

  // Members are built in the order they are declared, and the repository and the service use the
  // ones above them. The database therefore has to stay first and the clock ahead of the service.
  // All of this happens before SetUp adds the seed rows.
  MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<posstore::Repository> repo_ = [this] {
    std::vector<posstore::Option> stores = OrderSiteStores(db_.db());
    return std::make_shared<posstore::Repository>(db_.db(), std::move(stores));
  }();
  std::shared_ptr<Service> service_ = NewService(
      {repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(), clock_},
      SiteTestSessions(clock_));
  // Not handed to the service here, so each test starts without a resolver and can check the
  // refusal before attaching it.
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  Context ctx_ = Context::Background();
};

TEST(GuestLabelTest, LabelRules) {
  struct Case {
    std::string name, label;
    bool ok;
    std::string normalised;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes, one code point
  // Each "é" is two bytes, so of200 is 400 bytes long and still has to pass, while one more letter
  // makes 201 code points and fails. A limit counted in bytes would refuse both.
  std::string of200, of201;
  for (int i = 0; i < 200; ++i) of200 += e_acute;
  of201 = of200 + "x";
  // Some literals are split before "B" because B is a hex digit and would otherwise be read as
  // part of the escape. The rows pin down that a tab is trimmed at the ends but refused inside,
  // and that byte 127 is refused while code point 133 passes.
  const std::vector<Case> cases = {
      {"200 code points", "  " + of200 + "\t ", true, of200},
      {"201 code points", of201, false, ""},
      {"a tab inside", "Ann\tB", false, ""},
      {"a line break", "Ann\nB", false, ""},
      {"127", "Ann\x7F", false, ""},
      {"133 between characters", "A\xC2\x85" "B", true, "A\xC2\x85" "B"},
      {"blank", " \t ", true, ""},
      {"an invalid byte counts once and passes", "A\xFF" "B", true, "A\xFF" "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto normalised = NormalizeGuestLabel(c.label);
    // An assertion rather than an expectation, since the branches below read the value or the
    // error and need the right one to be there.
    ASSERT_EQ(static_cast<bool>(normalised), c.ok);
    if (c.ok) {
      EXPECT_EQ(*normalised, c.normalised);
    } else {
      EXPECT_TRUE(Is(normalised.error(), kErrInvalidDomainOperation));
    }
  }
}

TEST_F(OrderGuestsTest, AGuestIsNumberedAfterTheHighestAndAnnounced) {
  // Moves the highest number up to 3 so that it no longer matches the number of guests. The next
  // number must then be 3 + 1 = 4, which numbering by count would miss.
  db_.Exec("UPDATE order_guests SET sequence_no = 3 WHERE id = 'g-2'");
  auto guest = service_->AddOrderGuest(ctx_, Add("  Window seat "));
  ASSERT_TRUE(guest) << guest.error().message();
  EXPECT_EQ(guest->SequenceNo, 4);
  EXPECT_EQ(guest->DisplayLabel, "Window seat");
  EXPECT_TRUE(guest->Anonymous());
  // The newest row by rowid is the event this call wrote, so the check also proves that the guest
  // was announced in the outbox.
  EXPECT_EQ(db_.Text("SELECT command_type FROM pos_sync_outbox ORDER BY rowid DESC LIMIT 1"), "OrderGuestAdded");
}

TEST_F(OrderGuestsTest, AProfileNeedsTheResolverAndGivesItsName) {
  // Has to run before the resolver is attached below. The full message is compared, which pins the
  // prefix of the error kind as well as the service's own text.
  auto refused = service_->AddOrderGuest(ctx_, Add("x", "p-1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrGuestsUnavailable));
  EXPECT_EQ(refused.error().message(), "guests unavailable: guests plugin is not attached");
  EXPECT_TRUE(service_->AddOrderGuest(ctx_, Add("no profile")));  // without a profile it goes on

  service_->SetGuestProfileResolver(resolver_);
  // A typed label and a profile are given together to show that the profile's name wins over
  // "typed".
  auto linked = service_->AddOrderGuest(ctx_, Add("typed", "p-1"));
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->GuestProfileID, "p-1");
  EXPECT_EQ(linked->DisplayLabel, "Maria");
  // The same profile on a second guest of the order is refused; on its own guest it passes again.
  auto twice = service_->AddOrderGuest(ctx_, Add({}, "p-1"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "domain invariant violation: guest profile already participates in order");
  // The same command object is sent twice with only the profile changed. Its command id is blank,
  // so the service generates one for each call and the second is not refused as a repeat.
  auto again = Command<SetOrderGuestProfileCommand>();
  again.OrderGuestID = linked->ID;
  again.GuestProfileID = "p-1";
  EXPECT_TRUE(service_->SetOrderGuestProfile(ctx_, again));
  // Without profile and label the guest becomes anonymous with an empty label.
  again.GuestProfileID.clear();
  auto anonymous = service_->SetOrderGuestProfile(ctx_, again);
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->Anonymous());
  EXPECT_EQ(anonymous->DisplayLabel, "");
  // Reads the column itself, to make sure that the link is stored as NULL and not as an empty
  // string.
  EXPECT_EQ(db_.NullableText("SELECT guest_profile_id FROM order_guests WHERE id = ?", {linked->ID}), "<null>");
}

TEST_F(OrderGuestsTest, ALineGoesToAGuestOnceAndARepeatWritesNothing) {
  auto line = service_->AssignOrderLineGuest(ctx_, Assign("l-1", "g-2", "cmd-a"));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(line->OrderGuestID, "g-2");
  EXPECT_EQ(db_.Text("SELECT order_guest_id FROM order_lines WHERE id = 'l-1'"), "g-2");
  // Counted after the first assignment, so that its own writes do not disturb the comparison. Line
  // "l-3" already belongs to "g-2" in the seed, which makes the next call a repeat.
  const auto rows = Rows();
  auto same = service_->AssignOrderLineGuest(ctx_, Assign("l-3", "g-2", "cmd-b"));
  ASSERT_TRUE(same);
  EXPECT_EQ(Rows(), rows);
  EXPECT_TRUE(service_->AssignOrderLineGuest(ctx_, Assign("l-3", "g-2", "cmd-b")));  // no command id recorded
}

// Runs all the refusals on one database. Each round applies its setup, counts the rows, runs the
// command, checks kind and text, counts again and then restores the order for the next case. Each
// setup breaks one rule and leaves the checks that come earlier satisfied, so the expected refusal
// is the one reached.
TEST_F(OrderGuestsTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string setup_sql;
    std::function<Status()> run;
    // A pointer, so that the table refers to the error kind constants themselves; Is() gets the
    // original object back.
    const ErrorKind* kind;
    std::string text;
  };
  // The command is captured by value because it runs later, in the loop, after the temporary
  // passed in here is gone.
  auto add = [this](AddOrderGuestCommand cmd) {
    return [this, cmd]() -> Status { return Outcome(service_->AddOrderGuest(ctx_, cmd)); };
  };
  auto assign = [this](AssignOrderLineGuestCommand cmd) {
    return [this, cmd]() -> Status { return Outcome(service_->AssignOrderLineGuest(ctx_, cmd)); };
  };
  // Adds guests 3 to 50, which is 48 rows. With the two seeded guests that fills the order to the
  // limit of 50, so the next add is the 51st.
  std::string fifty;
  for (int i = 3; i <= 50; ++i) {
    fifty += "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) VALUES ('gx-" +
             std::to_string(i) + "', 'o-1', " + std::to_string(i) + ", 't', 't');";
  }
  const std::string delivery =
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, guest_count, opened_at, "
      "created_at, updated_at, fulfillment_mode) VALUES ('o-d', 'e-d', 'rest-1', 'node-1', 'open', '', 1, 't', 't', "
      "'t', 'delivery');"
      "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) VALUES ('g-d', 'o-d', 1, 't', 't')";
  // The order is open and on the command's own device, so the status and device checks pass and
  // its purpose is what refuses it. It also serves as the "other order" of the last case.
  const std::string settlement =
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
      "guest_count, opened_at, created_at, updated_at, purpose, source_order_id) VALUES ('o-s', 'e-s', 'rest-1', "
      "'node-1', 'sh-1', 'open', 'tab-1', 'T1', 1, 't', 't', 't', 'guest_settlement', 'o-1')";
  const std::string precheck =
      "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, snapshot, "
      "created_at, issued_at) VALUES ('pc-1', 'o-1', 'issued', 500, 0, 50, 550, '{}', 't', 't')";
  // The second device is inserted before the order is pointed at it. The cleanup puts the order
  // back on "node-1" but leaves the device row, so this setup can be used by one case only.
  const std::string other_device =
      "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
      "updated_at) VALUES ('node-2', 'rest-1', 'E2', 'Edge 2', 'edge-node', 1, 't', 't', 't');"
      "UPDATE orders SET device_id = 'node-2' WHERE id = 'o-1'";
  auto delivery_add = Add();
  delivery_add.OrderID = "o-d";
  auto settlement_add = Add();
  settlement_add.OrderID = "o-s";
  const std::vector<Case> cases = {
      {"label of 201 code points", "", add(Add(std::string(201, 'a'))), &kErrInvalidDomainOperation,
       "display_label is too long"},
      {"label with a tab", "", add(Add("a\tb")), &kErrInvalidDomainOperation, "display_label contains control"},
      {"the 51st guest", fifty, add(Add()), &kErrDomainInvariantViolation, "order guest limit reached"},
      {"a delivery order's second guest", delivery, add(delivery_add), &kErrDomainInvariantViolation,
       "delivery order has exactly one recipient guest"},
      {"locked order", "UPDATE orders SET status = 'locked'", add(Add()), &kErrDomainInvariantViolation,
       "cannot change guests of non-open order"},
      {"active precheck", precheck, assign(Assign("l-1", "g-2")), &kErrDomainInvariantViolation,
       "cannot change order with active precheck"},
      {"another device", other_device, add(Add()), &kErrDomainInvariantViolation,
       "order device does not match command device"},
      {"settlement order", settlement, add(settlement_add), &kErrDomainInvariantViolation,
       "guest settlement order cannot change guests"},
      {"voided line", "", assign(Assign("l-9", "g-2")), &kErrDomainInvariantViolation,
       "only active order line can be assigned to guest"},
      {"line of another order", settlement + ";INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, "
                                             "name, quantity, unit_price, total_price, status, created_at, updated_at) "
                                             "VALUES ('l-s', 'o-s', 'mi-tea', 'ci-tea', 'Tea', 1, 1, 1, 'active', 't', 't')",
       assign(Assign("l-s", "g-2")), &kErrNotFound, "order line not found in order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup_sql.empty()) db_.Exec(c.setup_sql);
    // Counted after the setup, which adds rows itself; only what the refused command writes could
    // make a difference.
    const auto rows = Rows();
    Status refused = c.run();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << refused.error().message();
    // Looks for a part of the message, because the text carries the prefix of its error kind.
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << refused.error().message();
    EXPECT_EQ(Rows(), rows);
    // Removes lines and guests before the orders they belong to. Deleting the extra orders is what
    // lets the settlement setup, used by two cases, insert "o-s" a second time.
    db_.Exec("DELETE FROM order_guests WHERE id LIKE 'gx-%'; DELETE FROM prechecks; DELETE FROM order_lines WHERE "
             "order_id <> 'o-1'; DELETE FROM order_guests WHERE order_id <> 'o-1'; DELETE FROM orders WHERE id <> "
             "'o-1'; UPDATE orders SET status = 'open', device_id = 'node-1'");
  }
}

}  // namespace norva::order::app::guests_test

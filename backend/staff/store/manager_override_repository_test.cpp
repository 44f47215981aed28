// The manager override audit on a migrated database with one open dine-in order: what a row stores,
// what the table refuses, and that a refusal takes the approved action's transaction down with it.

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/staff/store/repository.h"
#include "common/platform/base/time.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::staff::store::manager_override_repository_test {

using domainerror::kErrInvalidDomainOperation;

// Each test gets a fresh fixture and so its own database, which is why the tests can expect exact
// row counts of 0 or 1.
class ManagerOverrideAuditTest : public ::testing::Test {
 protected:
  // A failed assertion here ends the set-up, and GoogleTest then skips the test body.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(testkit::kDiningSeedSQL);
    // The rows build on the two seeds before them. dev-2 exists so that a device mismatch can be
    // tested with a known device, and pc-1 so that an override can name a precheck of o-1.
    auto r = db_.db()->ExecContext(
        ctx_,
        "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
        "updated_at) VALUES ('dev-2', 'rest-1', 'POS-2', 'Till', 'pos', 1, 't', 't', 't');"
        "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
        "guest_count, opened_at, created_at, updated_at, fulfillment_mode) VALUES ('o-1', 'e-1', 'rest-1', "
        "'node-1', 'sh-1', 'open', 'tab-1', 'T1', 1, 't', 't', 't', 'dine_in');"
        "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, snapshot, "
        "created_at, issued_at) VALUES ('pc-1', 'o-1', 'issued', 100, 0, 0, 100, '{}', 't', 't');");
    ASSERT_TRUE(r) << r.error().message();
  }

  // An approved order deletion as its writer fills it.
  static ManagerOverrideAudit Audit(std::string id) {
    // The quarter second is there to show that fractions survive storage: it must come back as
    // 10:00:00.25Z.
    const Time at = ParseRFC3339("2024-05-01T10:00:00.25Z").value();
    // PrecheckID is left unset, so the plain record stores NULL there. DeviceID and NodeDeviceID
    // carry the same value because the table refuses a row where they differ.
    return ManagerOverrideAudit{.ID = std::move(id),
                                .CommandID = "cmd-1",
                                .RestaurantID = "rest-1",
                                .DeviceID = "node-1",
                                .NodeDeviceID = "node-1",
                                .ClientDeviceID = "pos-1",
                                .ShiftID = "sh-1",
                                .OrderID = "o-1",
                                .ManagerEmployeeID = "emp-1",
                                .ActorEmployeeID = "emp-1",
                                .SessionID = "sess-1",
                                .Action = "order_delete",
                                .Reason = "guest left",
                                .OccurredAt = at,
                                .CreatedAt = at};
  }
  // Joins the checked columns into one text so that a single comparison covers them. In SQL,
  // joining NULL with || makes the whole result NULL, so the columns that may be absent go through
  // IFNULL, which also tells a stored NULL from an empty text.
  std::string Row(const std::string& id) {
    return db_.Text(
        "SELECT command_id || '|' || IFNULL(client_device_id, 'NULL') || '|' || IFNULL(shift_id, 'NULL') || '|' || "
        "IFNULL(precheck_id, 'NULL') || '|' || IFNULL(actor_employee_id, 'NULL') || '|' || "
        "IFNULL(session_id, 'NULL') || '|' || action || '|' || reason || '|' || occurred_at || '|' || created_at "
        "FROM manager_override_audit WHERE id = ?",
        {id});
  }

  // Declared before repo_, because members are initialised in order and repo_ takes its handle
  // from db_.
  testkit::MigratedDb db_;
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

TEST_F(ManagerOverrideAuditTest, StoresEveryColumnAndNullForWhatIsAbsent) {
  // This record names both a shift and a precheck, so neither blank-to-NULL conversion applies and
  // each id must come back as given.
  ManagerOverrideAudit with_precheck = Audit("mo-1");
  with_precheck.Action = "cancel_precheck";
  with_precheck.PrecheckID = "pc-1";
  ASSERT_TRUE(repo_->CreateManagerOverrideAudit(ctx_, with_precheck));
  EXPECT_EQ(Row("mo-1"),
            "cmd-1|pos-1|sh-1|pc-1|emp-1|sess-1|cancel_precheck|guest left|2024-05-01T10:00:00.25Z|"
            "2024-05-01T10:00:00.25Z");

  // Absence takes two forms: the reset optionals hold no value, while the shift is an empty string
  // that the insert turns into NULL. The row reuses cmd-1 from mo-1 and is still accepted, so one
  // command may have several audit rows.
  ManagerOverrideAudit bare = Audit("mo-2");
  bare.ClientDeviceID.reset();
  bare.ActorEmployeeID.reset();
  bare.SessionID.reset();
  bare.ShiftID = "";
  ASSERT_TRUE(repo_->CreateManagerOverrideAudit(ctx_, bare));
  EXPECT_EQ(Row("mo-2"),
            "cmd-1|NULL|NULL|NULL|NULL|NULL|order_delete|guest left|2024-05-01T10:00:00.25Z|"
            "2024-05-01T10:00:00.25Z");

  // Reusing a stored id is reported as a duplicate, a different kind of error from the broken
  // rules tested below.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateManagerOverrideAudit(ctx_, Audit("mo-1"))),
                 domainerror::kErrDuplicateResource));
}

TEST_F(ManagerOverrideAuditTest, TheTableRefusesWhatItsRulesForbid) {
  struct Case {
    std::string name;
    // Changes one field of an otherwise valid record, so a refusal can only come from that field.
    std::function<void(ManagerOverrideAudit&)> change;
  };
  // The empty client device is refused because that optional is bound as it is; only the shift and
  // precheck ids have blank text turned into NULL. The mismatch case uses the existing dev-2, so
  // it fails for differing from node-1 and not for being unknown.
  const Case cases[] = {
      {"unknown action", [](ManagerOverrideAudit& a) { a.Action = "order_refund"; }},
      {"empty reason", [](ManagerOverrideAudit& a) { a.Reason = ""; }},
      {"device differs from node device", [](ManagerOverrideAudit& a) { a.DeviceID = "dev-2"; }},
      {"empty client device text", [](ManagerOverrideAudit& a) { a.ClientDeviceID = ""; }},
      {"unknown order", [](ManagerOverrideAudit& a) { a.OrderID = "o-9"; }},
      {"unknown precheck", [](ManagerOverrideAudit& a) { a.PrecheckID = "pc-9"; }},
      {"unknown manager", [](ManagerOverrideAudit& a) { a.ManagerEmployeeID = "emp-9"; }},
  };
  // The case name goes into the id, which keeps ids distinct and rules out a duplicate as the
  // cause of a refusal.
  for (const Case& c : cases) {
    ManagerOverrideAudit audit = Audit("mo-" + c.name);
    c.change(audit);
    auto created = repo_->CreateManagerOverrideAudit(ctx_, audit);
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(Is(created.error(), kErrInvalidDomainOperation)) << c.name << ": " << created.error().message();
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM manager_override_audit"), 0);
}

TEST_F(ManagerOverrideAuditTest, RefusalRollsTheApprovedActionBack) {
  sqlite::TxManager tx(db_.db());
  // The refused action must come first. Its rollback leaves o-1 open for the second pass, whereas
  // a committed order_delete would leave the order cancelled and the check for an open order could
  // not hold.
  for (const std::string& action : {std::string("order_refund"), std::string("order_delete")}) {
    ManagerOverrideAudit audit = Audit("mo-" + action);
    audit.Action = action;
    // Both writes take tx_ctx, which carries the transaction; the audit insert has to share it
    // with the order update for the two to stand or fall together.
    auto done = tx.WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
      // The approved action: the order goes away, then its audit row is written.
      auto cancelled = tx::RunnerFromContext(tx_ctx)->ExecContext(
          tx_ctx, "UPDATE orders SET status = 'cancelled', cancelled_at = 't', closed_at = 't' WHERE id = 'o-1'");
      if (!cancelled) return Fail(cancelled.error());
      // Returning the insert's status hands a refusal to WithinTx, which then undoes the update
      // that had already succeeded.
      return repo_->CreateManagerOverrideAudit(tx_ctx, audit);
    });
    if (action == "order_refund") {
      ASSERT_FALSE(done);
      EXPECT_TRUE(Is(done.error(), kErrInvalidDomainOperation));
      // The update ran before the refusal, so finding the order open again proves a rollback and
      // not just a missing audit row.
      EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE id = 'o-1' AND status = 'open'"), 1);
      EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM manager_override_audit"), 0);
    } else {
      ASSERT_TRUE(done) << done.error().message();
      // With an accepted action both effects are committed: the order is cancelled and exactly one
      // audit row exists, as the first pass left none.
      EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE id = 'o-1' AND status = 'cancelled'"), 1);
      EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM manager_override_audit"), 1);
    }
  }
}

}  // namespace norva::staff::store::manager_override_repository_test

// The delivery store's intakes, number blocks and line bindings on a migrated database.

#include <gtest/gtest.h>

#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/fulfillment_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"

namespace norva::delivery::store::intake_repository_test {

using namespace std::chrono_literals;
using namespace domainerror;

// This is 18:00 UTC on 15 December 2026, so kNow + 1h must be stored as 19:00, which the first
// test checks as literal text.
const Time kNow = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 18h;

// Builds an intake whose optional parts follow its state, so one helper serves open and decided
// intakes. The command id is derived from the order id: "do-b" gives "cmd-do-b", and the lookup
// tests rely on that pairing.
Intake MakeIntake(const std::string& id, std::string state, Time received, Time ready) {
  Intake in;
  in.DeliveryOrderID = id;
  in.CommandID = "cmd-" + id;
  in.IntegrationID = "int-1";
  in.RestaurantID = "rest-1";
  in.PayloadHash = std::string(64, 'a');
  in.Request.Mode = "delivery";
  // The instant is held in UTC and the offset beside it, here three hours. The first test needs
  // both halves: the ready_at column must show the UTC instant, while the request JSON must still
  // carry "+03:00".
  in.Request.ReadyAt = OffsetTime{.UTC = ready, .OffsetSeconds = 3 * 3600};
  in.Request.Recipient.DisplayName = "Анна";
  in.Request.Lines = {{.ExternalLineID = "x1", .MenuItemID = "mi-soup", .Quantity = 1}};
  in.Request.DeclaredPrice = {.Currency = "RUB", .TotalMinor = 100};
  in.State = std::move(state);
  in.Version = 1;
  in.SettingsRevision = 4;
  in.AutoAccept = true;
  // A price comparison goes only with the state that waits for a price approval. The accepted copy
  // in the first test therefore clears it again.
  if (in.State == kIntakeAwaitingPriceApproval) {
    in.Comparison = PriceComparison{.Differences = {{"total_minor", "", 1, 2}}, .Hash = std::string(64, 'c')};
  }
  if (in.State == kIntakeRejected || in.State == kIntakeExpired) in.ReasonCode = "currency_mismatch";
  in.ReceivedAt = received;
  // Both times start equal, so a test that needs a different update time has to set it itself.
  in.UpdatedAt = received;
  return in;
}

// Gives each test its own migrated database with the site rows in place, plus a repository and a
// transaction manager over that same database.
class IntakeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.SeedSite(); }

  // Must stay declared before repo_ and tx_: members are initialised in declaration order, and
  // both of those take their handle from db_.db().
  testkit::MigratedDb db_;
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  sqlite::TxManager tx_{db_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(IntakeStoreTest, AnIntakeReadsBackAsWrittenWithItsFulfilment) {
  Intake in = MakeIntake("do-1", kIntakeAwaitingPriceApproval, kNow, kNow + 1h);
  ASSERT_TRUE(repo_->CreateDeliveryIntake(ctx_, in));
  auto got = repo_->GetDeliveryIntake(ctx_, "do-1");
  ASSERT_TRUE(got) << got.error().message();
  // Compares the whole value, so a field lost or altered on the way through the columns or the
  // JSON fails here without a check of its own.
  EXPECT_EQ(*got, in);
  // The table holds a single row at this point, so the query needs no WHERE.
  EXPECT_EQ(db_.Text("SELECT ready_at FROM delivery_intakes"), "2026-12-15T19:00:00.000000000Z");
  EXPECT_NE(db_.Text("SELECT request_json FROM delivery_intakes").find("+03:00"), std::string::npos);

  // Accepted with an order and its fulfilment: the read carries the fulfilment's id.
  db_.Exec(testing::OrderSQL("o-1", "delivery"));
  // Starts from the intake as read, not as made, and changes just what an acceptance changes.
  Intake accepted = *got;
  accepted.State = kIntakeAccepted;
  accepted.Comparison.reset();
  accepted.OrderID = "o-1";
  accepted.DecidedActor = "system";
  accepted.DecidedAt = kNow;
  // The record carries the new version while the second argument of the update names the version
  // expected in the table: here 1 is stored and 2 replaces it.
  accepted.Version = 2;
  ASSERT_TRUE(repo_->UpdateDeliveryIntake(ctx_, accepted, 1));
  Fulfillment f = testing::FulfillmentRecord("f-1", "o-1", kOriginSystem, "delivery", kNow);
  // This link is what the next read follows: the update above set no fulfilment id, yet the intake
  // comes back with "f-1".
  f.DeliveryOrderID = "do-1";
  ASSERT_TRUE(repo_->CreateFulfillment(ctx_, f));
  EXPECT_EQ(repo_->GetDeliveryIntake(ctx_, "do-1")->FulfillmentID, std::optional<std::string>("f-1"));

  // A stale version changes nothing; a received time that does not parse reads as zero.
  Intake stale = accepted;
  // The row stands at version 2 by now, so an update that expects 1 must be refused although its
  // own new version, 3, is higher. The count below confirms that 2 stays in the table.
  stale.Version = 3;
  auto st = repo_->UpdateDeliveryIntake(ctx_, stale, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrExpectedVersionStale));
  EXPECT_EQ(db_.Count("SELECT version FROM delivery_intakes"), 2);
  // Written by raw SQL because the repository takes a Time and could not store such text.
  db_.Exec("UPDATE delivery_intakes SET received_at = 'yesterday'");
  EXPECT_EQ(repo_->GetDeliveryIntake(ctx_, "do-1")->ReceivedAt, Time{});
}

// The four intakes are inserted out of order, with received times of 3, 1, 1 and 2 minutes after
// kNow, so that insertion order cannot pass for the listing order.
TEST_F(IntakeStoreTest, ListsFindAndDueIntakesInTheirOrder) {
  ASSERT_TRUE(repo_->CreateDeliveryIntake(ctx_, MakeIntake("do-b", kIntakeRejected, kNow + 3min, kNow + 1h)));
  ASSERT_TRUE(repo_->CreateDeliveryIntake(ctx_, MakeIntake("do-c", kIntakeAwaitingOperator, kNow + 1min, kNow)));
  // Received in the same minute as do-c, which leaves the id to break the tie, and ready one
  // second after kNow, which puts it just past the cut-off of the expiry listing.
  ASSERT_TRUE(repo_->CreateDeliveryIntake(ctx_, MakeIntake("do-a", kIntakeAwaitingOperator, kNow + 1min, kNow + 1s)));
  ASSERT_TRUE(repo_->CreateDeliveryIntake(ctx_, MakeIntake("do-d", kIntakeAwaitingPriceApproval, kNow + 2min, kNow)));
  // Flattens a list to its ids, each followed by a space; hence the trailing space in the expected
  // strings.
  const auto ids = [](const std::vector<Intake>& list) {
    std::string out;
    for (const Intake& in : list) out += in.DeliveryOrderID + " ";
    return out;
  };
  // The rejected do-b comes last although it was received latest. Among the open ones do-d, at 2
  // minutes, precedes do-a and do-c, both at 1 minute, which stand in id order although do-c was
  // inserted first.
  EXPECT_EQ(ids(*repo_->ListDeliveryIntakes(ctx_, "rest-1", false, 10)), "do-d do-a do-c do-b ");
  // With the flag set the rejected do-b drops out and the order of the rest is unchanged.
  EXPECT_EQ(ids(*repo_->ListDeliveryIntakes(ctx_, "rest-1", true, 10)), "do-d do-a do-c ");
  // The limit cuts the ordered list, so the two rows left are its first two and not the first two
  // inserted.
  EXPECT_EQ(ids(*repo_->ListDeliveryIntakes(ctx_, "rest-1", false, 2)), "do-d do-a ");

  // Due at exactly the cut-off; a decided one never.
  EXPECT_EQ(*repo_->ListExpiredDeliveryIntakes(ctx_, kNow, 10), (std::vector<std::string>{"do-c", "do-d"}));

  // One intake by command id, another by delivery order id: the earlier received wins.
  auto found = repo_->FindDeliveryIntake(ctx_, "cmd-do-b", "do-a");
  ASSERT_TRUE(found);
  // Both keys match a row: the command id finds do-b at 3 minutes, the order id finds do-a at 1
  // minute.
  EXPECT_EQ(found->DeliveryOrderID, "do-a");
  // When neither key matches, the answer is a not-found refusal and not an empty intake.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->FindDeliveryIntake(ctx_, "cmd-x", "do-x")), kErrNotFound));
}

TEST_F(IntakeStoreTest, EventsKeepTheirColumnsAndTheTableRefusesADispositionWithoutCode) {
  ASSERT_TRUE(repo_->CreateDeliveryIntake(ctx_, MakeIntake("do-1", kIntakeAwaitingOperator, kNow, kNow + 1h)));
  IntakeEvent e{.ID = "ev-1", .DeliveryOrderID = "do-1", .CommandID = "cmd-do-1", .Action = "receive",
                .ToState = kIntakeAwaitingOperator, .Version = 1, .ActorType = "system", .OccurredAt = kNow};
  ASSERT_TRUE(repo_->CreateDeliveryIntakeEvent(ctx_, e));
  // The event sets no reason, employee or disposition, so equality also shows that absent values
  // come back absent.
  EXPECT_EQ(*repo_->FindDeliveryIntakeEventByCommand(ctx_, "cmd-do-1"), e);

  // The copy gets its own id, command and version, so no clash with the first event can explain
  // the refusal. What is left is a stock disposition without a reason code.
  IntakeEvent bad = e;
  bad.ID = "ev-2";
  bad.CommandID = "cmd-2";
  bad.Version = 2;
  bad.StockDisposition = "write_off";
  auto st = repo_->CreateDeliveryIntakeEvent(ctx_, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrInvalidDomainOperation)) << st.error().message();
  // With a reason code present the previous objection is gone. The id and version still differ
  // from the first event, so the repeated command id is what makes it a duplicate.
  bad.ReasonCode = "guest_left";
  bad.CommandID = "cmd-do-1";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateDeliveryIntakeEvent(ctx_, bad)), kErrDuplicateResource));
}

TEST_F(IntakeStoreTest, TheEvaluationSavepointNeedsATransactionAndUndoesTheTrial) {
  // All three savepoint operations run through one loop by member pointer, since outside a
  // transaction each must give the same refusal.
  for (auto op : {&Repository::BeginDeliveryEvaluation, &Repository::KeepDeliveryEvaluation,
                  &Repository::DiscardDeliveryEvaluation}) {
    auto st = (repo_.get()->*op)(ctx_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "delivery evaluation requires an open transaction");
  }
  // Two trials run in one transaction: the first is discarded, the second kept. The calls take the
  // tx context and not ctx_, because the open transaction travels in the context.
  auto st = tx_.WithinTx(ctx_, [&](const Context& tx) -> Status {
    NORVA_TRY_VOID(repo_->BeginDeliveryEvaluation(tx));
    NORVA_TRY_VOID(repo_->CreateDeliveryIntake(tx, MakeIntake("do-gone", kIntakeAwaitingOperator, kNow, kNow)));
    NORVA_TRY_VOID(repo_->DiscardDeliveryEvaluation(tx));
    // A second begin shows that discarding ends the trial but leaves the surrounding transaction
    // usable.
    NORVA_TRY_VOID(repo_->BeginDeliveryEvaluation(tx));
    NORVA_TRY_VOID(repo_->CreateDeliveryIntake(tx, MakeIntake("do-kept", kIntakeAwaitingOperator, kNow, kNow)));
    return repo_->KeepDeliveryEvaluation(tx);
  });
  ASSERT_TRUE(st) << st.error().message();
  // group_concat over the whole table proves both halves at once: do-kept is there and do-gone is
  // not.
  EXPECT_EQ(db_.Text("SELECT group_concat(delivery_order_id) FROM delivery_intakes"), "do-kept");
}

// Builds the expected block. The fixed values repeat those in the INSERT of the test below, and
// the initialiser is positional, so a change in the order of the struct's fields must be followed
// here.
NumberBlock Block(std::string id, std::int64_t from, std::int64_t to, std::int64_t next) {
  return {std::move(id), "rest-1", "node-1", "", from, to, 1, "D-{SEQ:4}", "never", 10, next};
}

TEST_F(IntakeStoreTest, TheCursorMovesOnlyFromWhereItStandsWithinALiveBlock) {
  // Two live blocks are inserted in reverse, next to a deleted one and one of another node. Block
  // nb-1 covers 1 to 3 with its cursor at 3, so it has exactly one number left to give.
  db_.Exec(
      "INSERT INTO delivery_number_blocks (id, restaurant_id, node_device_id, period_bucket, from_seq, to_seq, "
      "config_revision, template, reset_policy, low_water, next_seq, cloud_deleted_at) VALUES "
      "('nb-2', 'rest-1', 'node-1', '', 4, 6, 1, 'D-{SEQ:4}', 'never', 10, 4, NULL),"
      "('nb-1', 'rest-1', 'node-1', '', 1, 3, 1, 'D-{SEQ:4}', 'never', 10, 3, NULL),"
      "('nb-x', 'rest-1', 'node-1', '', 7, 9, 1, 'D-{SEQ:4}', 'never', 10, 7, '2026-01-01T00:00:00Z'),"
      "('nb-o', 'rest-1', 'node-2', '', 1, 9, 1, 'D-{SEQ:4}', 'never', 10, 1, NULL)");
  // Neither nb-x nor nb-o may appear, and nb-1 comes first although it was inserted after nb-2.
  EXPECT_EQ(*repo_->ListNumberBlocks(ctx_, "rest-1", "node-1"),
            (std::vector<NumberBlock>{Block("nb-1", 1, 3, 3), Block("nb-2", 4, 6, 4)}));
  EXPECT_EQ(*repo_->ListNumberBlocksOfPeriods(ctx_, "rest-1", "node-1", {"", "2026"}),
            *repo_->ListNumberBlocks(ctx_, "rest-1", "node-1"))
      << "the period listing is the plain listing of those buckets";
  // The empty bucket is a bucket of its own: asking for "2026" alone does not fall back to it, and
  // no match is an empty list, not an error.
  EXPECT_TRUE(repo_->ListNumberBlocksOfPeriods(ctx_, "rest-1", "node-1", {"2026"})->empty());
  EXPECT_FALSE(*repo_->AdvanceNumberBlock(ctx_, "nb-1", 2)) << "not where the cursor stands";
  EXPECT_TRUE(*repo_->AdvanceNumberBlock(ctx_, "nb-1", 3)) << "block 1..3 at cursor 3 gives 3";
  // The cursor does stand at 4 after the step above, so the refusal comes from the end of the
  // range, 3.
  EXPECT_FALSE(*repo_->AdvanceNumberBlock(ctx_, "nb-1", 4)) << "spent";
  // The cursor matches and the range 7 to 9 is untouched, which leaves the deletion mark as the
  // ground for refusal.
  EXPECT_FALSE(*repo_->AdvanceNumberBlock(ctx_, "nb-x", 7)) << "deleted";
  // Of the attempts on nb-1 one succeeded, so the cursor moved by one, from 3 to 4.
  EXPECT_EQ(db_.Count("SELECT next_seq FROM delivery_number_blocks WHERE id = 'nb-1'"), 4);

  ASSERT_TRUE(repo_->CreateNumberRequest(ctx_, {"nr-1", "rest-1", "node-1", "2026", 6, kNow}));
  ASSERT_TRUE(repo_->CreateNumberRequest(ctx_, {"nr-2", "rest-1", "node-1", "", 0, kNow}));
  // These rows need raw SQL: nr-3 has a time that does not parse and nr-4 has its last column
  // filled. The INSERT names no columns and so depends on the table's column order.
  db_.Exec("INSERT INTO delivery_number_requests VALUES ('nr-3', 'rest-1', 'node-1', '2026', 0, 'bad', NULL),"
           "('nr-4', 'rest-1', 'node-1', '2026', 0, '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z')");
  auto open = repo_->ListOpenNumberRequests(ctx_, "rest-1", "node-1", "2026");
  ASSERT_TRUE(open);
  // nr-2 is missing because its bucket is empty, nr-4 because its last column is set. nr-3 stays
  // listed with a zero time; bad text does not hide the request.
  EXPECT_EQ(*open, (std::vector<NumberRequest>{{"nr-1", "rest-1", "node-1", "2026", 6, kNow},
                                               {"nr-3", "rest-1", "node-1", "2026", 0, Time{}}}));
}

// A system order o-1 of delivery order do-1 created by cmd-1 with lines l-1 and l-2, and an order o-2
// with line l-9.
class BindingStoreTest : public IntakeStoreTest {
 protected:
  void SetUp() override {
    // The base seeds the site rows first; the orders and lines added below build on them.
    IntakeStoreTest::SetUp();
    db_.Exec(order::store_test_seed::kMenuSeedSQL);
    db_.Exec(testing::OrderSQL("o-1", "delivery") + testing::OrderSQL("o-2", "delivery"));
    // l-9 is the foreign line: it belongs to o-2, so binding it under do-1 has to be refused.
    for (const auto& [order, line] : {std::pair{"o-1", "l-1"}, {"o-1", "l-2"}, {"o-2", "l-9"}}) {
      db_.Exec(std::string("INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, "
                           "unit_price, total_price, status, created_at, updated_at) VALUES ('") +
               line + "', '" + order + "', 'mi-soup', 'ci-soup', 'Soup', 1, 100, 100, 'active', 't', 't')");
    }
    // These rows tie do-1 to o-1 and cmd-1, and do-2 to o-2 and cmd-2. The refusal of cmd-9 at
    // revision 1 rests on this record.
    db_.Exec("INSERT INTO system_delivery_order_creations (delivery_order_id, command_id, integration_id, "
             "restaurant_id, payload_hash, order_id, created_at) VALUES ('do-1', 'cmd-1', 'int-1', 'rest-1', '" +
             std::string(64, 'a') + "', 'o-1', 't'), ('do-2', 'cmd-2', 'int-1', 'rest-1', '" + std::string(64, 'a') +
             "', 'o-2', 't')");
  }
  // Runs each binding in a transaction of its own, as the repository demands one. The order
  // defaults to do-1, and the case for do-2 names it.
  Status Bind(std::string_view command, std::int64_t revision, std::vector<ExternalLineBinding> bindings,
              std::string_view order = "do-1") {
    return tx_.WithinTx(ctx_, [&](const Context& tx) {
      return repo_->BindExternalLines(tx, order, command, revision, bindings, kNow);
    });
  }
  // Reduces a status to text, so success and the exact ground of a refusal are compared in the
  // same way.
  std::string Message(const Status& st) { return st ? "ok" : st.error().message(); }
};

TEST_F(BindingStoreTest, BindingsAreWrittenOnceByTheirCommandAndNeverChanged) {
  // Uses the plain ctx_ on purpose; the binding itself would be valid inside a transaction.
  EXPECT_EQ(Message(repo_->BindExternalLines(ctx_, "do-1", "cmd-1", 1, {{"x1", "l-1"}}, kNow)),
            "external line binding requires an open transaction");
  // Each case is meant to break one rule, and the full message pins down which check answered. The
  // last case uses cmd-7, which did not create the order, and still gets as far as the line check:
  // past revision 1 the command is not compared.
  const struct {
    std::string name;
    std::string command;
    std::int64_t revision;
    std::vector<ExternalLineBinding> bindings;
    std::string message;
  } cases[] = {
      {"no bindings", "cmd-1", 1, {}, "invalid domain operation: external line binding has invalid provenance"},
      {"revision 0", "cmd-1", 0, {{"x1", "l-1"}}, "invalid domain operation: external line binding has invalid provenance"},
      {"another command at revision 1", "cmd-9", 1, {{"x1", "l-1"}},
       "domain invariant violation: initial external line binding command differs from creation"},
      {"duplicate id", "cmd-1", 1, {{"x1", "l-1"}, {"x1", "l-2"}},
       "invalid domain operation: external line binding is ambiguous"},
      {"revision-1 line of another order", "cmd-1", 1, {{"x1", "l-9"}},
       "domain invariant violation: initial external line belongs to another order"},
      {"later line of another order", "cmd-7", 2, {{"x1", "l-9"}}, "delivery line does not belong to the system order"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(Bind(c.command, c.revision, c.bindings)), c.message) << c.name;
  }
  // The "duplicate id" case begins with the valid pair x1 and l-1, so a count of zero also shows
  // that a refused call leaves no part of its list behind.
  EXPECT_EQ(db_.Count("SELECT count(*) FROM delivery_external_line_bindings"), 0);

  ASSERT_EQ(Message(Bind("cmd-1", 1, {{"x1", "l-1"}})), "ok");
  // A binding is unique from both sides: here x1 is already taken, and in the next call l-1 is.
  EXPECT_EQ(Message(Bind("cmd-5", 2, {{"x1", "l-2"}})), "delivery line binding already exists");
  EXPECT_EQ(Message(Bind("cmd-5", 2, {{"x2", "l-1"}})), "delivery line binding already exists");
  ASSERT_EQ(Message(Bind("cmd-5", 2, {{"x2", "l-2"}})), "ok") << "a later revision takes any command";
  // l-9 does belong to the order of do-2, so ownership is in order and the 201-character external
  // id is what remains to be refused.
  auto too_long = Bind("cmd-5", 2, {{std::string(201, 'y'), "l-9"}}, "do-2");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(Is(too_long.error(), kErrInvalidDomainOperation)) << too_long.error().message();
  // These statements go past the repository straight to the database, so the refusal must come
  // from the table itself.
  for (const char* sql : {"UPDATE delivery_external_line_bindings SET local_line_id = 'l-2' WHERE external_line_id = 'x1'",
                          "DELETE FROM delivery_external_line_bindings"}) {
    auto st = db_.db()->ExecContext(ctx_, sql, {});
    ASSERT_FALSE(st) << sql;
    EXPECT_NE(st.error().message().find("delivery line binding is immutable"), std::string::npos);
  }
  // Shows that the refused update and delete changed nothing, and that each row keeps the command
  // and revision that first bound it.
  EXPECT_EQ(db_.Text("SELECT group_concat(external_line_id || '>' || local_line_id || '@' || first_bound_command_id "
                     "|| '#' || first_edge_revision) FROM delivery_external_line_bindings"),
            "x1>l-1@cmd-1#1,x2>l-2@cmd-5#2");
}

TEST_F(BindingStoreTest, TheExactReadProvesEveryRequestedLine) {
  ASSERT_EQ(Message(Bind("cmd-1", 1, {{"x1", "l-1"}, {"x2", "l-2"}})), "ok");
  // Asking for a subset returns just that subset, not all bindings of the order.
  EXPECT_EQ(*repo_->GetExactExternalLineBindings(ctx_, "do-1", {"x2"}), (ExternalLineBindingMap{{"x2", "l-2"}}));
  EXPECT_EQ(*repo_->GetExactExternalLineBindings(ctx_, "do-1", {"x1", "x2"}),
            (ExternalLineBindingMap{{"x1", "l-1"}, {"x2", "l-2"}}));
  const auto message = [&](std::vector<std::string> ids) {
    auto r = repo_->GetExactExternalLineBindings(ctx_, "do-1", ids);
    return r ? std::string("ok") : r.error().message();
  };
  // x1 is bound, so the repetition itself is refused and not quietly merged.
  EXPECT_EQ(message({"x1", "x1"}), "invalid domain operation: exact external line snapshot is ambiguous");
  EXPECT_EQ(message({}), "invalid domain operation: exact external line snapshot is missing");
  // One unbound id fails the whole read; the caller gets no partial map with x1 in it.
  EXPECT_EQ(message({"x1", "x3"}), "domain invariant violation: exact external line binding is incomplete");
  // A revision-1 row written by another command than the creating one, or naming a missing line.
  db_.Exec("PRAGMA foreign_keys = OFF; DROP TRIGGER delivery_external_line_bindings_no_update;"
           "UPDATE delivery_external_line_bindings SET first_bound_command_id = 'cmd-x' WHERE external_line_id = 'x1';"
           "UPDATE delivery_external_line_bindings SET local_line_id = 'l-missing' WHERE external_line_id = 'x2'");
  // Each damaged row is asked for alone, so that neither refusal can stand in for the other.
  EXPECT_EQ(message({"x1"}), "domain invariant violation: exact external line binding is unproven");
  EXPECT_EQ(message({"x2"}), "domain invariant violation: exact external line binding is unproven");
}

}  // namespace norva::delivery::store::intake_repository_test

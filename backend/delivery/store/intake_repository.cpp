// The delivery store's intakes with their events, number blocks and requests, the intake trial's
// savepoint and the external line bindings.

#include <unordered_set>

#include "backend/delivery/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::store {

namespace intake_repository {

// ListExpiredDeliveryIntakes compares this text inside SQL and other queries sort by it, so text
// order has to match time order. The fixed nine digits see to that: with a varying fraction,
// "05.5Z" would sort before "05Z", because a dot is lower than a Z.
std::string StoreTime(Time t) { return FormatRFC3339Fixed(t, 9); }

// Only an absent value becomes NULL. A present but empty string is passed on as empty text, so the
// two stay distinct.
sqldb::Arg OptionalText(const std::optional<std::string>& text) {
  if (!text) return sqldb::Arg(nullptr);
  return sqldb::Arg(*text);
}

// The twenty stored columns but mode and ready time, and the fulfilment of the intake.
constexpr std::string_view kIntakeSelect =
    "SELECT i.delivery_order_id, i.command_id, i.integration_id, i.restaurant_id, i.payload_hash, i.request_json, "
    "i.state, i.version, i.settings_revision, i.auto_accept, i.price_comparison_json, i.approved_price_hash, "
    "i.reason_code, i.order_id, i.decided_actor, i.decided_employee_id, i.decision_reason, i.received_at, "
    "i.decided_at, i.updated_at, "
    "(SELECT f.id FROM fulfillments f WHERE f.delivery_order_id = i.delivery_order_id) "
    "FROM delivery_intakes i ";

// CreateDeliveryIntakeEvent binds its fourteen arguments in this order and ScanEvent reads by
// position, so a change here has to be made in all three places.
constexpr std::string_view kEventColumns =
    "id, delivery_order_id, command_id, action, from_state, to_state, version, actor_type, employee_id, reason, "
    "price_hash, reason_code, stock_disposition, occurred_at";

// A template because single reads pass a Row and list reads pass Rows. Mode and ready time have no
// target of their own here: they come back inside Request, decoded from request_json.
template <class Source>
Status ScanIntake(Source& source, Intake& in) {
  std::string request_json, received_at, updated_at;
  std::optional<std::string> comparison_json, decided_at;
  std::int64_t auto_accept = 0;
  // The targets match kIntakeSelect by position, twenty stored columns and then the fulfilment id.
  // That id comes from a scalar subquery, so an intake without a fulfilment still yields its row,
  // with NULL in the last place.
  NORVA_TRY_VOID(source.Scan(in.DeliveryOrderID, in.CommandID, in.IntegrationID, in.RestaurantID, in.PayloadHash,
                             request_json, in.State, in.Version, in.SettingsRevision, auto_accept, comparison_json,
                             in.ApprovedHash, in.ReasonCode, in.OrderID, in.DecidedActor, in.DecidedEmployee,
                             in.DecisionReason, received_at, decided_at, updated_at, in.FulfillmentID));
  // A request text that does not decode fails the scan, so no caller gets an intake with a
  // half-filled Request.
  auto request = json::DecodeText<IntakeRequest>(request_json);
  if (!request) return Fail(Wrap("decode delivery intake request", request.error()));
  in.Request = std::move(*request);
  // NULL means that no price comparison was stored. Comparison is then left untouched, and no
  // decoding is tried.
  if (comparison_json) {
    auto comparison = json::DecodeText<PriceComparison>(*comparison_json);
    if (!comparison) return Fail(Wrap("decode delivery price comparison", comparison.error()));
    in.Comparison = std::move(*comparison);
  }
  // The writer stores 1 or 0. Any other integer reads as false.
  in.AutoAccept = auto_accept == 1;
  in.ReceivedAt = sqlite::ParseDBTime(received_at);
  in.UpdatedAt = sqlite::ParseDBTime(updated_at);
  in.DecidedAt = sqlite::TimePtr(decided_at);
  return Ok();
}

// Reads in the order of kEventColumns. The time is scanned as text first and parsed afterwards.
template <class Source>
Status ScanEvent(Source& source, IntakeEvent& e) {
  std::string occurred_at;
  NORVA_TRY_VOID(source.Scan(e.ID, e.DeliveryOrderID, e.CommandID, e.Action, e.FromState, e.ToState, e.Version,
                             e.ActorType, e.EmployeeID, e.Reason, e.PriceHash, e.ReasonCode, e.StockDisposition,
                             occurred_at));
  e.OccurredAt = sqlite::ParseDBTime(occurred_at);
  return Ok();
}

// The two JSON texts of an intake's write: the request, and the comparison or none.
struct IntakeTexts {
  std::string Request;
  std::optional<std::string> Comparison;
};
// Shared by insert and update, so both write the same encoding. An absent comparison stays absent
// here, OptionalText turns it into NULL, and ScanIntake reads that back as no comparison.
IntakeTexts intakeJSON(const Intake& in) {
  IntakeTexts out{.Request = json::EncodeText(in.Request)};
  if (in.Comparison) out.Comparison = json::EncodeText(*in.Comparison);
  return out;
}

constexpr char kEvaluationOutsideTx[] = "delivery evaluation requires an open transaction";

// Both block lists scan these eleven columns by position, each in its own lambda, so a new column
// has to be added to both.
constexpr std::string_view kBlockColumns =
    "id, restaurant_id, node_device_id, period_bucket, from_seq, to_seq, config_revision, template, reset_policy, "
    "low_water, next_seq";

// The creation record of a delivery order: its order and command.
struct Creation {
  std::string OrderID;
  std::string CommandID;
};
// The runner is a parameter because BindExternalLines has to read through its open transaction,
// while GetExactExternalLineBindings uses the statement runner. Both pass a failed read on to
// their caller, so they go no further without a creation record.
Result<Creation> ReadCreation(sqldb::Runner& runner, const Context& ctx, std::string_view delivery_order_id) {
  return sqlite::QueryOne<Creation>(runner, ctx,
                                    "SELECT order_id, command_id FROM system_delivery_order_creations "
                                    "WHERE delivery_order_id = ?",
                                    {delivery_order_id},
                                    [](sqldb::Row& row, Creation& c) { return row.Scan(c.OrderID, c.CommandID); });
}

}  // namespace intake_repository

// ---------------------------------------------------------------------------------------------
// intakes

Status Repository::CreateDeliveryIntake(const Context& ctx, const Intake& in) {
  using intake_repository::OptionalText;
  using intake_repository::StoreTime;
  const intake_repository::IntakeTexts texts = intake_repository::intakeJSON(in);
  // Mode and ready time are written twice, inside request_json and as columns of their own. SQL
  // can filter only on the column, as the expiry query does with ready_at. FulfillmentID is not
  // written, since reads derive it from the fulfillments table.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO delivery_intakes (delivery_order_id, command_id, integration_id, restaurant_id, payload_hash, "
      "fulfillment_mode, ready_at, request_json, state, version, settings_revision, auto_accept, "
      "price_comparison_json, approved_price_hash, reason_code, order_id, decided_actor, decided_employee_id, "
      "decision_reason, received_at, decided_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {in.DeliveryOrderID, in.CommandID, in.IntegrationID, in.RestaurantID, in.PayloadHash, in.Request.Mode,
       StoreTime(in.Request.ReadyAt.UTC), texts.Request, in.State, in.Version, in.SettingsRevision,
       in.AutoAccept ? 1 : 0, OptionalText(texts.Comparison), OptionalText(in.ApprovedHash),
       OptionalText(in.ReasonCode), OptionalText(in.OrderID), OptionalText(in.DecidedActor),
       OptionalText(in.DecidedEmployee), OptionalText(in.DecisionReason), StoreTime(in.ReceivedAt),
       in.DecidedAt ? sqldb::Arg(StoreTime(*in.DecidedAt)) : sqldb::Arg(nullptr), StoreTime(in.UpdatedAt)});
}

// Optimistic locking: the row changes only while it still has expected_version. The new version
// comes from in.Version and is not counted up here. With expected_version 3 and in.Version 4, the
// first writer moves the row to 4, and a second writer that also expects 3 matches nothing. The
// request, payload hash, settings revision, auto-accept flag and received time are not in the SET
// list, so changes to them in the passed intake are not stored.
Status Repository::UpdateDeliveryIntake(const Context& ctx, const Intake& in, std::int64_t expected_version) {
  using intake_repository::OptionalText;
  using intake_repository::StoreTime;
  const intake_repository::IntakeTexts texts = intake_repository::intakeJSON(in);
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "UPDATE delivery_intakes SET state = ?, version = ?, price_comparison_json = ?, "
                "approved_price_hash = ?, reason_code = ?, order_id = ?, decided_actor = ?, decided_employee_id = ?, "
                "decision_reason = ?, decided_at = ?, updated_at = ? WHERE delivery_order_id = ? AND version = ?",
                {in.State, in.Version, OptionalText(texts.Comparison), OptionalText(in.ApprovedHash),
                 OptionalText(in.ReasonCode), OptionalText(in.OrderID), OptionalText(in.DecidedActor),
                 OptionalText(in.DecidedEmployee), OptionalText(in.DecisionReason),
                 in.DecidedAt ? sqldb::Arg(StoreTime(*in.DecidedAt)) : sqldb::Arg(nullptr), StoreTime(in.UpdatedAt),
                 in.DeliveryOrderID, expected_version}));
  // Zero changed rows can also mean that the delivery order has no intake. Both cases return the
  // same stale-version error.
  if (changed != 1) return Fail(domainerror::kErrExpectedVersionStale);
  return Ok();
}

Result<Intake> Repository::GetDeliveryIntake(const Context& ctx, std::string_view delivery_order_id) {
  return sqlite::QueryOne<Intake>(
      sqlite::StatementRunner(ctx, *db_), ctx, std::string(intake_repository::kIntakeSelect) +
                                                   "WHERE i.delivery_order_id = ?",
      {delivery_order_id}, [](sqldb::Row& row, Intake& in) { return intake_repository::ScanIntake(row, in); });
}

// Either key is enough, so the two ids can match two different intakes, say the command that of A
// and the delivery order that of B. The one received first is returned, and the caller has to
// compare the ids to learn which key matched.
Result<Intake> Repository::FindDeliveryIntake(const Context& ctx, std::string_view command_id,
                                              std::string_view delivery_order_id) {
  return sqlite::QueryOne<Intake>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      std::string(intake_repository::kIntakeSelect) +
          "WHERE i.command_id = ? OR i.delivery_order_id = ? ORDER BY i.received_at LIMIT 1",
      {command_id, delivery_order_id},
      [](sqldb::Row& row, Intake& in) { return intake_repository::ScanIntake(row, in); });
}

// Waiting intakes come first, then the rest, each group newest first. The limit applies after this
// sorting: with limit 2, one waiting intake from 10:00 and decided ones from 10:05 and 10:06, the
// result is 10:00 and then 10:06. In SQLite a negative limit means no limit.
Result<std::vector<Intake>> Repository::ListDeliveryIntakes(const Context& ctx, std::string_view restaurant_id,
                                                            bool waiting_only, int limit) {
  std::string sql = std::string(intake_repository::kIntakeSelect) + "WHERE i.restaurant_id = ? ";
  // The two waiting states are spelled out here, in the ORDER BY below and in
  // ListExpiredDeliveryIntakes. A further waiting state has to be added in all three.
  if (waiting_only) sql += "AND i.state IN ('awaiting_operator', 'awaiting_price_approval') ";
  sql +=
      "ORDER BY CASE WHEN i.state IN ('awaiting_operator', 'awaiting_price_approval') THEN 0 ELSE 1 END, "
      "i.received_at DESC, i.delivery_order_id LIMIT ?";
  return sqlite::NormalizeErr(sqlite::QueryAll<Intake>(
      sqlite::StatementRunner(ctx, *db_), ctx, sql, {restaurant_id, limit},
      [](sqldb::Rows& rows, Intake& in) { return intake_repository::ScanIntake(rows, in); }));
}

Result<std::vector<std::string>> Repository::ListExpiredDeliveryIntakes(const Context& ctx, Time now, int limit) {
  // INDEXED BY makes SQLite reject the statement if the named index is missing or cannot serve it,
  // instead of falling back to a table scan, so a schema change to that index must keep this query
  // in mind. An intake whose ready time equals now already counts as expired. The longest overdue
  // come first, so a small limit takes those before the others.
  return sqlite::NormalizeErr(sqlite::QueryAll<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT delivery_order_id FROM delivery_intakes INDEXED BY delivery_intakes_expiry "
      "WHERE state IN ('awaiting_operator', 'awaiting_price_approval') AND ready_at <= ? "
      "ORDER BY ready_at, delivery_order_id LIMIT ?",
      {intake_repository::StoreTime(now), limit}, [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); }));
}

Status Repository::CreateDeliveryIntakeEvent(const Context& ctx, const IntakeEvent& e) {
  using intake_repository::OptionalText;
  // FromState may be absent and is then stored as NULL, while ToState always has a value.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO delivery_intake_events (" + std::string(intake_repository::kEventColumns) +
                          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                      {e.ID, e.DeliveryOrderID, e.CommandID, e.Action, OptionalText(e.FromState), e.ToState,
                       e.Version, e.ActorType, OptionalText(e.EmployeeID), OptionalText(e.Reason),
                       OptionalText(e.PriceHash), OptionalText(e.ReasonCode), OptionalText(e.StockDisposition),
                       intake_repository::StoreTime(e.OccurredAt)});
}

Result<IntakeEvent> Repository::FindDeliveryIntakeEventByCommand(const Context& ctx, std::string_view command_id) {
  // The lookup uses the command id alone. A caller that expects the event of a certain delivery
  // order has to compare DeliveryOrderID itself.
  return sqlite::QueryOne<IntakeEvent>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(intake_repository::kEventColumns) + " FROM delivery_intake_events WHERE command_id = ?",
      {command_id}, [](sqldb::Row& row, IntakeEvent& e) { return intake_repository::ScanEvent(row, e); });
}

// ---------------------------------------------------------------------------------------------
// the trial's savepoint

Status Repository::BeginDeliveryEvaluation(const Context& ctx) {
  // SQLite would accept a SAVEPOINT without a transaction, but would open one for it, and the
  // RELEASE in KeepDeliveryEvaluation would then commit the trial at once. Hence the demand for a
  // transaction in the context.
  sqldb::Runner* tx = tx::RunnerFromContext(ctx);
  if (tx == nullptr) return Fail(Error::New(intake_repository::kEvaluationOutsideTx));
  // Each begin has to be closed by one call of DiscardDeliveryEvaluation or KeepDeliveryEvaluation
  // in the same transaction, because both address the savepoint by this name.
  return sqlite::Exec(*tx, ctx, "SAVEPOINT delivery_intake_evaluation");
}

Status Repository::DiscardDeliveryEvaluation(const Context& ctx) {
  sqldb::Runner* tx = tx::RunnerFromContext(ctx);
  if (tx == nullptr) return Fail(Error::New(intake_repository::kEvaluationOutsideTx));
  // ROLLBACK TO undoes the trial's writes but leaves the savepoint on the stack, so the RELEASE
  // has to follow. The order matters: releasing first would keep the writes. If the rollback
  // fails, the release is skipped for the same reason.
  NORVA_TRY_VOID(sqlite::Exec(*tx, ctx, "ROLLBACK TO delivery_intake_evaluation"));
  return sqlite::Exec(*tx, ctx, "RELEASE delivery_intake_evaluation");
}

Status Repository::KeepDeliveryEvaluation(const Context& ctx) {
  sqldb::Runner* tx = tx::RunnerFromContext(ctx);
  if (tx == nullptr) return Fail(Error::New(intake_repository::kEvaluationOutsideTx));
  // The trial's writes become part of the surrounding transaction. They are not yet committed, and
  // a rollback of that transaction still undoes them.
  return sqlite::Exec(*tx, ctx, "RELEASE delivery_intake_evaluation");
}

// ---------------------------------------------------------------------------------------------
// number blocks and requests

Result<std::vector<NumberBlock>> Repository::ListNumberBlocks(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view node_device_id) {
  // The filter leaves out blocks marked as deleted but does not look at next_seq, so used-up
  // blocks are returned too. Within a period the blocks come in ascending number order.
  return sqlite::NormalizeErr(sqlite::QueryAll<NumberBlock>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(intake_repository::kBlockColumns) +
          " FROM delivery_number_blocks INDEXED BY delivery_number_blocks_usable "
          "WHERE restaurant_id = ? AND node_device_id = ? AND cloud_deleted_at IS NULL "
          "ORDER BY period_bucket, from_seq",
      {restaurant_id, node_device_id}, [](sqldb::Rows& rows, NumberBlock& b) {
        return rows.Scan(b.ID, b.RestaurantID, b.NodeDeviceID, b.PeriodBucket, b.FromSeq, b.ToSeq, b.ConfigRevision,
                         b.Template, b.ResetPolicy, b.LowWater, b.NextSeq);
      }));
}

Result<std::vector<NumberBlock>> Repository::ListNumberBlocksOfPeriods(const Context& ctx,
                                                                       std::string_view restaurant_id,
                                                                       std::string_view node_device_id,
                                                                       const std::vector<std::string>& period_buckets) {
  // Without periods there can be no match, so the database is not asked.
  if (period_buckets.empty()) return std::vector<NumberBlock>{};
  std::string marks;
  // The marks are positional, so restaurant and device have to come before the periods, as in the
  // WHERE clause.
  sqldb::Args args{restaurant_id, node_device_id};
  // Adds one mark and one argument per period: three periods give "?,?,?" and five arguments in
  // all. The period texts are bound and never become part of the SQL. A repeated period does no
  // harm, since IN returns a row once.
  for (const std::string& bucket : period_buckets) {
    marks += marks.empty() ? "?" : ",?";
    args.push_back(bucket);
  }
  return sqlite::NormalizeErr(sqlite::QueryAll<NumberBlock>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(intake_repository::kBlockColumns) +
          " FROM delivery_number_blocks INDEXED BY delivery_number_blocks_usable "
          "WHERE restaurant_id = ? AND node_device_id = ? AND cloud_deleted_at IS NULL AND period_bucket IN (" +
          marks + ") ORDER BY period_bucket, from_seq",
      args, [](sqldb::Rows& rows, NumberBlock& b) {
        return rows.Scan(b.ID, b.RestaurantID, b.NodeDeviceID, b.PeriodBucket, b.FromSeq, b.ToSeq, b.ConfigRevision,
                         b.Template, b.ResetPolicy, b.LowWater, b.NextSeq);
      }));
}

// Takes one number by compare and swap: on true, expected_next belongs to the caller. With to_seq
// 199 and next_seq 199, a call expecting 199 succeeds and leaves 200; the next call, expecting
// 200, fails because 200 is above to_seq. So next_seq one past to_seq marks a used-up block.
Result<bool> Repository::AdvanceNumberBlock(const Context& ctx, std::string_view block_id,
                                            std::int64_t expected_next) {
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(sqlite::StatementRunner(ctx, *db_), ctx,
                                "UPDATE delivery_number_blocks SET next_seq = next_seq + 1 WHERE id = ? AND "
                                "next_seq = ? AND next_seq <= to_seq AND cloud_deleted_at IS NULL",
                                {block_id, expected_next}));
  // False does not tell a lost race from a used-up, deleted or unknown block. The caller has to
  // read the blocks again before it tries another number.
  return changed == 1;
}

Status Repository::CreateNumberRequest(const Context& ctx, const NumberRequest& r) {
  // The insert does not set resolved_at, the column by which ListOpenNumberRequests tells open
  // requests. The time is written with DBTime and not StoreTime; that list sorts by the text, so
  // writers of this table should keep to one format.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO delivery_number_requests (id, restaurant_id, node_device_id, period_bucket, "
                      "based_on_to_seq, requested_at) VALUES (?,?,?,?,?,?)",
                      {r.ID, r.RestaurantID, r.NodeDeviceID, r.PeriodBucket, r.BasedOnToSeq,
                       sqlite::DBTime(r.RequestedAt)});
}

Result<std::vector<NumberRequest>> Repository::ListOpenNumberRequests(const Context& ctx,
                                                                      std::string_view restaurant_id,
                                                                      std::string_view node_device_id,
                                                                      std::string_view period_bucket) {
  // Several open requests for the same period are possible, and they come oldest first.
  return sqlite::NormalizeErr(sqlite::QueryAll<NumberRequest>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT id, restaurant_id, node_device_id, period_bucket, based_on_to_seq, requested_at "
      "FROM delivery_number_requests WHERE restaurant_id = ? AND node_device_id = ? AND period_bucket = ? "
      "AND resolved_at IS NULL ORDER BY requested_at",
      {restaurant_id, node_device_id, period_bucket}, [](sqldb::Rows& rows, NumberRequest& r) -> Status {
        std::string requested_at;
        NORVA_TRY_VOID(rows.Scan(r.ID, r.RestaurantID, r.NodeDeviceID, r.PeriodBucket, r.BasedOnToSeq, requested_at));
        r.RequestedAt = sqlite::ParseDBTime(requested_at);
        return Ok();
      }));
}

// ---------------------------------------------------------------------------------------------
// external line bindings

Status Repository::BindExternalLines(const Context& ctx, std::string_view delivery_order_id,
                                     std::string_view command_id, std::int64_t edge_revision,
                                     const std::vector<ExternalLineBinding>& bindings, Time now) {
  using namespace domainerror;
  // The bindings are inserted one at a time, so a failure at the third leaves two behind. Only the
  // caller's rollback removes them, which is why the method refuses to run without a transaction.
  sqldb::Runner* tx = tx::RunnerFromContext(ctx);
  if (tx == nullptr) return Fail(Error::New("external line binding requires an open transaction"));
  // Ids of blanks alone count as missing, revisions start at 1, and a default Time counts as not
  // set.
  if (TrimSpace(delivery_order_id).empty() || TrimSpace(command_id).empty() || edge_revision < 1 ||
      bindings.empty() || now == Time{}) {
    return Fail(kErrInvalidDomainOperation, "external line binding has invalid provenance");
  }
  // Read for later revisions too, so a delivery order without a creation record gets no bindings
  // at any revision.
  NORVA_TRY(intake_repository::Creation creation,
            sqlite::NormalizeErr(intake_repository::ReadCreation(*tx, ctx, delivery_order_id)));
  // Revision 1 is the creation itself and has to carry the creating command. Later revisions come
  // with commands of their own, so they are not compared.
  if (edge_revision == 1 && command_id != creation.CommandID) {
    return Fail(kErrDomainInvariantViolation, "initial external line binding command differs from creation");
  }
  // The sets hold views into the caller's bindings, which outlive them. They see only this call's
  // bindings; GetExactExternalLineBindings checks the stored rows when it reads them.
  std::unordered_set<std::string_view> externals, locals;
  const std::string created_at = intake_repository::StoreTime(now);
  for (const ExternalLineBinding& b : bindings) {
    // Each external line and each local line may occur once per call. E1 to L1 followed by E2 to
    // L1 fails at the second pair, because L1 is already in the set.
    if (TrimSpace(b.ExternalLineID).empty() || TrimSpace(b.LocalLineID).empty() ||
        !externals.insert(b.ExternalLineID).second || !locals.insert(b.LocalLineID).second) {
      return Fail(kErrInvalidDomainOperation, "external line binding is ambiguous");
    }
    // At revision 1 the local line has to belong to the order named in the creation record. Later
    // revisions skip this lookup.
    if (edge_revision == 1) {
      NORVA_TRY(std::string order_id,
                sqlite::NormalizeErr(sqlite::QueryOne<std::string>(
                    *tx, ctx, "SELECT order_id FROM order_lines WHERE id = ?", {b.LocalLineID},
                    [](sqldb::Row& row, std::string& id) { return row.Scan(id); })));
      if (order_id != creation.OrderID) {
        return Fail(kErrDomainInvariantViolation, "initial external line belongs to another order");
      }
    }
    NORVA_TRY_VOID(sqlite::Exec(*tx, ctx,
                                "INSERT INTO delivery_external_line_bindings (delivery_order_id, external_line_id, "
                                "local_line_id, first_bound_command_id, first_edge_revision, created_at) "
                                "VALUES (?,?,?,?,?,?)",
                                {delivery_order_id, b.ExternalLineID, b.LocalLineID, command_id, edge_revision,
                                 created_at}));
  }
  return Ok();
}

// All or nothing: the map has one local line for each requested external line, or the call fails.
// A caller never has to deal with a partial map.
Result<ExternalLineBindingMap> Repository::GetExactExternalLineBindings(
    const Context& ctx, std::string_view delivery_order_id, const std::vector<std::string>& external_line_ids) {
  using namespace domainerror;
  if (TrimSpace(delivery_order_id).empty() || external_line_ids.empty()) {
    return Fail(kErrInvalidDomainOperation, "exact external line snapshot is missing");
  }
  // A repeated id is refused here because the final check compares sizes against this set, which
  // would hide the repetition.
  std::unordered_set<std::string_view> requested;
  for (const std::string& id : external_line_ids) {
    if (TrimSpace(id).empty() || !requested.insert(id).second) {
      return Fail(kErrInvalidDomainOperation, "exact external line snapshot is ambiguous");
    }
  }
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  NORVA_TRY(intake_repository::Creation creation,
            sqlite::NormalizeErr(intake_repository::ReadCreation(runner, ctx, delivery_order_id)));
  struct Row {
    std::string ExternalLineID;
    std::string LocalLineID;
    std::string CommandID;
    std::int64_t Revision = 0;
    // Empty when the LEFT JOIN finds no order line for the binding.
    std::optional<std::string> LineID;
  };
  // Loads all bindings of the delivery order and filters them below. An inner join would drop a
  // binding whose order line is gone; the LEFT JOIN keeps it, so it is reported as unproven and
  // not as incomplete.
  NORVA_TRY(std::vector<Row> rows,
            sqlite::NormalizeErr(sqlite::QueryAll<Row>(
                runner, ctx,
                "SELECT b.external_line_id, b.local_line_id, b.first_bound_command_id, b.first_edge_revision, l.id "
                "FROM delivery_external_line_bindings b LEFT JOIN order_lines l ON l.id = b.local_line_id "
                "WHERE b.delivery_order_id = ?",
                {delivery_order_id}, [](sqldb::Rows& r, Row& row) {
                  return r.Scan(row.ExternalLineID, row.LocalLineID, row.CommandID, row.Revision, row.LineID);
                })));
  ExternalLineBindingMap out;
  std::unordered_set<std::string> taken_locals;
  for (const Row& row : rows) {
    // Bindings that were not asked for are passed over before the checks, so a broken one among
    // them does not fail this call.
    if (!requested.contains(row.ExternalLineID)) continue;
    // Stored rows are checked again and not taken on faith. If E1 and E2 are both requested and
    // both point to L1, the second row finds L1 taken and the call fails. The last condition
    // repeats the rule of BindExternalLines that a binding of revision 1 carries the creating
    // command.
    const bool unproven = row.LocalLineID.empty() || row.CommandID.empty() || row.Revision < 1 ||
                          !row.LineID || row.LineID->empty() || taken_locals.contains(row.LocalLineID) ||
                          out.contains(row.ExternalLineID) ||
                          (row.Revision == 1 && row.CommandID != creation.CommandID);
    if (unproven) return Fail(kErrDomainInvariantViolation, "exact external line binding is unproven");
    taken_locals.insert(row.LocalLineID);
    out.emplace(row.ExternalLineID, row.LocalLineID);
  }
  // The map holds only requested ids, each once, so equal sizes prove that none is missing. Three
  // requested ids with two bindings give 2 against 3 and fail.
  if (out.size() != requested.size()) {
    return Fail(kErrDomainInvariantViolation, "exact external line binding is incomplete");
  }
  return out;
}

}  // namespace norva::delivery::store

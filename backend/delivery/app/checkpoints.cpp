/*
 * Captures queued checkpoint jobs and gives operators paged listings of checkpoint states and
 * transfer reconciliation. RunBatch reads the pending jobs, then runs capture for each in a
 * transaction; capture rechecks the job against stored state, advances its revision and writes the
 * outbox event. The error kind capture returns decides what follows: a superseded job is dropped,
 * an unproven or oversized one is parked in a second transaction, and another failure leaves it
 * pending. The listings share none of that flow and start with a permission check.
 */
#include "backend/delivery/app/checkpoints.h"

#include "backend/delivery/app/manual_projection_json.h"
#include "backend/delivery/app/service.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"

namespace norva::delivery::app {

namespace checkpoints {

using namespace domainerror;

// Gives the snapshot checks one common error, which RunBatch later matches by kind to park the
// job.
std::unexpected<Error> Gap() { return Fail(kErrCheckpointGap); }

// A read whose "not found" (or, for the projection row, invariant violation) means the snapshot
// cannot be proven.
template <class T>
Result<T> OrGap(Result<T> read, bool violation_too = false) {
  // Errors other than the named kinds come back unchanged, so a failed read leaves the job pending
  // for another try instead of parking it as a gap.
  if (read) return read;
  if (Is(read.error(), kErrNotFound) || (violation_too && Is(read.error(), kErrDomainInvariantViolation))) {
    return Gap();
  }
  return read;
}

void LogJobFailure(const Context& ctx, const ManualCurrentCheckpointJob& job, const Error& err) {
  logging::Default()->Warn(ctx, "manual current checkpoint of one order failed",
                           {{"operation", "edge.delivery"},
                            {"action", "manual_current_checkpoint.capture"},
                            {"result", "failed"},
                            {"source_order_id", logging::MaskID(job.SourceOrderID)},
                            {"internal_error", err.message()}});
}

}  // namespace checkpoints

Status ManualCurrentCheckpointReconciler::capture(const Context& ctx, const ManualCurrentCheckpointJob& job) {
  using namespace checkpoints;
  // The job was listed before this transaction began, so its state is read again; a row that is
  // gone, no longer pending, or at another generation or revision means the job is out of date.
  auto row = repo_->GetManualCurrentCheckpointState(ctx, job.RestaurantID, job.SourceOrderID);
  if (!row) {
    if (Is(row.error(), kErrNotFound)) return Fail(kErrCheckpointSuperseded);
    return Fail(row.error());
  }
  if (row->Status != kCheckpointPending || row->QueueGeneration != job.QueueGeneration ||
      row->CheckpointRevision != job.CheckpointRevision) {
    return Fail(kErrCheckpointSuperseded);
  }
  NORVA_TRY(order::Order order, OrGap(orders_->HydrateOrder(ctx, job.SourceOrderID)));
  // The device must match too, because the event is later written under the job's NodeDeviceID.
  if (order.ID != job.SourceOrderID || order.EdgeOrderID != job.EdgeOrderID || order.RestaurantID != job.RestaurantID ||
      order.DeviceID != job.NodeDeviceID || order.Purpose != order::kPurposeSale || order.Version <= 0 ||
      (order.FulfillmentMode != kModeDelivery && order.FulfillmentMode != kModePickup)) {
    return Gap();
  }
  NORVA_TRY(Fulfillment f, OrGap(repo_->GetFulfillmentByOrder(ctx, order.ID)));
  // A fulfilment linked to a delivery order is refused even when its origin is manual.
  if (f.Origin != kOriginManual || f.DeliveryOrderID || f.OrderID != order.ID || f.RestaurantID != order.RestaurantID ||
      f.Mode != order.FulfillmentMode) {
    return Gap();
  }
  // Only this read also turns an invariant violation into a gap.
  NORVA_TRY(std::int64_t manual_revision,
            OrGap(repo_->ManualProjectionRevision(ctx, order.ID, order.EdgeOrderID), true));
  if (manual_revision <= 0) return Gap();
  NORVA_TRY(auto priced, sink_->withPricing(ctx, order));
  NORVA_TRY(std::vector<manualSettlementChild> children, sink_->settlementChildren(ctx, order));
  // Exactly 1000 children still pass; 1001 park the job as oversized.
  if (children.size() > kMaxCheckpointChildren) return Fail(kErrCheckpointTooLarge);

  const Time now = clock_->Now();
  // Marks the job before the event is built, because the payload needs the new revision. The size
  // check below can still fail, so this relies on the transaction undoing the mark when an error
  // is returned.
  NORVA_TRY(std::int64_t revision,
            repo_->CompleteManualCurrentCheckpoint(ctx, job.SourceOrderID, job.EdgeOrderID, job.QueueGeneration,
                                                   job.CheckpointRevision, manual_revision, order.Version, now));
  // A job at revision 4 must come back as 5; the event then carries 5 with 4 as its previous
  // revision.
  if (revision != job.CheckpointRevision + 1) return Fail(Error::New("manual current checkpoint revision mismatch"));

  json::OrderedJson payload = json::OrderedJson::object();
  // order_id holds the edge order id, the same value as the outbox aggregate id; the local id goes
  // out as source_order_id.
  payload["order_id"] = order.EdgeOrderID;
  payload["restaurant_id"] = order.RestaurantID;
  payload["edge_order_id"] = order.EdgeOrderID;
  payload["source_order_id"] = order.ID;
  payload["checkpoint_revision"] = revision;
  payload["previous_checkpoint_revision"] = job.CheckpointRevision;
  payload["based_on_manual_revision"] = manual_revision;
  payload["snapshot_scope"] = "current_only";
  payload["order"] = json::Encode(priced.first);
  payload["pricing"] = json::Encode(priced.second);
  payload["fulfillment"] = json::Encode(f);
  payload["settlement_children"] = manualChildrenJSON(children);
  payload["captured_at"] = FormatRFC3339(now);
  // The outbox carries the payload as {"origin", "data"}; that form is what the bound applies to.
  json::OrderedJson carried = json::OrderedJson::object();
  carried["origin"] = shared::kOriginEdgeDevice;
  carried["data"] = payload;
  // The wrapped copy exists only to be measured; the bare payload is what WriteOutbox receives. A
  // dump of exactly 2'088'960 bytes passes.
  if (json::Dump(carried).size() > kMaxCheckpointPayloadBytes) return Fail(kErrCheckpointTooLarge);

  const std::string id = ids_->NewID();
  shared::CommandMeta meta{.CommandID = id,
                           .NodeDeviceID = job.NodeDeviceID,
                           .DeviceID = job.NodeDeviceID,
                           .Origin = shared::kOriginEdgeDevice};
  // Written in the same transaction as the completion, so a job is not marked emitted without its
  // event.
  return shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = order.RestaurantID,
                                                 .AggregateType = kAggregateDeliveryOrder,
                                                 .AggregateID = order.EdgeOrderID,
                                                 .EventType = kEventManualCurrentCheckpointed,
                                                 .Payload = shared::EncodePayload(payload)});
}

CheckpointBatchReport ManualCurrentCheckpointReconciler::RunBatch(const Context& ctx, int limit) {
  using namespace domainerror;
  if (!repo_ || !tx_ || !sink_ || !orders_ || limit < 1 || limit > kMaxCheckpointBatch) {
    return CheckpointBatchReport{.Err = Error(kErrInvalidDomainOperation)};
  }
  auto jobs = repo_->PendingManualCurrentCheckpointJobs(ctx, "", limit);
  if (!jobs) return CheckpointBatchReport{.Err = jobs.error()};
  CheckpointBatchReport report;
  for (const ManualCurrentCheckpointJob& job : *jobs) {
    // Checked before each job, so finished jobs stay counted; the context's error replaces an
    // earlier job's error in the report.
    if (ctx.Done()) {
      report.Err = ctx.Err();
      return report;
    }
    Status captured = tx_->WithinTx(ctx, [&](const Context& tx_ctx) { return capture(tx_ctx, job); });
    if (captured) {
      ++report.Count;
      continue;
    }
    const Error& err = captured.error();
    // Neither counted nor reported: with one job emitted, one parked and one superseded, Count is
    // 2 and Err stays empty.
    if (Is(err, kErrCheckpointSuperseded)) continue;
    const bool gap = Is(err, kErrCheckpointGap);
    if (!gap && !Is(err, kErrCheckpointTooLarge)) {
      // Left pending for a later batch; the jobs after it are still captured.
      checkpoints::LogJobFailure(ctx, job, err);
      if (!report.Err) report.Err = err;
      continue;
    }
    // Parking needs its own transaction, since the capture's one ended in an error and cannot keep
    // this write.
    Status blocked = tx_->WithinTx(ctx, [&](const Context& tx_ctx) {
      return repo_->BlockManualCurrentCheckpoint(
          tx_ctx, job.SourceOrderID, job.QueueGeneration, gap ? kCheckpointGap : kCheckpointBlockedOversize,
          gap ? "snapshot_unproven" : "checkpoint_payload_too_large", clock_->Now());
    });
    if (blocked) {
      ++report.Count;
    } else if (!Is(blocked.error(), kErrDomainInvariantViolation)) {
      checkpoints::LogJobFailure(ctx, job, blocked.error());
      if (!report.Err) report.Err = blocked.error();
    }
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// the operators' listing

Result<ManualCurrentCheckpointPage> Service::ListManualCurrentCheckpointsAsOperator(const Context& ctx, int limit,
                                                                                   std::string_view cursor,
                                                                                   const shared::CommandMeta& meta_in) {
  using namespace domainerror;
  shared::CommandMeta meta = meta_in;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op,
            requireOperator(ctx, meta, kPermissionManage, "delivery views require edge operator origin"));
  if (limit < 1 || limit > 100) return Fail(kErrInvalidDomainOperation, "manual checkpoint limit must be 1..100");
  if (!cursor.empty() && !IsUUIDv7Text(cursor)) {
    return Fail(kErrInvalidDomainOperation, "manual checkpoint cursor is invalid");
  }
  // Asks for one row more than the page holds to learn whether another page exists. With limit 2
  // and three rows back, the third is dropped and the cursor is the second row's id; with two
  // back, no cursor is set.
  NORVA_TRY(std::vector<ManualCurrentCheckpointJob> rows,
            repo_->ListManualCurrentCheckpointStates(ctx, op.Employee.RestaurantID, cursor, limit + 1));
  ManualCurrentCheckpointPage page;
  if (rows.size() > static_cast<std::size_t>(limit)) {
    rows.resize(static_cast<std::size_t>(limit));
    page.NextCursor = rows.back().SourceOrderID;
  }
  page.Items = std::move(rows);
  return page;
}

Result<ManualTransferReconciliationPage> Service::ListManualTransferReconciliationAsOperator(
    const Context& ctx, int limit, std::string_view cursor, const shared::CommandMeta& meta_in) {
  shared::CommandMeta meta = meta_in;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op,
            requireOperator(ctx, meta, kPermissionManage, "delivery views require edge operator origin"));
  // Unlike the checkpoint listing, an out-of-range limit is not refused: 0 or 500 becomes 50.
  if (limit < 1 || limit > 100) limit = 50;
  return repo_->ListManualTransferReconciliation(ctx, op.Employee.RestaurantID, limit, cursor);
}

}  // namespace norva::delivery::app

/*
 * Reads, issues, reprints and cancels the prechecks of orders. A write checks its input, then does
 * its reads, checks and changes in one transaction, together with the outbox event and any prints.
 * Order and precheck move in step: issuing locks the order, cancelling opens it again, and a later
 * issue takes the next version number. Operator and system issues differ in their checks and meet
 * in issueForOrder, which must run inside their transaction. The bill's JSON is frozen at issue,
 * and a reprint uses that stored text instead of pricing the order anew.
 */
#include "backend/sales/checkout/precheck/service.h"

#include <map>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/checkout/precheck/snapshot_payload.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"

namespace norva::checkout::precheck {

namespace service {

using namespace domainerror;

// The id may be left out: a list by order has no single precheck to name, and an issue fills it in
// after its transaction has produced one.
shared::Audit PrecheckAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta,
                            std::string_view id = {}) {
  return shared::Audit{.Operation = "edge.precheck",
                       .Action = std::string(action),
                       .DataObject = "precheck",
                       .DataObjectID = std::string(id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// Both conditions count, so a delivery order with another purpose is not one. The answer decides
// which orders the system may bill and which changes must reach the manual order projection.
bool DeliverySale(const order::Order& order) {
  return order.Purpose == order::kPurposeSale &&
         (order.FulfillmentMode == order::kFulfillmentDelivery || order.FulfillmentMode == order::kFulfillmentPickup);
}

// The frozen bill: the precheck's amounts, the whole pricing result and the guests' line groups.
json::OrderedJson BuildSnapshot(const Precheck& p, const order::Order& order, const pricing::CalculationResult& priced,
                                const std::vector<order::OrderGuest>& guests,
                                const std::vector<order::OrderLine>& lines) {
  json::OrderedJson breakdown = json::Encode(priced);
  // The result's line list, written a second time after the whole result (null when it has none).
  auto listed = breakdown.find("lines");
  // The copy has to be made here: the breakdown is moved into the document further down, and the
  // iterator must not be used after that.
  json::OrderedJson result_lines = listed == breakdown.end() ? json::OrderedJson() : *listed;
  json::OrderedJson doc = json::OrderedJson::object();
  doc["document_type"] = "precheck";
  doc["precheck_id"] = p.ID;
  doc["order_id"] = order.ID;
  doc["table_id"] = order.TableID;
  doc["table_name"] = order.TableName;
  doc["version"] = p.Version;
  doc["subtotal"] = p.Subtotal;
  doc["discount_total"] = p.DiscountTotal;
  doc["tax_total"] = p.TaxTotal;
  doc["total"] = p.Total;
  // The precheck passed in has just been created, so the frozen text records nothing paid and the
  // whole total as due. Payments made later show in the precheck's own fields.
  doc["paid_total"] = p.PaidTotal;
  doc["remaining_total"] = p.RemainingTotal;
  doc["currency_code"] = p.CurrencyCode;
  doc["surcharge_total"] = p.SurchargeTotal;
  doc["breakdown"] = std::move(breakdown);
  doc["issued_at"] = sqlite::DBTime(p.IssuedAt);
  doc["lines"] = std::move(result_lines);

  // Priced lines are matched to guests through the stored order lines, keyed by line id.
  std::map<std::string, std::string> guest_of_line;
  for (const order::OrderLine& line : lines) guest_of_line[line.ID] = line.OrderGuestID;
  json::OrderedJson groups = json::OrderedJson::array();
  for (const order::OrderGuest& guest : guests) {
    json::OrderedJson line_ids = json::OrderedJson::array();
    // Walking the priced lines keeps the ids in the order of the bill and leaves out order lines
    // the pricing did not return. A priced line whose id is not among the order lines joins no
    // group.
    for (const pricing::LineBreakdown& priced_line : priced.Lines) {
      auto it = guest_of_line.find(priced_line.OrderLineID);
      if (it != guest_of_line.end() && it->second == guest.ID) line_ids.push_back(priced_line.OrderLineID);
    }
    // A guest with nothing on the bill gets no group, but still counts in guests.size() below.
    if (line_ids.empty()) continue;
    std::string label = guest.DisplayLabel;
    // A blank label is replaced when there are several guests or the order settles a guest's
    // share. With two guests, the one with sequence number 2 becomes "Guest 2"; a lone guest on
    // any other order keeps the label as stored.
    if (TrimSpace(label).empty() && (guests.size() > 1 || order.Purpose == order::kPurposeGuestSettlement)) {
      label = "Guest " + std::to_string(guest.SequenceNo);
    }
    json::OrderedJson group = json::OrderedJson::object();
    group["order_guest_id"] = guest.ID;
    group["display_label"] = label;
    group["line_ids"] = std::move(line_ids);
    groups.push_back(std::move(group));
  }
  // Without groups the key is absent, not an empty array, so readers of the snapshot must allow
  // for that.
  if (!groups.empty()) doc["guest_groups"] = std::move(groups);
  return doc;
}

}  // namespace service

Status EnsureLinesSellable(const Context& ctx, Repository& repo, const std::vector<order::OrderLine>& lines) {
  for (const order::OrderLine& line : lines) {
    // Lines that are not active cannot block the bill, and their menu items are not even read.
    if (line.Status != order::kLineActive) continue;
    NORVA_TRY(menu::MenuItem item, repo.GetMenuItem(ctx, line.MenuItemID));
    const std::string status = item.RuntimeStatus.empty() ? std::string("available") : item.RuntimeStatus;
    // Either sign is enough to refuse: an inactive item with status "available" fails, and so does
    // an active one with another status. The first such line ends the check.
    if (!item.Active || status != "available") {
      return Fail(Wrap(domainerror::kErrSaleUnavailable, "order line " + line.ID + " is excluded from current menu"));
    }
  }
  return Ok();
}

// The manual order projection is not among the dependencies taken here; it is attached afterwards
// through WithManualOrderProjectionSink.
Service::Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      settings_(std::move(settings)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

// Has to be called before a delivery or pickup sale is issued or cancelled, because
// recordManualProjection refuses those without a sink. Other orders do not need it. Returns the
// service itself so that calls can be chained.
Service& Service::WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink) {
  manual_projection_ = std::move(sink);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// reads

Result<Precheck> Service::GetPrecheck(const Context& ctx, std::string_view precheck_id) {
  const std::string_view id = TrimSpace(precheck_id);
  // This read checks no session; GetPrecheckAsOperator puts the permission check and the audit
  // around it.
  if (id.empty()) return Fail(domainerror::kErrInvalidDomainOperation, "precheck id is required");
  return repo_->GetPrecheck(ctx, id);
}

Result<std::vector<Precheck>> Service::ListPrechecksByOrder(const Context& ctx, std::string_view order_id) {
  const std::string_view id = TrimSpace(order_id);
  // A blank id is an error, not an empty list, so a caller can tell a bad request from an order
  // without prechecks.
  if (id.empty()) return Fail(domainerror::kErrInvalidDomainOperation, "order_id is required");
  return repo_->ListPrechecksByOrder(ctx, id);
}

// The permission is settled before the id is looked at, so an operator without it gets the denial
// even for a blank id. Both the denial and the result of the read, failed or not, go to the audit.
Result<Precheck> Service::GetPrecheckAsOperator(const Context& ctx, std::string_view precheck_id,
                                                const shared::CommandMeta& meta) {
  shared::Audit audit = service::PrecheckAudit("precheck.read", "read", meta, precheck_id);
  shared::AuditTrace(ctx, audit, "precheck read requested");
  auto op = shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.precheck.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "precheck read denied", op);
    return Fail(op.error());
  }
  Result<Precheck> read = GetPrecheck(ctx, precheck_id);
  // Status and version exist after a successful read; a failed one is audited with no attributes.
  std::vector<logging::Attr> attrs;
  if (read) attrs = {{"precheck_status", read->Status}, {"precheck_version", read->Version}};
  shared::AuditOutcome(ctx, audit, "precheck read completed", read, std::move(attrs));
  return read;
}

Result<std::vector<Precheck>> Service::ListPrechecksByOrderAsOperator(const Context& ctx, std::string_view order_id,
                                                                      const shared::CommandMeta& meta) {
  const shared::Audit audit = service::PrecheckAudit("precheck.list_by_order", "read", meta);
  shared::AuditTrace(ctx, audit, "precheck history read requested", {{"order_id", logging::MaskID(order_id)}});
  auto op = shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta, "pos.precheck.view");
  if (!op) {
    shared::AuditOutcome(ctx, audit, "precheck history read denied", op, {{"order_id", logging::MaskID(order_id)}});
    return Fail(op.error());
  }
  auto list = ListPrechecksByOrder(ctx, order_id);
  // A failed read also reports a count of 0, so the count means something only together with the
  // outcome.
  shared::AuditOutcome(ctx, audit, "precheck history read completed", list,
                       {{"order_id", logging::MaskID(order_id)},
                        {"precheck_count", static_cast<std::int64_t>(list ? list->size() : 0)}});
  return list;
}

// ---------------------------------------------------------------------------------------------
// issuing

Result<Precheck> Service::IssuePrecheck(const Context& ctx, IssuePrecheckCommand cmd) {
  using namespace domainerror;
  // Works on a copy of the command's metadata; from here on the normalised copy has to be used,
  // not cmd's own fields.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // Malformed commands are turned away before the attempt is audited, so a recorded attempt has
  // passed these input checks.
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string order_id(TrimSpace(cmd.OrderID));
  if (order_id.empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");

  // One reading of the clock, taken before the transaction, serves as the issue time, the order's
  // update time and the print time, so they agree.
  const Time now = clock_->Now();
  shared::Audit audit = service::PrecheckAudit("precheck.issue", "write", meta);
  shared::AuditAttempt(ctx, audit, "precheck issue requested", {{"order_id", logging::MaskID(order_id)}});
  // Set by issueForOrder inside the transaction and read by the audit after it.
  bool print_enqueued = false;
  Result<Precheck> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Precheck> {
    // The test for a repeated command shares the transaction with the writes it protects, and
    // comes first so that a repeat does no further work.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.precheck.issue"));
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, order_id));
    // The message speaks of a closed order but covers every status other than open, a locked order
    // with a precheck in force included, and orders reopened for compensation.
    if (order.Status != order::kOrderOpen || order.Purpose == order::kPurposeCompensationReopen) {
      return Fail(kErrDomainInvariantViolation, "cannot issue precheck for closed order");
    }
    if (order.DeviceID != meta.DeviceID) {
      return Fail(kErrDomainInvariantViolation, "precheck device does not match order device");
    }
    return issueForOrder(tx_ctx, order, meta, cmd.SkipPrecheckPrint, now, &print_enqueued);
  });
  if (result) {
    // The precheck's id is made inside the transaction, so the audit record can name it only now,
    // and only on success.
    audit.DataObjectID = result->ID;
    shared::AuditLifecycleOutcome(ctx, audit, "precheck issue completed", result,
                                  {{"order_id", logging::MaskID(order_id)},
                                   {"precheck_version", result->Version},
                                   {"print_enqueued", print_enqueued}});
  } else {
    shared::AuditLifecycleOutcome(ctx, audit, "precheck issue completed", result,
                                  {{"order_id", logging::MaskID(order_id)}});
  }
  return result;
}

// Issues a bill with no operator involved: there is no session, device or repeated-command check
// here, and the scope is limited to delivery and pickup sales instead. Calling it twice does not
// give two bills, since the first call locks the order and the second then finds it not open.
Result<Precheck> Service::IssueSystemPrecheck(const Context& ctx, const shared::CommandMeta& meta,
                                              std::string_view order_id) {
  using namespace domainerror;
  const std::string id(TrimSpace(order_id));
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");
  const Time now = clock_->Now();
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Precheck> {
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, id));
    if (order.Status != order::kOrderOpen || order.Purpose == order::kPurposeCompensationReopen) {
      return Fail(kErrDomainInvariantViolation, "cannot issue precheck for closed order");
    }
    if (!service::DeliverySale(order)) {
      return Fail(kErrDomainInvariantViolation, "system precheck requires a delivery or pickup sale order");
    }
    bool print_enqueued = false;
    // Passing true leaves out the precheck's own print; the kitchen print can still be queued. The
    // flag is there because issueForOrder writes through the pointer, and its value is not used
    // here.
    return issueForOrder(tx_ctx, order, meta, true, now, &print_enqueued);
  });
}

// The caller must be in a transaction and have found the order open in it. Lines, history, pricing
// and totals are all checked before the first write; after that come the precheck, its breakdown,
// the order's lock, the event, the projection and the prints. An error from any of these steps
// becomes the result of the whole issue.
Result<Precheck> Service::issueForOrder(const Context& ctx, const order::Order& order, const shared::CommandMeta& meta,
                                        bool skip_print, Time now, bool* print_enqueued) {
  using namespace domainerror;
  NORVA_TRY(std::vector<order::OrderLine> lines, repo_->ListOrderLines(ctx, order.ID));
  NORVA_TRY_VOID(EnsureLinesSellable(ctx, *repo_, lines));
  // The order's prechecks, read once: its issued one, when it has one, is among them (an order has at
  // most one, by a unique index), and the next version follows the highest of them.
  NORVA_TRY(std::vector<Precheck> history, repo_->ListPrechecksByOrder(ctx, order.ID));
  for (const Precheck& p : history) {
    if (p.Status == kPrecheckIssued) return Fail(kErrDomainInvariantViolation, "order already has active precheck");
  }
  // The list need not be sorted, because the highest version wins. Versions 1 and 2, both
  // cancelled, give version 3 superseding the id of version 2; an empty history gives version 1
  // superseding nothing.
  std::int64_t version = 1;
  std::optional<std::string> supersedes;
  for (const Precheck& p : history) {
    if (p.Version + 1 > version) {
      version = p.Version + 1;
      supersedes = p.ID;
    }
  }
  // The calculator is an optional setting, but no bill can be made without it, so its absence is
  // an error here, unlike that of the print queue below.
  if (!settings_.Pricing) return Fail(kErrDomainInvariantViolation, "pricing calculator is not configured");
  NORVA_TRY(pricing::CalculationResult priced, settings_.Pricing->CalculateOrderPricing(ctx, order.ID));
  // A bill of nothing could never be paid, and would hold the order locked for good.
  if (priced.GrandTotalMinor <= 0) return Fail(kErrDomainInvariantViolation, "precheck total must be positive");
  // The priced figures pass the domain checks once more, so a negative discount or a malformed
  // currency from the calculator stops the issue before anything is stored.
  NORVA_TRY(Precheck precheck, NewIssuedVersion(ids_->NewID(), order.ID, version, supersedes,
                                                PrecheckTotals{.CurrencyCode = priced.CurrencyCode,
                                                               .Subtotal = priced.SubtotalMinor,
                                                               .DiscountTotal = priced.DiscountTotalMinor,
                                                               .SurchargeTotal = priced.SurchargeTotalMinor,
                                                               .TaxTotal = priced.TaxTotalMinor,
                                                               .Total = priced.GrandTotalMinor},
                                                now));
  NORVA_TRY(std::vector<order::OrderGuest> guests, repo_->ListOrderGuests(ctx, order.ID));
  // The snapshot contains the precheck's id, version and totals, so it is built after them, and it
  // must be set before CreatePrecheck for the stored record to carry it.
  precheck.Snapshot = RawJSON{json::Dump(service::BuildSnapshot(precheck, order, priced, guests, lines), false)};
  NORVA_TRY_VOID(repo_->CreatePrecheck(ctx, precheck));
  NORVA_TRY_VOID(repo_->CreatePrecheckBreakdown(ctx, precheck.ID, priced));

  // The lock is made on a copy, and the steps below go on reading the order as it was passed in.
  // Both issue paths require an open order, so a locked one gets no second bill until a
  // cancellation opens it.
  order::Order locked = order;
  locked.Status = order::kOrderLocked;
  locked.UpdatedAt = now;
  NORVA_TRY_VOID(repo_->UpdateOrderLocked(ctx, locked));
  // The event is written on the same transaction context as the precheck and the lock, so that it
  // stands or falls with them.
  NORVA_TRY_VOID(shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                                     shared::OutboxWrite{.Meta = meta,
                                                         .RestaurantID = order.RestaurantID,
                                                         .ShiftID = order.ShiftID,
                                                         .AggregateType = "Precheck",
                                                         .AggregateID = precheck.ID,
                                                         .EventType = "PrecheckIssued",
                                                         .Payload = EncodePayloadWithSnapshot(precheck, precheck.Snapshot.Text)}));
  // This can still refuse after the rows are written: a delivery or pickup sale with no projection
  // attached fails the whole issue.
  NORVA_TRY_VOID(recordManualProjection(ctx, order, meta, now));
  // Without a print queue the bill is issued all the same, and print_enqueued stays false.
  if (settings_.Prints) {
    NORVA_TRY(reference::POSBehaviorSettings behavior, repo_->GetPOSBehaviorSettings(ctx, order.RestaurantID));
    // When the restaurant prints for the kitchen at the start of payment, the issue of the bill is
    // that moment. This does not depend on skip_print, which concerns the bill's own print.
    if (behavior.KitchenPrintTiming == reference::kKitchenPrintOnPaymentStart) {
      NORVA_TRY_VOID(settings_.Prints->EnqueueKitchenServiceForOrder(ctx, order.RestaurantID, order.ID, now));
    }
    if (!skip_print) {
      NORVA_TRY(std::string section, printSection(ctx, order));
      NORVA_TRY_VOID(settings_.Prints->EnqueuePrecheck(ctx, PrecheckPrintInput{.Meta = meta,
                                                                               .RestaurantID = order.RestaurantID,
                                                                               .PrecheckID = precheck.ID,
                                                                               .SectionID = section,
                                                                               .Now = now}));
      *print_enqueued = true;
    }
  }
  return precheck;
}

// An order without a table gives an empty section and no error. A table that is named but cannot
// be read is an error, and it stops the print and the operation around it.
Result<std::string> Service::printSection(const Context& ctx, const order::Order& order) {
  if (order.TableID.empty()) return std::string();
  NORVA_TRY(topology::Table table, repo_->GetTable(ctx, order.TableID));
  return table.SectionID;
}

Status Service::recordManualProjection(const Context& ctx, const order::Order& order, const shared::CommandMeta& meta,
                                       Time now) {
  // Tested before the sink, so that orders of other kinds pass even when no projection is
  // attached.
  if (!service::DeliverySale(order)) return Ok();
  if (!manual_projection_) {
    return Fail(domainerror::kErrDomainInvariantViolation, "manual delivery projection is unavailable");
  }
  return manual_projection_->RecordManualPrecheckChange(ctx, order.ID, meta, now);
}

// ---------------------------------------------------------------------------------------------
// reprint and cancellation

Result<ReprintDocument> Service::ReprintPrecheck(const Context& ctx, shared::CommandMeta meta,
                                                 std::string_view precheck_id) {
  using namespace domainerror;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string id(TrimSpace(precheck_id));
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "precheck_id is required");
  // A missing command id is made up before the audit, the repeat check, the print and the event,
  // so all of them carry the same one.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();
  const shared::Audit audit = service::PrecheckAudit("precheck.reprint", "write", meta, id);
  shared::AuditAttempt(ctx, audit, "precheck reprint requested");
  Result<ReprintDocument> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<ReprintDocument> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY_VOID(shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.precheck.reprint"));
    // The status is not examined, so a closed or cancelled precheck can be reprinted too.
    NORVA_TRY(Precheck precheck, repo_->GetPrecheck(tx_ctx, id));
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, precheck.OrderID));
    if (order.DeviceID != meta.DeviceID) {
      return Fail(kErrDomainInvariantViolation, "precheck device does not match command device");
    }
    // The stored text is the sole source of the copy; when it is empty or does not parse as JSON
    // there is nothing to fall back on.
    if (precheck.Snapshot.Text.empty() || !json::ParseWhole(precheck.Snapshot.Text)) {
      return Fail(kErrDomainInvariantViolation, "precheck snapshot is not available");
    }
    // The same document becomes the event's payload and the caller's answer, so both show the same
    // time and actor.
    ReprintDocument doc{.DocumentType = "precheck",
                        .SourceID = precheck.ID,
                        .CopyMarker = "COPY",
                        .ActorEmployeeID = meta.ActorEmployeeID,
                        .ReprintedAt = now,
                        .Snapshot = precheck.Snapshot};
    NORVA_TRY(std::string section, printSection(tx_ctx, order));
    // Issuing goes on without a print queue, but a reprint fails without one.
    if (!settings_.Prints) return Fail(kErrDomainInvariantViolation, "print queue is not configured");
    NORVA_TRY_VOID(settings_.Prints->EnqueuePrecheckReprint(tx_ctx, PrecheckReprintPrintInput{
                                                                        .RestaurantID = order.RestaurantID,
                                                                        .PrecheckID = precheck.ID,
                                                                        .SectionID = section,
                                                                        .CommandID = meta.CommandID,
                                                                        .Now = now}));
    // A reprint leaves the precheck and the order as they are; the queued print and this event are
    // its whole effect.
    NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = meta,
                                                           .RestaurantID = order.RestaurantID,
                                                           .ShiftID = order.ShiftID,
                                                           .AggregateType = "Precheck",
                                                           .AggregateID = precheck.ID,
                                                           .EventType = "PrecheckReprinted",
                                                           .Payload = shared::EncodePayload(doc)}));
    return doc;
  });
  shared::AuditLifecycleOutcome(ctx, audit, "precheck reprint completed", result, {{"document_type", "precheck"}});
  return result;
}

// Needs two approvals: the operator's session must allow requesting a cancellation, and the PIN
// must belong to a manager allowed to grant it. On success the precheck is cancelled, the order is
// open again, and the override is recorded with both people.
Result<Precheck> Service::CancelPrecheck(const Context& ctx, const CancelPrecheckCommand& cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string precheck_id(TrimSpace(cmd.PrecheckID));
  if (precheck_id.empty() || TrimSpace(cmd.ManagerPIN).empty() || TrimSpace(cmd.CancellationReason).empty()) {
    return Fail(kErrInvalidDomainOperation, "precheck_id, manager_pin and cancellation_reason are required");
  }
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();
  shared::Audit audit = service::PrecheckAudit("precheck.cancel", "write", meta, precheck_id);
  shared::AuditAttempt(ctx, audit, "precheck cancel requested", {{"reason_provided", true}});
  if (!settings_.ManagerPins) {
    return Fail(kErrDomainInvariantViolation, "manager approval is not configured");
  }

  // The key derivations of the PIN run before the write transaction, on the restaurant the precheck's
  // order belongs to as read now; the transaction repeats the search on its own reads.
  std::string restaurant_id;
  // Errors are deliberately not returned from these early reads: the restaurant id just stays
  // empty. The transaction makes the same reads again and returns their errors.
  if (auto pre = repo_->GetPrecheck(ctx, precheck_id)) {
    if (auto pre_order = repo_->GetOrder(ctx, pre->OrderID)) restaurant_id = pre_order->RestaurantID;
  }
  // Declared outside the transaction so that the final audit can name the manager; it stays empty
  // when the command is refused before the PIN is resolved.
  std::string manager_id;
  Result<auth::app::ManagerPinCheck> check =
      settings_.ManagerPins->Prepare(ctx, *repo_, meta.NodeDeviceID, meta.ClientDeviceID, restaurant_id,
                                     cmd.ManagerPIN, "pos.precheck.cancel", "manager override permission is required",
                                     now);
  // Called on the spot, so that a failed PIN check and a refusal inside the transaction both end
  // in result and reach the single audit call below.
  Result<Precheck> result = [&]() -> Result<Precheck> {
    if (!check) return Fail(check.error());
    return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Precheck> {
      NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
      NORVA_TRY_VOID(
          shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta, "pos.precheck.cancel.request"));
      NORVA_TRY(Precheck precheck, repo_->GetPrecheck(tx_ctx, precheck_id));
      NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, precheck.OrderID));
      // Preparing the PIN is not yet an approval: the manager is settled here, for the restaurant
      // of the order as read in this transaction, which may differ from the one read earlier.
      NORVA_TRY(staff::Employee manager, check->Resolve(tx_ctx, *repo_, order.RestaurantID, now));
      manager_id = manager.ID;
      // Changes the local copy, so the checks that follow can still refuse before anything is
      // stored. This is also where a bill with a payment on it is turned away: 100 paid out of 500
      // is enough.
      NORVA_TRY_VOID(precheck.Cancel(now, manager.ID, cmd.CancellationReason));
      if (order.Status != order::kOrderLocked) {
        return Fail(kErrDomainInvariantViolation, "precheck cancellation expects locked order");
      }
      if (order.DeviceID != meta.DeviceID) {
        return Fail(kErrDomainInvariantViolation, "precheck device does not match order device");
      }
      // The order is about to be opened, which must not happen while a different precheck is the
      // one in force for it.
      NORVA_TRY(Precheck active, repo_->GetActivePrecheckByOrder(tx_ctx, order.ID));
      if (active.ID != precheck.ID) return Fail(kErrDomainInvariantViolation, "precheck is not active for order");
      NORVA_TRY_VOID(repo_->UpdatePrecheckLifecycle(tx_ctx, precheck));
      // Opening the order is what allows a new bill. After version 1 is cancelled, the next issue
      // makes version 2, which supersedes it.
      order::Order reopened = order;
      reopened.Status = order::kOrderOpen;
      reopened.UpdatedAt = now;
      NORVA_TRY_VOID(repo_->UpdateOrderOpen(tx_ctx, reopened));

      std::string actor(TrimSpace(meta.ActorEmployeeID));
      // A command that names no employee is put down to the approving manager, so the override
      // record and the event have an actor in either case.
      if (actor.empty()) actor = manager.ID;
      // Blank text is stored as absent, not as an empty string.
      auto optional_text = [](std::string_view text) -> std::optional<std::string> {
        std::string_view t = TrimSpace(text);
        if (t.empty()) return std::nullopt;
        return std::string(t);
      };
      // Both device fields take the order's device, which was found equal to the command's
      // DeviceID above.
      NORVA_TRY_VOID(repo_->CreateManagerOverrideAudit(
          tx_ctx, staff::ManagerOverrideAudit{.ID = ids_->NewID(),
                                              .CommandID = meta.CommandID,
                                              .RestaurantID = order.RestaurantID,
                                              .DeviceID = order.DeviceID,
                                              .NodeDeviceID = order.DeviceID,
                                              .ClientDeviceID = optional_text(meta.ClientDeviceID),
                                              .ShiftID = order.ShiftID,
                                              .OrderID = order.ID,
                                              .PrecheckID = precheck.ID,
                                              .ManagerEmployeeID = manager.ID,
                                              .ActorEmployeeID = optional_text(actor),
                                              .SessionID = optional_text(meta.SessionID),
                                              .Action = staff::kOverrideCancelPrecheck,
                                              .Reason = std::string(TrimSpace(cmd.CancellationReason)),
                                              .OccurredAt = now,
                                              .CreatedAt = now}));
      // The resolved actor goes into a copy, so the event and the projection name the same person
      // while meta keeps what the command said.
      shared::CommandMeta event_meta = meta;
      event_meta.ActorEmployeeID = actor;
      // The payload is encoded after Cancel, so it carries the cancelled status, the closing time,
      // the manager and the reason.
      NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                         shared::OutboxWrite{.Meta = event_meta,
                                                             .RestaurantID = order.RestaurantID,
                                                             .ShiftID = order.ShiftID,
                                                             .AggregateType = "Precheck",
                                                             .AggregateID = precheck.ID,
                                                             .EventType = "PrecheckCancelled",
                                                             .Payload = shared::EncodePayload(precheck)}));
      NORVA_TRY_VOID(recordManualProjection(tx_ctx, order, event_meta, now));
      return precheck;
    });
  }();
  shared::AuditLifecycleOutcome(ctx, audit, "precheck cancel completed", result,
                                {{"manager_employee_id", logging::MaskID(manager_id)}});
  return result;
}

}  // namespace norva::checkout::precheck

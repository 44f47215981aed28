// The order service's changes of a line already on an open order: its quantity, its modifiers, its
// course and comment, and its void (with the write-off of its goods on a reopened order).

#include <optional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/sales/order/app/line_checks.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "common/platform/base/strings.h"

namespace norva::order::app {

namespace line_changes {

using namespace domainerror;

// The payload of "OrderLineVoided" of a void command.
struct VoidedLine {
  // Holds the line as it is after the void, so the status in the event is already the voided one.
  OrderLine Line;
  std::string Reason;
};
// An empty reason is left out of the JSON. That happens on ordinary orders, where a void needs no
// reason.
NORVA_JSON_RECORD(VoidedLine, (Line, "line"), (Reason, "reason", kOmitEmpty));

// The metadata of a line change, normalised and validated, with a command id; the ids must be given.
Result<shared::CommandMeta> LineChangeMeta(const Context& ctx, shared::OperatorRepository& repo,
                                           const shared::CommandMeta& cmd, idgen::Generator& ids,
                                           std::string_view order_id, std::string_view line_id, bool ids_ok,
                                           std::string_view refusal) {
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // The metadata is checked before the ids, so when both are bad the caller sees the metadata's
  // error. ids_ok carries a command's own extra condition, and refusal is the text that covers all
  // three.
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, &repo, meta));
  if (TrimSpace(order_id).empty() || TrimSpace(line_id).empty() || !ids_ok) {
    return Fail(kErrInvalidDomainOperation, refusal);
  }
  // Comes after the checks, so a refused command does not use up an id. A caller that leaves the
  // id blank gets a new one for each send, and a resend is then not recognised as a repeat.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids.NewID();
  return meta;
}

// Blank text becomes no value, so sending spaces clears the field it is stored in; other text is
// kept without the space around it.
std::optional<std::string> TrimmedOrNone(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Lets the audit say whether a text was sent without recording the text itself.
bool Given(std::string_view text) { return !TrimSpace(text).empty(); }

}  // namespace line_changes

// Loads the order and lets it through only if it belongs to the given device, is open, is neither
// a guest settlement nor a compensation reopen, and has no active precheck. It is meant to be
// called in the transaction that changes the line, so that these facts still hold when the write
// is made.
Result<Order> Service::ensureEditableOrder(const Context& ctx, std::string_view order_id, std::string_view device_id) {
  using namespace domainerror;
  NORVA_TRY(Order order, repo_->GetOrder(ctx, order_id));
  if (order.DeviceID != device_id) {
    return Fail(kErrDomainInvariantViolation, "order device does not match command device");
  }
  if (order.Status != kOrderOpen) return Fail(kErrDomainInvariantViolation, "cannot change non-open order");
  if (order.Purpose == kPurposeGuestSettlement || order.Purpose == kPurposeCompensationReopen) {
    return Fail(kErrDomainInvariantViolation, "cannot change guest settlement order lines");
  }
  NORVA_TRY_VOID(ensureNoActivePrecheck(ctx, order.ID));
  return order;
}

// The frame for every change in this file: it runs the checks in a fixed order and calls the
// change only when all have passed. It opens no transaction itself, so callers run it inside
// WithinTx with that context. The change receives the order as read-only and the line as a copy it
// may edit; nothing is stored unless the change writes it. not_active is the caller's own wording
// for a line that is no longer active.
Result<OrderLine> Service::changeActiveLine(const Context& ctx, const shared::CommandMeta& meta,
                                            std::string_view order_id, std::string_view line_id,
                                            std::string_view permission, std::string_view not_active,
                                            const LineChange& change) {
  using namespace domainerror;
  NORVA_TRY_VOID(ensureOperatorEditableComposition(ctx, order_id));
  // Checked in the transaction that also makes the change, and before the line is loaded, so a
  // command already processed is refused and not applied again.
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  NORVA_TRY_VOID(shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, permission));
  NORVA_TRY(Order order, ensureEditableOrder(ctx, order_id, meta.DeviceID));
  NORVA_TRY(OrderLine line, repo_->GetOrderLine(ctx, line_id));
  // The line is looked up by its id alone, so without this test a command could change a line of
  // another order after passing the checks on this one.
  if (line.OrderID != order.ID) return Fail(kErrDomainInvariantViolation, "order line does not belong to order");
  if (line.Status != kLineActive) return Fail(kErrDomainInvariantViolation, not_active);
  // The callback runs here and now, before the caller's function goes on, which is why the
  // callers' lambdas can capture their locals by reference.
  return change(ctx, order, line);
}

// Zero and negative quantities are refused up front, so taking a line off the order has to go
// through VoidOrderLine. A line whose item allows one unit per line accepts 1 and nothing more.
Result<OrderLine> Service::ChangeOrderLineQuantity(const Context& ctx, ChangeOrderLineQuantityCommand cmd) {
  using namespace domainerror;
  NORVA_TRY(shared::CommandMeta meta,
            line_changes::LineChangeMeta(ctx, *repo_, cmd, *ids_, cmd.OrderID, cmd.LineID, cmd.Quantity > 0,
                                         "order_id, line_id and positive quantity are required"));
  const Time now = clock_->Now();
  const shared::Audit audit = lineAudit("order_line.change_quantity", meta, cmd.LineID);
  // Kept in a variable because the attempt and the outcome are audited with the same attributes.
  const std::vector<logging::Attr> attrs{{"order_id", logging::MaskID(cmd.OrderID)}, {"quantity", cmd.Quantity}};
  shared::AuditAttempt(ctx, audit, "order line quantity change requested", attrs);
  Result<OrderLine> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderLine> {
    return changeActiveLine(
        tx_ctx, meta, cmd.OrderID, cmd.LineID, "pos.order.change_quantity", "cannot change non-active order line",
        [&](const Context& c, const Order& order, OrderLine& line) -> Result<OrderLine> {
          NORVA_TRY(catalog::CatalogItem item, repo_->GetCatalogItem(c, line.CatalogItemID));
          if (item.SingleUnitPerLine && cmd.Quantity > 1) {
            return Fail(kErrInvalidDomainOperation, "quantity cannot exceed 1 for single-unit-per-line item");
          }
          // Only an increase has to pass the availability check: going from 2 to 3 asks, going
          // from 2 to 1 does not, so an item no longer on sale can still be reduced. It compares
          // with the stored quantity and so has to stay above the assignment to line.Quantity.
          if (cmd.Quantity > line.Quantity) {
            NORVA_TRY_VOID(ensureSaleAvailable(c, *repo_, order.RestaurantID, line.CatalogItemID));
          }
          // The total is rebuilt from the line's unit price, the new quantity and the modifiers it
          // already has. Both calculations can fail, and they do so before anything is written.
          NORVA_TRY(std::int64_t modifiers, ModifierTotal(line.Modifiers));
          NORVA_TRY(line.TotalPrice, LineTotal(line.UnitPrice, cmd.Quantity, modifiers));
          line.Quantity = cmd.Quantity;
          line.UpdatedAt = now;
          NORVA_TRY_VOID(repo_->UpdateOrderLine(c, line));
          // Comes after the line has its new total, quantity and time, since the line itself is
          // what gets sent.
          NORVA_TRY_VOID(writeLineOutboxAndManualSnapshot(c, order, now, "OrderLineQuantityChanged", meta, line));
          return line;
        });
  });
  shared::AuditOutcome(ctx, audit, "order line quantity change completed", result, attrs);
  return result;
}

// Replaces the whole selection rather than adding to it, so the command has to name every modifier
// that should remain; an empty list removes them all. The tax snapshot and the total are worked
// out again along with it.
Result<OrderLine> Service::UpdateOrderLineModifiers(const Context& ctx, UpdateOrderLineModifiersCommand cmd) {
  NORVA_TRY(shared::CommandMeta meta, line_changes::LineChangeMeta(ctx, *repo_, cmd, *ids_, cmd.OrderID, cmd.LineID,
                                                                   true, "order_id and line_id are required"));
  const Time now = clock_->Now();
  const shared::Audit audit = lineAudit("order_line.update_modifiers", meta, cmd.LineID);
  const std::vector<logging::Attr> attrs{
      {"order_id", logging::MaskID(cmd.OrderID)},
      {"selected_modifier_count", static_cast<std::int64_t>(cmd.SelectedModifiers.size())}};
  shared::AuditAttempt(ctx, audit, "order line modifiers update requested", attrs);
  Result<OrderLine> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderLine> {
    return changeActiveLine(
        tx_ctx, meta, cmd.OrderID, cmd.LineID, "pos.order.change_quantity",
        "cannot update modifiers for non-active order line",
        [&](const Context& c, const Order& order, OrderLine& line) -> Result<OrderLine> {
          // The menu item comes from the context stored with the order and not from the
          // repository, so the selection is judged against the menu the order was given.
          NORVA_TRY(menu::MenuItem item, MenuItemFromOrderContext(order, line.MenuItemID));
          NORVA_TRY(SelectedModifiers selected, BuildSelectedModifiersFromContext(item, cmd.SelectedModifiers));
          NORVA_TRY(line.TaxSnapshotJSON, LineTaxSnapshot(order, item.TaxProfileID));
          // An empty selection is stored as JSON null, not as an empty list. The snapshot is
          // encoded before the loop below hands out ids, so those new ids are not part of it.
          line.ModifierSnapshotJSON =
              selected.Modifiers.empty() ? RawJSON{"null"} : shared::EncodePayload(selected.Modifiers);
          for (LineModifier& modifier : selected.Modifiers) {
            modifier.ID = ids_->NewID();
            modifier.OrderLineID = line.ID;
          }
          // The total must be taken from the new selection; line.Modifiers still holds the old one
          // until the next statement. UnitPrice and Quantity stay as they were.
          NORVA_TRY(line.TotalPrice, LineTotal(line.UnitPrice, line.Quantity, selected.Total));
          line.Modifiers = std::move(selected.Modifiers);
          line.UpdatedAt = now;
          // The line row and its modifier rows are written by separate calls. Both are needed, and
          // an error in either one leaves the lambda before the event is written.
          NORVA_TRY_VOID(repo_->UpdateOrderLine(c, line));
          NORVA_TRY_VOID(repo_->ReplaceOrderLineModifiers(c, line.ID, line.Modifiers));
          NORVA_TRY_VOID(writeOrderEvent(c, order, meta, "OrderLineModifiersUpdated", shared::EncodePayload(line)));
          NORVA_TRY_VOID(writeManualSnapshot(c, order, now, meta));
          return line;
        });
  });
  shared::AuditOutcome(ctx, audit, "order line modifiers update completed", result, attrs);
  return result;
}

// Only gathers and checks the data of a write-off; VoidOrderLine is the one that writes it as an
// event. It fails rather than return a record with gaps, and because it is called before the line
// is touched, a failure stops the void as well.
Result<ReopenedOrderLineWriteOff> Service::reopenedOrderLineWriteOff(const Context& ctx, const Order& order,
                                                                    const OrderLine& line, std::string_view reason,
                                                                    Time now) {
  using namespace domainerror;
  // Both ids are required because both are dereferenced for the record at the end.
  if (!order.ReversedFromOrderID || !order.ReversalOperationID) {
    return Fail(kErrDomainInvariantViolation, "reopened order reversal origin is required");
  }
  NORVA_TRY(staff::Shift shift, repo_->GetShift(ctx, order.ShiftID));
  // Handled by hand instead of with NORVA_TRY, so that any failure of this lookup is reported as a
  // missing default warehouse.
  auto warehouse = repo_->GetDefaultWarehouseReference(ctx, order.RestaurantID);
  if (!warehouse) {
    return Fail(kErrDomainInvariantViolation, "default warehouse is required for reopened order write-off");
  }
  NORVA_TRY(catalog::CatalogItem item, repo_->GetCatalogItem(ctx, line.CatalogItemID));
  if (TrimSpace(item.BaseUnit).empty() || line.Quantity <= 0) {
    return Fail(kErrDomainInvariantViolation, "reopened order line inventory quantity and unit are required");
  }
  // The quantity is sent as text, so 3 becomes "3". The business date is that of the order's shift
  // while WrittenOffAt is the moment of the void, so the two need not fall on the same day.
  return ReopenedOrderLineWriteOff{.WriteOffID = ids_->NewID(),
                                   .RestaurantID = order.RestaurantID,
                                   .WarehouseID = warehouse->ID,
                                   .ReopenedOrderID = order.ID,
                                   .OrderLineID = line.ID,
                                   .CatalogItemID = line.CatalogItemID,
                                   .Quantity = std::to_string(line.Quantity),
                                   .UnitCode = item.BaseUnit,
                                   .Reason = std::string(reason),
                                   .ReasonCode = "reopened_order_line_void",
                                   .BusinessDateLocal = shift.BusinessDateLocal,
                                   .ReversalOperationID = *order.ReversalOperationID,
                                   .ReversedFromOrderID = *order.ReversedFromOrderID,
                                   .WrittenOffAt = FormatRFC3339(now)};
}

// Voiding keeps the row and changes its status, so the line stays on record and a second void is
// refused as non-active. On a reopened order it also needs a reason and produces a write-off; on
// others the reason is optional.
Result<OrderLine> Service::VoidOrderLine(const Context& ctx, VoidOrderLineCommand cmd) {
  using namespace domainerror;
  NORVA_TRY(shared::CommandMeta meta, line_changes::LineChangeMeta(ctx, *repo_, cmd, *ids_, cmd.OrderID, cmd.LineID,
                                                                   true, "order_id and line_id are required"));
  const Time now = clock_->Now();
  const shared::Audit audit = lineAudit("order_line.void", meta, cmd.LineID);
  const std::vector<logging::Attr> attrs{{"order_id", logging::MaskID(cmd.OrderID)},
                                         {"reason_provided", line_changes::Given(cmd.Reason)}};
  shared::AuditAttempt(ctx, audit, "order line void requested", attrs);
  // Trimmed once here, so that the check for a missing reason, the event and the write-off all use
  // the same text.
  const std::string reason(TrimSpace(cmd.Reason));
  Result<OrderLine> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderLine> {
    return changeActiveLine(
        tx_ctx, meta, cmd.OrderID, cmd.LineID, "pos.order.void_line", "cannot void non-active order line",
        [&](const Context& c, const Order& order, OrderLine& line) -> Result<OrderLine> {
          std::optional<ReopenedOrderLineWriteOff> write_off;
          // Either id is enough to treat the order as reopened, while the write-off needs both. An
          // order that has just one is therefore refused and not voided without a write-off.
          if (order.ReversedFromOrderID || order.ReversalOperationID) {
            if (reason.empty()) {
              return Fail(kErrInvalidDomainOperation, "reason is required when voiding a reopened order line");
            }
            // Built while the line is still unchanged, so every refusal of the write-off comes
            // before the first write.
            NORVA_TRY(write_off, reopenedOrderLineWriteOff(c, order, line, reason, now));
          }
          line.Status = kLineVoided;
          line.UpdatedAt = now;
          NORVA_TRY_VOID(repo_->UpdateOrderLine(c, line));
          NORVA_TRY_VOID(writeOrderEvent(c, order, meta, "OrderLineVoided",
                                         shared::EncodePayload(line_changes::VoidedLine{.Line = line,
                                                                                        .Reason = reason})));
          // A second event beside the void, recorded against the line's id. Both are in the same
          // transaction, so a void cannot be stored without its write-off.
          if (write_off) {
            NORVA_TRY_VOID(writeOrderEvent(c, order, meta, "ReopenedOrderLineWrittenOff",
                                           shared::EncodePayload(*write_off), "OrderLineWriteOff", line.ID));
          }
          NORVA_TRY_VOID(writeManualSnapshot(c, order, now, meta));
          return line;
        });
  });
  shared::AuditLifecycleOutcome(ctx, audit, "order line void completed", result, attrs);
  return result;
}

// Sets course and comment together: a command that gives only a comment clears the course, so
// callers have to send both values they want to keep. Price, quantity and tax are not touched.
Result<OrderLine> Service::UpdateOrderLineDetails(const Context& ctx, UpdateOrderLineDetailsCommand cmd) {
  NORVA_TRY(shared::CommandMeta meta, line_changes::LineChangeMeta(ctx, *repo_, cmd, *ids_, cmd.OrderID, cmd.LineID,
                                                                   true, "order_id and line_id are required"));
  const Time now = clock_->Now();
  const shared::Audit audit = lineAudit("order_line.update_details", meta, cmd.LineID);
  shared::AuditAttempt(ctx, audit, "order line details update requested",
                       {{"order_id", logging::MaskID(cmd.OrderID)},
                        {"course_provided", line_changes::Given(cmd.Course)},
                        {"comment_provided", line_changes::Given(cmd.Comment)}});
  Result<OrderLine> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderLine> {
    return changeActiveLine(
        tx_ctx, meta, cmd.OrderID, cmd.LineID, "pos.order.change_quantity", "cannot update non-active order line",
        [&](const Context& c, const Order& order, OrderLine& line) -> Result<OrderLine> {
          line.Course = line_changes::TrimmedOrNone(cmd.Course);
          line.Comment = line_changes::TrimmedOrNone(cmd.Comment);
          line.UpdatedAt = now;
          NORVA_TRY_VOID(repo_->UpdateOrderLineDetails(c, line));
          // The kitchen's copy of the line gets the same values in the same transaction, so that
          // ticket and order do not drift apart. It takes its time as text.
          NORVA_TRY_VOID(
              repo_->UpdateKitchenTicketLineDetails(c, line.ID, line.Course, line.Comment, FormatRFC3339(now)));
          // The event is all that is written here after the rows; the other three changes also
          // record a manual snapshot.
          NORVA_TRY_VOID(writeOrderEvent(c, order, meta, "OrderLineDetailsUpdated", shared::EncodePayload(line)));
          return line;
        });
  });
  shared::AuditOutcome(ctx, audit, "order line details update completed", result,
                       {{"order_id", logging::MaskID(cmd.OrderID)}});
  return result;
}

}  // namespace norva::order::app

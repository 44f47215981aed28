// The guest transfer commands of the order service: the preview of moving one guest with their lines
// into a settlement order, its execution for the previewed version and hash in one transaction (with
// a proof that what was written prices exactly as previewed), the replay of an executed command, and
// the flag that tells a reading operator whether the transfer is open to them.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/reference/domain/business_day.h"
#include "backend/sales/order/app/guest_transfer_plan.h"
#include "backend/sales/order/app/guest_transfer_snapshot.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/member_writer.h"
#include "common/pricing/codec.h"
#include "common/pricing/external.h"

namespace norva::order::app {

namespace guest_transfer {

using namespace domainerror;

// Required by both the preview and the transfer, replays of an executed transfer included.
constexpr char kTransferPermission[] = "pos.guests.transfer";

// The order's tax context: the one frozen on it, else the live master data of its lines' profiles.
Status FillTaxContext(const Context& ctx, Repository& repo, const Order& order, const std::vector<OrderLine>& lines,
                      GuestTransferPlanInput& input) {
  // The frozen context wins over master data, so later changes to tax profiles do not alter the
  // taxes of an order that has one. A stored text that cannot be decoded is an error and does not
  // fall back to the live data.
  if (!order.TaxContextJSON.Text.empty()) {
    auto taxes = DecodeTaxContext(order.TaxContextJSON);
    if (!taxes) return Fail(kErrDomainInvariantViolation, "stored order tax context is invalid");
    input.TaxProfiles = std::move(taxes->Profiles);
    input.TaxRules = std::move(taxes->Rules);
    return Ok();
  }
  // Without a frozen context the profiles come from the given lines, so the caller must have
  // loaded the lines before this call. The rules are then read for the same set of IDs as the
  // profiles.
  std::vector<std::optional<std::string>> named;
  named.reserve(lines.size());
  for (const OrderLine& l : lines) named.push_back(l.TaxProfileID);
  const std::vector<std::string> ids = DistinctProfileIDs(named);
  NORVA_TRY(input.TaxProfiles, repo.ListTaxProfilesByIDs(ctx, ids));
  NORVA_TRY(input.TaxRules, repo.ListTaxRulesByProfileIDs(ctx, ids));
  return Ok();
}

// A marketplace order's pricing terms and the commission's current pins.
Status FillExternalPricing(const Order& order, GuestTransferPlanInput& input) {
  // An order without external pricing leaves both the snapshot and the pins unset; pins stored on
  // such an order are not looked at.
  if (order.ExternalPricingJSON.Text.empty()) return Ok();
  auto snapshot = json::DecodeText<pricing::ExternalPricingSnapshot>(order.ExternalPricingJSON.Text);
  if (!snapshot || !pricing::ValidateExternalPricingSnapshot(*snapshot)) {
    return Fail(kErrDomainInvariantViolation, "stored external pricing is invalid");
  }
  input.ExternalPricing = std::move(*snapshot);
  if (!order.ExternalCommissionPinsJSON.Text.empty()) {
    auto pins = json::DecodeText<std::vector<pricing::PinnedAllocation>>(order.ExternalCommissionPinsJSON.Text);
    if (!pins) return Fail(kErrDomainInvariantViolation, "stored external commission allocation is invalid");
    input.CommissionPins = std::move(*pins);
  }
  return Ok();
}

// Everything a plan (or the pricing of one stored side) needs of the order, read in one pass.
Result<GuestTransferPlanInput> LoadPlanInput(const Context& ctx, Repository& repo, const Order& order,
                                             std::string_view guest_id) {
  GuestTransferPlanInput input;
  // Borrowed, not copied: the order must outlive the input. TransferGuestForPayment relies on this
  // too, as its `planned` points at the local `source`, which it leaves unchanged until the
  // written rows have been verified.
  input.SourceOrder = &order;
  input.GuestID = std::string(guest_id);
  NORVA_TRY(reference::Restaurant restaurant, repo.GetRestaurant(ctx, order.RestaurantID));
  input.CurrencyCode = restaurant.Currency;
  NORVA_TRY(input.Lines, repo.ListOrderLines(ctx, order.ID));
  NORVA_TRY(input.Guests, repo.ListOrderGuests(ctx, order.ID));
  NORVA_TRY(input.Discounts, repo.ListOrderDiscounts(ctx, order.ID));
  NORVA_TRY(input.Surcharges, repo.ListOrderSurcharges(ctx, order.ID));
  // Comes after the lines are loaded, because an order without a frozen tax context takes its
  // profiles from them.
  NORVA_TRY_VOID(FillTaxContext(ctx, repo, order, input.Lines, input));
  NORVA_TRY(input.DeliverySettings, repo.GetRestaurantDeliverySettings(ctx, order.RestaurantID));
  NORVA_TRY_VOID(FillExternalPricing(order, input));
  return input;
}

// The preview needs only the plan, so the input is dropped here. TransferGuestForPayment makes the
// two calls itself, because it needs the same input again for VerifyPersistedTransfer.
Result<GuestTransferPlan> BuildPlan(const Context& ctx, Repository& repo, const Order& order,
                                    std::string_view guest_id) {
  NORVA_TRY(GuestTransferPlanInput input, LoadPlanInput(ctx, repo, order, guest_id));
  return PlanGuestTransfer(input);
}

// The stored order priced as one side of a transfer: its active lines with its discounts and
// surcharges as they now stand. The order, its lines, discounts and surcharges are read again; the
// restaurant's currency and the decoded frozen tax context are those the plan was made with, read in
// this same transaction, when the order names the same restaurant and holds the same tax context text
// (a settlement child copies both from its source, and the transfer changes neither). The lines read
// are handed back for the read of the order that follows.
Result<GuestTransferTotals> PersistedTotals(const Context& ctx, Repository& repo, std::string_view order_id,
                                            const GuestTransferPlanInput& planned, std::vector<OrderLine>& lines) {
  NORVA_TRY(Order order, repo.GetOrder(ctx, order_id));
  // Guests and DeliverySettings are left at their defaults on this path, so CalculateTransferSide
  // must not come to depend on them without their being loaded here.
  GuestTransferPlanInput input;
  input.SourceOrder = &order;
  const Order& source = *planned.SourceOrder;
  if (order.RestaurantID == source.RestaurantID) {
    input.CurrencyCode = planned.CurrencyCode;
  } else {
    NORVA_TRY(reference::Restaurant restaurant, repo.GetRestaurant(ctx, order.RestaurantID));
    input.CurrencyCode = restaurant.Currency;
  }
  NORVA_TRY(input.Lines, repo.ListOrderLines(ctx, order.ID));
  NORVA_TRY(input.Discounts, repo.ListOrderDiscounts(ctx, order.ID));
  NORVA_TRY(input.Surcharges, repo.ListOrderSurcharges(ctx, order.ID));
  // Two empty texts do not count as the same context: without a frozen one the profiles depend on
  // the lines, and those differ between the two sides of a transfer.
  if (!order.TaxContextJSON.Text.empty() && order.TaxContextJSON.Text == source.TaxContextJSON.Text) {
    input.TaxProfiles = planned.TaxProfiles;
    input.TaxRules = planned.TaxRules;
  } else {
    NORVA_TRY_VOID(FillTaxContext(ctx, repo, order, input.Lines, input));
  }
  NORVA_TRY_VOID(FillExternalPricing(order, input));
  std::vector<const OrderLine*> active;
  active.reserve(input.Lines.size());
  // Inactive lines are left out of the pricing but stay in `input.Lines`, so the caller still gets
  // the full list for hydrating the order.
  for (const OrderLine& l : input.Lines) {
    if (l.Status == kLineActive) active.push_back(&l);
  }
  NORVA_TRY(pricing::CalculationResult priced,
            CalculateTransferSide(active, input.Discounts, input.Surcharges, input, input.CommissionPins));
  // Handed over only after the pricing, since `active` points into this vector. On an earlier
  // failure the caller's vector stays as it was.
  lines = std::move(input.Lines);
  return TransferTotals(priced);
}

// Both written orders priced as the plan said; their lines as read for it go to `child_lines` and
// `source_lines`.
Status VerifyPersistedTransfer(const Context& ctx, Repository& repo, std::string_view child_order_id,
                               std::string_view source_order_id, const GuestTransferPlanInput& planned,
                               const GuestTransferPlan& plan, std::vector<OrderLine>& child_lines,
                               std::vector<OrderLine>& source_lines) {
  NORVA_TRY(GuestTransferTotals child, PersistedTotals(ctx, repo, child_order_id, planned, child_lines));
  NORVA_TRY(GuestTransferTotals source, PersistedTotals(ctx, repo, source_order_id, planned, source_lines));
  // All five totals of each side must match exactly. A child planned at a grand total of 1250 and
  // read back at 1249 fails the transfer, and the error leaves the transaction callback before any
  // event is written.
  if (child != plan.Preview.ChildAfter || source != plan.Preview.SourceAfter) {
    return Fail(kErrDomainInvariantViolation, "persisted guest transfer differs from preview");
  }
  return Ok();
}

// The payload of "OrderGuestTransferred".
struct OrderGuestTransferred {
  std::string CommandID;
  std::string SourceOrderID;
  std::string ChildOrderID;
  std::string GuestID;
  std::string VisitID;
  // Taken from the result of the row move and not from the plan, so it can name lines of the guest
  // that the plan did not list.
  std::vector<std::string> LineIDs;
  std::vector<std::string> KitchenTicketIDs;
  std::string SplitMode;
  std::int64_t SettingsRevision = 0;
  std::int64_t SourceVersion = 0;
  std::string PreviewHash;
  GuestTransferTotals Before;
  GuestTransferTotals SourceAfter;
  GuestTransferTotals ChildAfter;
  std::int64_t TaxDeltaMinor = 0;
  bool SourceClosed = false;
  // Empty when the source stays open.
  std::string CloseReason;
  std::optional<std::string> SupersededPrecheckID;
  Time TransferredAt{};
};
NORVA_JSON_RECORD(OrderGuestTransferred, (CommandID, "command_id"), (SourceOrderID, "source_order_id"),
                  (ChildOrderID, "child_order_id"), (GuestID, "guest_id"), (VisitID, "visit_id"),
                  (LineIDs, "line_ids"), (KitchenTicketIDs, "kitchen_ticket_ids"), (SplitMode, "split_mode"),
                  (SettingsRevision, "settings_revision"), (SourceVersion, "source_version"),
                  (PreviewHash, "preview_hash"), (Before, "before"), (SourceAfter, "source_after"),
                  (ChildAfter, "child_after"), (TaxDeltaMinor, "tax_delta_minor"), (SourceClosed, "source_closed"),
                  (CloseReason, "close_reason", kOmitEmpty),
                  (SupersededPrecheckID, "superseded_precheck_id", kOmitEmpty), (TransferredAt, "transferred_at"));

}  // namespace guest_transfer

// Loads the order and decides whether it may be the source of a transfer; the preview and the
// transfer share it, so both refuse on the same grounds. The restaurant is checked before the
// order's state, so an operator of another restaurant gets kErrForbidden and no word on that
// state.
Result<Order> Service::guestTransferSource(const Context& ctx, std::string_view order_id,
                                           const std::optional<shared::OperatorContext>& op,
                                           std::string_view device_id) {
  using namespace domainerror;
  NORVA_TRY(Order order, repo_->GetOrder(ctx, order_id));
  // The operator context is optional, and its absence is refused just like a foreign restaurant.
  if (!op || op->Employee.ID.empty() || op->Employee.RestaurantID != order.RestaurantID) {
    return Fail(kErrForbidden, "order is outside operator restaurant");
  }
  if (order.DeviceID != device_id) {
    return Fail(kErrDomainInvariantViolation, "order device does not match command device");
  }
  // A locked order is accepted as well; if guests remain on it, TransferGuestForPayment sets it
  // back to open.
  if (order.Status != kOrderOpen && order.Status != kOrderLocked) {
    return Fail(kErrDomainInvariantViolation, "guest transfer requires an open order");
  }
  // The child of a transfer is created with kPurposeGuestSettlement, so this keeps a settlement
  // order from being split again.
  if (order.Purpose != kPurposeSale) {
    return Fail(kErrDomainInvariantViolation, "guest settlement order cannot be a transfer source");
  }
  if (order.ReversedFromOrderID || order.ReversalOperationID) {
    return Fail(kErrDomainInvariantViolation, "reopened order does not support guest transfer");
  }
  return order;
}

// Refuses an order on which payment has begun, and returns what it read on the way: the unpaid
// precheck, which the transfer supersedes, and the draft state, which it reuses when it reads the
// source back. Each lookup has three outcomes: found, kErrNotFound as plain absence, and any other
// error, which is passed on so that a failed read is not taken for "no payment".
Result<Service::PaymentState> Service::ensureNoPaymentInProgress(const Context& ctx, std::string_view order_id) {
  using namespace domainerror;
  PaymentState state;
  NORVA_TRY(std::int64_t payments, repo_->CountOrderPayments(ctx, order_id));
  if (payments > 0) return Fail(Wrap(kErrTransferBlockedByPayment, "order has recorded payments"));
  auto precheck = repo_->GetActivePrecheckByOrder(ctx, order_id);
  // A precheck by itself does not block: with PaidTotal 0 it is kept in the state, while a
  // PaidTotal of 1 already refuses the transfer.
  if (precheck && precheck->PaidTotal > 0) {
    return Fail(Wrap(kErrTransferBlockedByPayment, "active precheck is partially paid"));
  }
  if (!precheck && !Is(precheck.error(), kErrNotFound)) return Fail(precheck.error());
  if (precheck) state.ActivePrecheck = std::move(*precheck);
  auto drafts = repo_->GetOrderPaymentDraftState(ctx, order_id);
  // A draft state that exists but lists no drafts does not block either; it is returned to the
  // caller.
  if (drafts && !drafts->Drafts.empty()) return Fail(Wrap(kErrTransferBlockedByPayment, "payment drafts are pending"));
  if (!drafts && !Is(drafts.error(), kErrNotFound)) return Fail(drafts.error());
  if (drafts) state.PaymentDraftState = std::move(*drafts);
  auto check = repo_->GetCheckByOrder(ctx, order_id);
  // Here success of the lookup is the refusal, and kErrNotFound is the outcome that lets the
  // transfer go on.
  if (check) return Fail(Wrap(kErrTransferBlockedByPayment, "order already has a final check"));
  if (!Is(check.error(), kErrNotFound)) return Fail(check.error());
  return state;
}

// Computes the plan without a transaction of its own and returns only its preview. Nothing is
// reserved: the transfer builds the plan again and compares version and hash, so a preview may be
// out of date by then. Payments in progress are not examined here but at execution.
Result<GuestTransferPreview> Service::PreviewGuestTransfer(const Context& ctx, PreviewGuestTransferCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  const std::string source_id(TrimSpace(cmd.SourceOrderID));
  const std::string guest_id(TrimSpace(cmd.GuestID));
  if (source_id.empty() || guest_id.empty()) {
    return Fail(kErrInvalidDomainOperation, "source_order_id and guest_id are required");
  }
  const shared::Audit audit = orderAudit("order_guest.transfer_preview", "read", meta, source_id);
  shared::AuditTrace(ctx, audit, "guest transfer preview requested", {{"guest_id", logging::MaskID(guest_id)}});
  auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, guest_transfer::kTransferPermission);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "guest transfer preview denied", op);
    return Fail(op.error());
  }
  // The lambda gives NORVA_TRY a scope to return from, so a refusal of the source and a failure of
  // the plan both end up in `plan` and are audited in one place. The source order lives only
  // inside it, so the plan must not refer back to that order.
  auto plan = [&]() -> Result<GuestTransferPlan> {
    NORVA_TRY(Order source, guestTransferSource(ctx, source_id, *op, meta.DeviceID));
    return guest_transfer::BuildPlan(ctx, *repo_, source, guest_id);
  }();
  if (!plan) {
    shared::AuditOutcome(ctx, audit, "guest transfer preview rejected", plan);
    return Fail(plan.error());
  }
  shared::AuditSuccess(ctx, audit, "guest transfer preview completed",
                       {{"line_count", static_cast<std::int64_t>(plan->MovedLineIDs.size())},
                        {"split_mode", plan->Preview.SplitMode},
                        {"tax_delta_minor", plan->Preview.TaxDeltaMinor}});
  return std::move(plan->Preview);
}

// Executes a previewed move. The command is checked and hashed first; the rest runs in one
// transaction, whose order matters: operator session, replay of an executed command, version and
// hash against a freshly built plan, payment check, then the writes. The written rows are priced
// again before the precheck, the source's status, the transfer record and the events follow, so a
// mismatch stops the move before any of these.
Result<GuestTransferResult> Service::TransferGuestForPayment(const Context& ctx, TransferGuestForPaymentCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  cmd.SourceOrderID = std::string(TrimSpace(cmd.SourceOrderID));
  cmd.GuestID = std::string(TrimSpace(cmd.GuestID));
  // Trimming and lowering come before the payload hash, so a retry that differs only in outer
  // spaces, or in the letter case of the preview hash, is still recognised as the same command.
  cmd.PreviewHash = ToLowerASCII(TrimSpace(cmd.PreviewHash));
  // For the preview hash only the length is checked. In a new command, a wrong text of 64
  // characters gets as far as the comparison with the plan's hash and is reported there as a stale
  // preview.
  if (meta.CommandID.empty() || cmd.SourceOrderID.empty() || cmd.GuestID.empty() || cmd.ExpectedVersion <= 0 ||
      cmd.PreviewHash.size() != 64) {
    return Fail(kErrInvalidDomainOperation,
                "command_id, source_order_id, guest_id, expected_version and preview_hash are required");
  }
  NORVA_TRY(const std::string payload_hash, GuestTransferPayloadHash(cmd));

  const shared::Audit audit = orderAudit("order_guest.transfer", "write", meta, cmd.SourceOrderID);
  shared::AuditAttempt(ctx, audit, "guest transfer requested",
                       {{"guest_id", logging::MaskID(cmd.GuestID)}, {"expected_version", cmd.ExpectedVersion}});
  Result<GuestTransferResult> result = tx_->WithinTx(ctx, [&](const Context& tx) -> Result<GuestTransferResult> {
    // Checked before the replay lookup, so a repeated command also needs a valid session and the
    // permission.
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx, *repo_, sessions_, meta, guest_transfer::kTransferPermission));

    // An executed command answers with its record and both orders as they are now; nothing is written.
    auto stored = repo_->FindGuestTransfer(tx, meta.CommandID);
    // This branch has to come before the checks for a new command. After a first success the
    // source may be closed, and the guest is no longer on it, so a retry that went through those
    // checks would be refused instead of getting its result.
    if (stored) {
      if (!op || op->Employee.RestaurantID != stored->RestaurantID) {
        return Fail(kErrForbidden, "transfer is outside operator restaurant");
      }
      // The same command ID with different content is a conflict, not a retry; without this check
      // the caller would get the result of another request.
      if (stored->PayloadHash != payload_hash) {
        return Fail(Wrap(kErrIdempotencyKeyReused, "guest transfer command"));
      }
      NORVA_TRY(Order child, hydrateOrder(tx, stored->ChildOrderID));
      NORVA_TRY(Order source, hydrateOrder(tx, stored->SourceOrderID));
      if (child.RestaurantID != stored->RestaurantID || source.RestaurantID != stored->RestaurantID) {
        return Fail(kErrForbidden);
      }
      // Both orders must still belong to the calling device, the same rule that
      // guestTransferSource applies to a new command.
      if (child.DeviceID != meta.DeviceID || source.DeviceID != meta.DeviceID) {
        return Fail(kErrDomainInvariantViolation);
      }
      return GuestTransferResult{.Transfer = std::move(*stored),
                                 .ChildOrder = std::move(child),
                                 .SourceOrder = std::move(source),
                                 .Replayed = true};
    }
    // Only kErrNotFound means that the command is new; any other read error must stop here, or an
    // executed transfer could be run again.
    if (!Is(stored.error(), kErrNotFound)) return Fail(stored.error());

    // Covers a command ID already used elsewhere, which the lookup among guest transfers above
    // does not find.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx, *repo_, meta.CommandID));
    NORVA_TRY(Order source, guestTransferSource(tx, cmd.SourceOrderID, op, meta.DeviceID));
    if (source.Version != cmd.ExpectedVersion) return Fail(Wrap(kErrTransferPreviewStale, "order version changed"));
    // The input is kept beside the plan because VerifyPersistedTransfer takes the currency and the
    // frozen tax data from it.
    NORVA_TRY(GuestTransferPlanInput planned, guest_transfer::LoadPlanInput(tx, *repo_, source, cmd.GuestID));
    NORVA_TRY(GuestTransferPlan plan, PlanGuestTransfer(planned));
    // The version covers the order itself, the hash also covers what the preview was computed
    // with, such as the settings revision and the calculator version. A change there makes the
    // preview stale even though the order's version still matches.
    if (plan.Preview.PreviewHash != cmd.PreviewHash) {
      return Fail(Wrap(kErrTransferPreviewStale, "preview hash changed"));
    }
    // Done before the first write. The steps below rely on its findings: at most an unpaid
    // precheck, no pending drafts and no final check.
    NORVA_TRY(PaymentState payment_state, ensureNoPaymentInProgress(tx, source.ID));

    // The settlement child, and the guest with every line, line discount and kitchen ticket of theirs.
    const Time at = clock_->Now();
    // Prices, revisions and frozen contexts are copied from the source and not captured anew, so
    // the moved lines keep the terms they were sold under. The equal tax context text also lets
    // PersistedTotals reuse the decoded taxes. The commission pins are not copied, because each
    // side gets its own share below.
    Order child{.ID = ids_->NewID(),
                .EdgeOrderID = ids_->NewID(),
                .RestaurantID = source.RestaurantID,
                .DeviceID = source.DeviceID,
                .ShiftID = source.ShiftID,
                .Status = kOrderOpen,
                .TableID = source.TableID,
                .TableName = source.TableName,
                .FulfillmentMode = source.FulfillmentMode,
                .Purpose = kPurposeGuestSettlement,
                .SourceOrderID = source.ID,
                .GuestCount = 1,
                .VisitID = source.VisitID,
                .MenuRevision = source.MenuRevision,
                .PricingRevision = source.PricingRevision,
                .PriceCategoryID = source.PriceCategoryID,
                .PriceCategoryRevision = source.PriceCategoryRevision,
                .PriceListID = source.PriceListID,
                .PriceListRevision = source.PriceListRevision,
                .CurrencyCode = source.CurrencyCode,
                .MenuContextJSON = source.MenuContextJSON,
                .TaxContextJSON = source.TaxContextJSON,
                .ExternalPricingJSON = source.ExternalPricingJSON,
                .OpenedAt = at,
                .CreatedAt = at,
                .UpdatedAt = at};
    // Stored before the move, which reassigns the guest's rows to this order's ID.
    NORVA_TRY_VOID(repo_->CreateOrder(tx, child));
    NORVA_TRY(MovedGuestRows moved, repo_->MoveOrderGuestWithLines(tx, source.ID, child.ID, cmd.GuestID, at));
    for (const std::string& id : plan.MovedLineIDs) {
      // The binary search needs `moved.LineIDs` in ascending order. The test runs one way: with a
      // and c planned, moving a, b and c passes, while moving a and b fails at c. Active lines
      // moved beyond the plan are left to the comparison of totals below.
      if (!std::binary_search(moved.LineIDs.begin(), moved.LineIDs.end(), id)) {
        return Fail(Wrap(kErrTransferPreviewStale, "guest lines changed during transfer"));
      }
    }

    // The division of the order's amounts as planned.
    if (!source.ExternalPricingJSON.Text.empty()) {
      // An empty set of pins is handed to the store as the JSON text null, not as an empty array.
      auto pins_json = [](const std::vector<pricing::PinnedAllocation>& pins) {
        return pins.empty() ? RawJSON{"null"} : shared::EncodePayload(pins);
      };
      NORVA_TRY_VOID(repo_->UpdateExternalCommissionPins(tx, source.ID, pins_json(plan.SourceCommissionPins)));
      NORVA_TRY_VOID(repo_->UpdateExternalCommissionPins(tx, child.ID, pins_json(plan.ChildCommissionPins)));
    }
    // These discounts keep their IDs and get the child as their order, which is why the loop works
    // on copies; the source's own updates in the next loop already name the right order.
    for (pricing::OrderDiscount d : plan.MovedDiscountUpdates) {
      d.OrderID = child.ID;
      NORVA_TRY_VOID(repo_->UpdateOrderDiscountTransferState(tx, d));
    }
    for (const pricing::OrderDiscount& d : plan.SourceDiscountUpdates) {
      NORVA_TRY_VOID(repo_->UpdateOrderDiscountTransferState(tx, d));
    }
    // The plan cannot supply the child's ID or the time of the transfer, so new rows get their ID,
    // order and creation time here, as do the surcharges below.
    for (pricing::OrderDiscount d : plan.ChildDiscountCreates) {
      d.ID = ids_->NewID();
      d.OrderID = child.ID;
      d.CreatedAt = at;
      NORVA_TRY_VOID(repo_->CreateOrderDiscount(tx, d));
    }
    for (const pricing::OrderSurcharge& s : plan.SourceSurchargeUpdates) {
      NORVA_TRY_VOID(repo_->UpdateOrderSurchargeTransferState(tx, s));
    }
    for (pricing::OrderSurcharge s : plan.ChildSurchargeCreates) {
      s.ID = ids_->NewID();
      s.OrderID = child.ID;
      s.CreatedAt = at;
      NORVA_TRY_VOID(repo_->CreateOrderSurcharge(tx, s));
    }
    std::vector<OrderLine> child_lines, source_lines;
    // Must come after the last write to lines, discounts, surcharges and pins, since it reads them
    // back from the store. A write of that kind added further down would escape the check and also
    // make the returned lines out of date.
    NORVA_TRY_VOID(guest_transfer::VerifyPersistedTransfer(tx, *repo_, child.ID, source.ID, planned, plan,
                                                           child_lines, source_lines));

    // An unpaid precheck of the source is superseded; the source closes when every guest left. The
    // active precheck is the one the payment check read: nothing written since touches prechecks.
    std::optional<std::string> superseded;
    if (std::optional<checkout::Precheck>& precheck = payment_state.ActivePrecheck) {
      // The change is made in memory first; if Supersede refuses, nothing is stored and the
      // transfer fails.
      NORVA_TRY_VOID(precheck->Supersede(at));
      NORVA_TRY_VOID(repo_->UpdatePrecheckLifecycle(tx, *precheck));
      superseded = precheck->ID;
    }
    // From here on `source` changes, and `planned` still points at it, so `planned` should not be
    // used for pricing below this line.
    source.UpdatedAt = at;
    const bool closes = plan.Preview.SourceWillClose;
    if (closes) {
      // The close is booked on a business date, which is derived from the restaurant's settings
      // for the moment `at`; hence this extra read.
      NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(tx, source.RestaurantID));
      NORVA_TRY(std::string business_date, reference::BusinessDateLocal(at, restaurant));
      source.ClosedAt = at;
      source.CloseReason = std::string(kCloseReasonAllGuestsTransferred);
      NORVA_TRY_VOID(repo_->CloseOrderWithoutCheck(tx, source, business_date));
    } else if (source.Status == kOrderLocked) {
      source.Status = kOrderOpen;
      NORVA_TRY_VOID(repo_->UpdateOrderOpen(tx, source));
    }

    // The record the replay branch looks for: the command ID finds it, the payload hash tells a
    // retry from a reused ID, and the two order IDs lead to the orders to return.
    GuestTransfer record{.CommandID = meta.CommandID,
                         .RestaurantID = source.RestaurantID,
                         .SourceOrderID = source.ID,
                         .ChildOrderID = child.ID,
                         .GuestID = cmd.GuestID,
                         .PayloadHash = payload_hash,
                         .PreviewHash = plan.Preview.PreviewHash,
                         .SourceVersion = cmd.ExpectedVersion,
                         .SplitMode = plan.Preview.SplitMode,
                         .SettingsRevision = plan.Preview.SettingsRevision,
                         .TaxDeltaMinor = plan.Preview.TaxDeltaMinor,
                         .SourceClosed = closes,
                         .SupersededPrecheckID = superseded,
                         .AllocationSnapshot = RawJSON{EncodeGuestTransferSnapshot(plan)},
                         .ActorEmployeeID = std::nullopt,
                         .CreatedAt = at};
    // Stays null, not an empty text, when there is no employee ID to record.
    if (op && !TrimSpace(op->Employee.ID).empty()) record.ActorEmployeeID = std::string(TrimSpace(op->Employee.ID));
    NORVA_TRY_VOID(repo_->CreateGuestTransfer(tx, record));

    // Nothing since the verification wrote to the lines of either order, nor since the payment check
    // to any check or payment-draft state; the child, created here, has neither.
    std::map<std::string, bool, std::less<>> sellable_items;
    // The explicitly empty check and draft state say that there is none, so that hydrateOrder can
    // do without looking them up; the replay branch passes no such hints. The map of sellable
    // items is shared by both calls, and so must outlive the second.
    NORVA_TRY(Order child_read, hydrateOrder(tx, child.ID,
                                             {.Lines = std::move(child_lines),
                                              .Check = std::optional<checkout::Check>(),
                                              .PaymentDraftState = std::optional<checkout::OrderPaymentDraftState>(),
                                              .SellableItems = &sellable_items}));
    // Read after the close or reopening, so the events and the result show the source's final
    // status. The draft state is moved out here, its last use.
    NORVA_TRY(Order source_read, hydrateOrder(tx, source.ID,
                                              {.Lines = std::move(source_lines),
                                               .Check = std::optional<checkout::Check>(),
                                               .PaymentDraftState = std::move(payment_state.PaymentDraftState),
                                               .SellableItems = &sellable_items}));
    // The child's creation is written before the event that names it as ChildOrderID, and a close
    // of the source follows last; the events thus tell the move in the order in which it happened.
    NORVA_TRY_VOID(writeOrderEvent(tx, child_read, meta, "OrderCreated", EncodeOrderEvent(child_read)));
    NORVA_TRY_VOID(writeOrderEvent(
        tx, source_read, meta, "OrderGuestTransferred",
        RawJSON{json::WriteText(guest_transfer::OrderGuestTransferred{
            .CommandID = meta.CommandID,
            .SourceOrderID = source.ID,
            .ChildOrderID = child.ID,
            .GuestID = cmd.GuestID,
            .VisitID = source.VisitID,
            .LineIDs = moved.LineIDs,
            .KitchenTicketIDs = moved.KitchenTicketIDs,
            .SplitMode = plan.Preview.SplitMode,
            .SettingsRevision = plan.Preview.SettingsRevision,
            .SourceVersion = cmd.ExpectedVersion,
            .PreviewHash = plan.Preview.PreviewHash,
            .Before = plan.Preview.Before,
            .SourceAfter = plan.Preview.SourceAfter,
            .ChildAfter = plan.Preview.ChildAfter,
            .TaxDeltaMinor = plan.Preview.TaxDeltaMinor,
            .SourceClosed = closes,
            .CloseReason = closes ? std::string(kCloseReasonAllGuestsTransferred) : std::string(),
            .SupersededPrecheckID = superseded,
            .TransferredAt = at})}));
    if (closes) {
      NORVA_TRY_VOID(writeOrderEvent(tx, source_read, meta, "OrderClosed", EncodeOrderEvent(source_read)));
    }
    if (source.FulfillmentMode == kFulfillmentDelivery || source.FulfillmentMode == kFulfillmentPickup) {
      // Orders that IsSystemDeliveryOrder reports as integration orders get no manual snapshot;
      // for the others it is written from the source as read back after the move.
      NORVA_TRY(bool integration, repo_->IsSystemDeliveryOrder(tx, source.ID));
      if (!integration) NORVA_TRY_VOID(writeManualSnapshot(tx, source_read, at, meta));
    }
    return GuestTransferResult{.Transfer = std::move(record),
                               .ChildOrder = std::move(child_read),
                               .SourceOrder = std::move(source_read),
                               .Replayed = false};
  });

  // Filled only on success, because the details come from the transfer record in the result. A
  // replay passes through here too and is told apart by the `replayed` attribute.
  std::vector<logging::Attr> attrs;
  if (result) {
    attrs = {{"child_order_id", logging::MaskID(result->Transfer.ChildOrderID)},
             {"replayed", result->Replayed},
             {"source_closed", result->Transfer.SourceClosed},
             {"split_mode", result->Transfer.SplitMode}};
  }
  // Placed after WithinTx has returned, so the audited outcome is that of the whole transaction
  // and not just of the steps inside it.
  shared::AuditLifecycleOutcome(ctx, audit, "guest transfer completed", result, std::move(attrs));
  return result;
}

}  // namespace norva::order::app

// The order service's guest commands: adding a guest, linking a guest to a guest profile or
// relabelling it, and giving a line to a guest; and the label rules they share.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/sales/order/app/guest_labels.h"
#include "backend/sales/order/app/service.h"
#include "common/platform/base/strings.h"

namespace norva::order::app {

namespace guests {

using namespace domainerror;

// Each command here works in two halves. Before the transaction it prepares the metadata, checks
// its input, resolves a profile where one is named and audits the attempt. Inside WithinTx it
// refuses a command id already processed, loads the order through ensureGuestEditableOrder,
// applies its own rules, then writes the row and the order event, so that both belong to one
// transaction. The outcome is audited once the transaction has returned, for success and refusal
// alike. A profile may belong to one guest per order, and adding stops at this constant: with 50
// guests present the next one is refused.
constexpr std::size_t kMaxGuests = 50;

// Builds the audit record the three commands share, with the direction fixed to a write. The
// object id may stay empty: AddOrderGuest has no guest id yet and fills it in after its
// transaction.
shared::Audit GuestAudit(std::string_view action, std::string_view object, const shared::CommandMeta& meta,
                         std::string_view object_id = {}) {
  return shared::Audit{.Operation = "edge.order",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataObjectID = std::string(object_id),
                       .DataDirection = "write",
                       .Meta = meta};
}

// The metadata of a guest command: normalised and validated, with a command id.
Result<shared::CommandMeta> WriteMeta(const Context& ctx, Repository& repo, idgen::Generator& ids,
                                      const shared::CommandMeta& given) {
  shared::CommandMeta meta = given;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, &repo, meta));
  // A blank id is replaced and a given one is kept as it is. The repeat check goes by this id, so
  // a caller that wants a resend recognised has to send its own.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids.NewID();
  return meta;
}

// Refuses a profile that another guest in the list already holds; guests without a profile cannot
// clash. skip_guest_id exempts the guest being changed, so giving it its own profile again passes,
// while the empty id from AddOrderGuest exempts nobody. The list has to hold all guests of the
// order, read in the transaction that writes the change.
Status EnsureProfileNotInOrder(const std::vector<OrderGuest>& guests, std::string_view profile_id,
                               std::string_view skip_guest_id) {
  for (const OrderGuest& g : guests) {
    if (g.ID != skip_guest_id && g.GuestProfileID && *g.GuestProfileID == profile_id) {
      return Fail(kErrDomainInvariantViolation, "guest profile already participates in order");
    }
  }
  return Ok();
}

}  // namespace guests

// Turns a command's profile id into a snapshot with a normalised label. Success without a value
// means that no profile was named, and the callers then use the typed label. A profile that is
// named but cannot be resolved is an error and does not fall back to that label.
Result<std::optional<GuestProfileSnapshot>> Service::resolveGuestProfile(const Context& ctx,
                                                                         std::string_view profile_id) {
  using namespace domainerror;
  // This test comes before the resolver check so that guests without a profile work even when no
  // resolver is attached.
  if (TrimSpace(profile_id).empty()) return std::optional<GuestProfileSnapshot>();
  if (!guests_) return Fail(kErrGuestsUnavailable, "guests plugin is not attached");
  NORVA_TRY(GuestProfileSnapshot profile, guests_->ResolveGuestForOrder(ctx, TrimSpace(profile_id)));
  // The profile's name has to pass the same rules as a typed label: " Maria " becomes "Maria", and
  // a name that breaks them refuses the whole command.
  NORVA_TRY(profile.DisplayLabel, NormalizeGuestLabel(profile.DisplayLabel));
  return std::optional<GuestProfileSnapshot>(std::move(profile));
}

// The common gate of the guest commands. It is called with the transaction's context, so the order
// it checks and returns is read in the same transaction as the writes that follow; callers use the
// returned order and its ID from then on.
Result<Order> Service::ensureGuestEditableOrder(const Context& ctx, std::string_view order_id,
                                                const shared::CommandMeta& meta) {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.add_line"));
  NORVA_TRY(Order order, repo_->GetOrder(ctx, TrimSpace(order_id)));
  // There may be no operator, or an employee without an id. The restaurant comparison is skipped
  // in both cases, but the device check below still applies.
  if (op && !op->Employee.ID.empty() && op->Employee.RestaurantID != order.RestaurantID) {
    return Fail(kErrForbidden, "order is outside operator restaurant");
  }
  if (meta.DeviceID != order.DeviceID) {
    return Fail(kErrDomainInvariantViolation, "order device does not match command device");
  }
  if (order.Status != kOrderOpen) return Fail(kErrDomainInvariantViolation, "cannot change guests of non-open order");
  if (order.Purpose == kPurposeGuestSettlement || order.Purpose == kPurposeCompensationReopen) {
    return Fail(kErrDomainInvariantViolation, "guest settlement order cannot change guests");
  }
  // A successful lookup is the refusal here. Only "not found" lets the command go on; any other
  // error is passed on, so that a failed read is not taken for an order without a precheck.
  auto precheck = repo_->GetActivePrecheckByOrder(ctx, order.ID);
  if (precheck) return Fail(kErrDomainInvariantViolation, "cannot change order with active precheck");
  if (!Is(precheck.error(), kErrNotFound)) return Fail(precheck.error());
  return order;
}

Result<OrderGuest> Service::AddOrderGuest(const Context& ctx, AddOrderGuestCommand cmd) {
  using namespace domainerror;
  NORVA_TRY(shared::CommandMeta meta, guests::WriteMeta(ctx, *repo_, *ids_, cmd));
  if (TrimSpace(cmd.OrderID).empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");
  // The typed label is checked even when a profile is going to replace it, so a malformed one
  // refuses the command either way.
  NORVA_TRY(std::string label, NormalizeGuestLabel(cmd.DisplayLabel));
  const bool with_profile = !TrimSpace(cmd.GuestProfileID).empty();
  NORVA_TRY(std::optional<GuestProfileSnapshot> profile, resolveGuestProfile(ctx, cmd.GuestProfileID));

  const Time now = clock_->Now();
  shared::Audit audit = guests::GuestAudit("order_guest.add", "order_guest", meta);
  shared::AuditAttempt(ctx, audit, "order guest add requested",
                       {{"order_id", logging::MaskID(cmd.OrderID)}, {"with_profile", with_profile}});
  // Set inside the transaction and read after it, so that the audit outcome can name the guest. It
  // stays empty if the command is refused before a guest is built, and keeps the id if a later
  // step fails.
  std::string built_id;
  Result<OrderGuest> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderGuest> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(Order order, ensureGuestEditableOrder(tx_ctx, cmd.OrderID, meta));
    if (order.FulfillmentMode == kFulfillmentDelivery || order.FulfillmentMode == kFulfillmentPickup) {
      return Fail(kErrDomainInvariantViolation, "delivery order has exactly one recipient guest");
    }
    NORVA_TRY(std::vector<OrderGuest> present, repo_->ListOrderGuests(tx_ctx, order.ID));
    if (present.size() >= guests::kMaxGuests) return Fail(kErrDomainInvariantViolation, "order guest limit reached");
    // The new number is one past the highest in use, not the count plus one, so it cannot collide
    // after a gap: guests numbered 1 and 3 give 4. With no guests it is 0 + 1 = 1.
    std::int64_t highest = 0;
    for (const OrderGuest& g : present) highest = std::max(highest, g.SequenceNo);
    OrderGuest guest{.ID = ids_->NewID(),
                     .OrderID = order.ID,
                     .SequenceNo = std::max<std::int64_t>(1, highest + 1),
                     .DisplayLabel = label,
                     .CreatedAt = now,
                     .UpdatedAt = now};
    built_id = guest.ID;
    // The profile's label replaces the typed one, even when the profile's is empty. The clash
    // check needs the list read above and must pass before the row is created.
    if (profile) {
      NORVA_TRY_VOID(guests::EnsureProfileNotInOrder(present, profile->ProfileID, {}));
      guest.GuestProfileID = profile->ProfileID;
      guest.DisplayLabel = profile->DisplayLabel;
    }
    NORVA_TRY_VOID(repo_->CreateOrderGuest(tx_ctx, guest));
    NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderGuestAdded", shared::EncodePayload(guest)));
    return guest;
  });
  audit.DataObjectID = built_id;
  shared::AuditOutcome(ctx, audit, "order guest add completed", result, {{"order_id", logging::MaskID(cmd.OrderID)}});
  return result;
}

// Sets the link and the label together, so a call without a profile is also the way to unlink a
// guest. Delivery and pickup orders are accepted here, since only adding a guest refuses them.
Result<OrderGuest> Service::SetOrderGuestProfile(const Context& ctx, SetOrderGuestProfileCommand cmd) {
  using namespace domainerror;
  NORVA_TRY(shared::CommandMeta meta, guests::WriteMeta(ctx, *repo_, *ids_, cmd));
  const std::string guest_id(TrimSpace(cmd.OrderGuestID));
  if (TrimSpace(cmd.OrderID).empty() || guest_id.empty()) {
    return Fail(kErrInvalidDomainOperation, "order_id and order_guest_id are required");
  }
  NORVA_TRY(std::string label, NormalizeGuestLabel(cmd.DisplayLabel));
  const bool with_profile = !TrimSpace(cmd.GuestProfileID).empty();
  NORVA_TRY(std::optional<GuestProfileSnapshot> profile, resolveGuestProfile(ctx, cmd.GuestProfileID));

  const Time now = clock_->Now();
  const shared::Audit audit = guests::GuestAudit("order_guest.set_profile", "order_guest", meta, guest_id);
  shared::AuditAttempt(ctx, audit, "order guest profile change requested",
                       {{"order_id", logging::MaskID(cmd.OrderID)}, {"with_profile", with_profile}});
  Result<OrderGuest> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderGuest> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(Order order, ensureGuestEditableOrder(tx_ctx, cmd.OrderID, meta));
    NORVA_TRY(std::vector<OrderGuest> present, repo_->ListOrderGuests(tx_ctx, order.ID));
    // Looking the guest up in this order's own list also rejects a guest that exists on another
    // order, with the same "not found".
    auto it = std::find_if(present.begin(), present.end(), [&](const OrderGuest& g) { return g.ID == guest_id; });
    if (it == present.end()) return Fail(kErrNotFound, "order guest not found in order");
    OrderGuest guest = *it;
    if (profile) {
      NORVA_TRY_VOID(guests::EnsureProfileNotInOrder(present, profile->ProfileID, guest.ID));
      guest.GuestProfileID = profile->ProfileID;
      guest.DisplayLabel = profile->DisplayLabel;
    } else {
      // Without a profile the old link is dropped and the typed label takes over. A blank label
      // therefore clears the name; the old one is not kept.
      guest.GuestProfileID.reset();
      guest.DisplayLabel = label;
    }
    guest.UpdatedAt = now;
    NORVA_TRY_VOID(repo_->UpdateOrderGuestProfile(tx_ctx, guest));
    NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderGuestProfileChanged", shared::EncodePayload(guest)));
    return guest;
  });
  shared::AuditOutcome(ctx, audit, "order guest profile change completed", result,
                       {{"order_id", logging::MaskID(cmd.OrderID)}});
  return result;
}

Result<OrderLine> Service::AssignOrderLineGuest(const Context& ctx, AssignOrderLineGuestCommand cmd) {
  using namespace domainerror;
  NORVA_TRY(shared::CommandMeta meta, guests::WriteMeta(ctx, *repo_, *ids_, cmd));
  const std::string line_id(TrimSpace(cmd.LineID));
  const std::string guest_id(TrimSpace(cmd.OrderGuestID));
  if (TrimSpace(cmd.OrderID).empty() || line_id.empty() || guest_id.empty()) {
    return Fail(kErrInvalidDomainOperation, "order_id, line_id and order_guest_id are required");
  }

  const Time now = clock_->Now();
  const shared::Audit audit = guests::GuestAudit("order_line.assign_guest", "order_line", meta, line_id);
  shared::AuditAttempt(ctx, audit, "order line guest assignment requested",
                       {{"order_id", logging::MaskID(cmd.OrderID)}});
  Result<OrderLine> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderLine> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(Order order, ensureGuestEditableOrder(tx_ctx, cmd.OrderID, meta));
    NORVA_TRY(OrderGuest guest, repo_->GetOrderGuest(tx_ctx, guest_id));
    // Both lookups go by id alone, so guest and line are each compared with the order. A mismatch
    // is reported as not found, just like an id outside the order should look to the caller.
    if (guest.OrderID != order.ID) return Fail(kErrNotFound, "order guest not found in order");
    NORVA_TRY(OrderLine line, repo_->GetOrderLine(tx_ctx, line_id));
    if (line.OrderID != order.ID) return Fail(kErrNotFound, "order line not found in order");
    if (line.Status != kLineActive) {
      return Fail(kErrDomainInvariantViolation, "only active order line can be assigned to guest");
    }
    // Already the guest's: nothing to write, and no command id is recorded.
    if (line.OrderGuestID == guest.ID) return line;
    // The copy in memory is changed as well as the row, because the event payload and the returned
    // line are both taken from it.
    line.OrderGuestID = guest.ID;
    line.UpdatedAt = now;
    NORVA_TRY_VOID(repo_->UpdateOrderLineGuest(tx_ctx, line.ID, guest.ID, now));
    NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderLineGuestAssigned", shared::EncodePayload(line)));
    return line;
  });
  shared::AuditOutcome(ctx, audit, "order line guest assignment completed", result,
                       {{"order_id", logging::MaskID(cmd.OrderID)}});
  return result;
}

}  // namespace norva::order::app

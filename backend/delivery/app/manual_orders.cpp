// Manual delivery and pickup orders entered by an operator: the creation in one transaction (order,
// manual fulfilment with its schedule, recipient and number, the "accept" event, the opening
// projection, the lines and the guest profile) and the answer to an earlier creation's command id.

#include <date/tz.h>

#include "backend/commandkit/audit.h"
#include "backend/delivery/app/service.h"
#include "backend/delivery/domain/schedule.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::delivery::app {

namespace manual_orders {

using namespace domainerror;

constexpr char kRequiredFields[] = "command_id and ready_at are required";
constexpr char kOriginRefusal[] = "manual delivery order requires edge operator origin";

// An empty origin counts as the edge device, so a caller that sends none is let through to the
// operator check.
bool FromEdgeDevice(const shared::CommandMeta& meta) {
  return meta.Origin.empty() || meta.Origin == shared::kOriginEdgeDevice;
}

shared::Audit CreateAudit(const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.delivery",
                       .Action = "delivery_order.manual_create",
                       .DataObject = "order",
                       .DataDirection = "write",
                       .Meta = meta};
}

// The restaurant's zone by its trimmed name; an empty name is UTC.
Result<const date::time_zone*> RestaurantZone(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  // A null zone stands for UTC here and in InZone; it is a success, not a failure.
  if (trimmed.empty()) return static_cast<const date::time_zone*>(nullptr);
  try {
    // locate_zone throws on an unknown name. The probing get_info stays inside the try so that
    // zone data which fails to load is also answered as a domain error here and not thrown later
    // from InZone.
    const date::time_zone* zone = date::locate_zone(std::string(trimmed));
    (void)zone->get_info(date::sys_seconds{});
    return zone;
  } catch (const std::exception&) {
    return Fail(kErrDomainInvariantViolation, "restaurant timezone is invalid");
  }
}

// The instant written in the zone's offset at that instant.
OffsetTime InZone(Time at, const date::time_zone* zone) {
  if (zone == nullptr) return OffsetTime{.UTC = at, .OffsetSeconds = 0};
  // Zone lookups take whole seconds. Flooring also rounds instants before 1970 towards the earlier
  // second. Moscow's UTC+3 gives an OffsetSeconds of 3 * 3600 = 10800.
  const auto info = zone->get_info(std::chrono::floor<std::chrono::seconds>(at));
  return OffsetTime{.UTC = at, .OffsetSeconds = static_cast<std::int32_t>(info.offset.count())};
}

}  // namespace manual_orders

// Answers a command id that is already known. The event has to be the acceptance of a manual
// fulfilment in the operator's own restaurant, otherwise the id belongs to something else and is a
// conflict. The order is read as it stands now, and the lines or recipient of the repeated command
// are not compared.
Result<ManualDeliveryOrderResult> Service::manualReplay(const Context& ctx, const FulfillmentEvent& event,
                                                        std::string_view restaurant_id) {
  using namespace domainerror;
  if (event.Action != kActionAccept) return Fail(kErrIdempotencyKeyReused);
  NORVA_TRY(Fulfillment fulfillment, repo_->GetFulfillment(ctx, event.FulfillmentID));
  if (fulfillment.Origin != kOriginManual || fulfillment.RestaurantID != restaurant_id) {
    return Fail(kErrIdempotencyKeyReused);
  }
  if (!settings_.Orders) return Fail(kErrDomainInvariantViolation, "order port is not configured");
  NORVA_TRY(order::Order order, settings_.Orders->HydrateOrder(ctx, fulfillment.OrderID));
  return ManualDeliveryOrderResult{.Order = std::move(order), .Fulfillment = std::move(fulfillment), .Replayed = true};
}

// Checks and normalises the command outside the transaction, then creates or replays inside it.
// The audit attempt is recorded before the transaction and the outcome after it, whether it
// succeeded or failed.
Result<ManualDeliveryOrderResult> Service::CreateManualDeliveryOrderAsOperator(const Context& ctx,
                                                                               CreateManualDeliveryOrderCommand cmd) {
  using namespace domainerror;
  // Copies the command's base part. From here on meta holds the normalised ids, while the base
  // fields of cmd stay as sent, so later code has to read meta.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  if (!manual_orders::FromEdgeDevice(meta)) return Fail(kErrForbidden, manual_orders::kOriginRefusal);
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  // Three refusals share one message: a blank id, no ready time without ASAP, and more than
  // kMaxManualOrderLines lines. Exactly 100 lines pass.
  if (meta.CommandID.empty() || (!cmd.ASAP && cmd.ReadyAt == Time{}) || cmd.Lines.size() > kMaxManualOrderLines) {
    return Fail(kErrInvalidDomainOperation, manual_orders::kRequiredFields);
  }
  cmd.FulfillmentMode = std::string(TrimSpace(cmd.FulfillmentMode));
  // The country is left open at this point because filling it in needs the restaurant's time zone,
  // which is read in createManualOrder.
  NORVA_TRY(cmd.Recipient, NormalizeRecipientDeferCountry(cmd.FulfillmentMode, kOriginManual, cmd.Recipient));
  cmd.GuestProfileID = std::string(TrimSpace(cmd.GuestProfileID));
  if (cmd.Recipient.ContactStatus == "not_provided" && !cmd.GuestProfileID.empty()) {
    return Fail(kErrInvalidDomainOperation, "anonymous pickup cannot have a guest profile");
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));

  shared::Audit audit = manual_orders::CreateAudit(meta);
  shared::AuditAttempt(ctx, audit, "manual delivery order create requested",
                       {{"fulfillment_mode", cmd.FulfillmentMode}});
  // An error returned from the callback has to undo the order, number, event and lines together,
  // so the whole creation stays in this one transaction.
  Result<ManualDeliveryOrderResult> result =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<ManualDeliveryOrderResult> {
        return createManualOrder(tx_ctx, cmd, meta);
      });
  if (result) audit.DataObjectID = result->Order.ID;
  shared::AuditOutcome(ctx, audit, "manual delivery order create completed", result,
                       {{"replayed", result ? result->Replayed : false}});
  return result;
}

// Runs wholly inside the caller's transaction. The replay lookup comes before the shift,
// configuration and schedule checks, so a retry still gets its order after the shift has closed or
// the settings have changed.
Result<ManualDeliveryOrderResult> Service::createManualOrder(const Context& ctx,
                                                             const CreateManualDeliveryOrderCommand& cmd,
                                                             const shared::CommandMeta& meta) {
  using namespace domainerror;
  NORVA_TRY(shared::OperatorContext op, requireOperator(ctx, meta, kPermissionCreate, manual_orders::kOriginRefusal));
  const std::string& restaurant_id = op.Employee.RestaurantID;
  auto known = repo_->FindFulfillmentEventByCommand(ctx, meta.CommandID);
  if (known) return manualReplay(ctx, *known, restaurant_id);
  // Not found means the id is new; a failed lookup must not be taken for that, or a retry could
  // open a second order.
  if (!Is(known.error(), kErrNotFound)) return Fail(known.error());

  auto shift = repo_->GetOpenShiftByEmployee(ctx, restaurant_id, op.Employee.ID);
  if (!shift) {
    if (Is(shift.error(), kErrNotFound)) {
      return Fail(kErrDomainInvariantViolation, "open employee shift is required to create order");
    }
    return Fail(shift.error());
  }
  NORVA_TRY(reference::Restaurant restaurant, activeRestaurant(ctx, restaurant_id));
  NORVA_TRY(Configuration config, currentConfiguration(ctx, restaurant));
  if (!config.Published || !config.Configuration) {
    return Fail(kErrDeliveryOrderingUnavailable, "delivery configuration is not published");
  }
  NORVA_TRY(const date::time_zone* zone, manual_orders::RestaurantZone(restaurant.Timezone));
  auto [recipient, complete] = CompleteAddressCountry(restaurant.Timezone, cmd.Recipient);
  if (!complete) {
    return Fail(kErrInvalidDomainOperation, "address country is required for this restaurant time zone");
  }
  // One clock reading serves the ready time, the schedule, the acceptance and the event, so they
  // cannot disagree.
  const Time now = clock_->Now();
  Time ready_at = cmd.ReadyAt;
  if (cmd.ASAP) {
    // The pickup preparation minutes serve both modes; a ready time sent along is ignored.
    if (!config.Configuration->PickupPreparationMinutes) return Fail(delivery::ErrOrderingUnavailable);
    NORVA_TRY(std::int64_t extra, activePrepExtra(ctx, restaurant_id, now));
    // With 20 preparation minutes and 15 extra, an order taken at 10:30 is due at 11:05.
    ready_at = now + std::chrono::minutes(extra + *config.Configuration->PickupPreparationMinutes);
  }
  // In the restaurant's own offset, so that only the schedule decides, whatever offset was sent.
  NORVA_TRY(AcceptedSchedule schedule,
            AcceptSchedule(restaurant_id, cmd.FulfillmentMode, now,
                           ScheduleRequest{.AllowImmediate = cmd.ASAP,
                                           .ReadyAt = manual_orders::InZone(ready_at, zone),
                                           .Configuration = *config.Configuration}));
  if (!settings_.Orders) return Fail(kErrDomainInvariantViolation, "order port is not configured");
  // The order comes first because the fulfilment stores its id.
  NORVA_TRY(order::Order opened,
            settings_.Orders->OpenFulfillmentOrder(
                ctx, order::app::OpenFulfillmentOrderInput{.Meta = meta, .RestaurantID = restaurant_id,
                                                           .Mode = cmd.FulfillmentMode}));
  NORVA_TRY(Fulfillment fulfillment, NewFulfillment(NewFulfillmentInput{.ID = ids_->NewID(),
                                                                         .OrderID = opened.ID,
                                                                         .RestaurantID = restaurant_id,
                                                                         .Origin = kOriginManual,
                                                                         .Mode = cmd.FulfillmentMode,
                                                                         .Schedule = std::move(schedule),
                                                                         .Recipient = std::move(recipient),
                                                                         .AcceptedActor = kActorEmployee,
                                                                         .AcceptedEmployeeID = op.Employee.ID,
                                                                         .AcceptedAt = now}));
  // The number is put on the record before it is stored, as nothing here saves the fulfilment a
  // second time.
  NORVA_TRY_VOID(assignNumber(ctx, fulfillment, restaurant.Timezone, shared::EffectiveNodeDeviceID(meta), now));
  NORVA_TRY_VOID(repo_->CreateFulfillment(ctx, fulfillment));
  // This event carries the command id that a later call looks up, which is what makes the creation
  // repeatable.
  NORVA_TRY_VOID(fulfillmentEventWithDecision(ctx, fulfillment, meta.CommandID, kActionAccept, std::nullopt,
                                              kActorEmployee, op.Employee.ID, std::nullopt, std::nullopt, now));
  // Read before the lines are added: the opening projection records an order without lines, and
  // each AddOrderLine follows as a change of its own.
  NORVA_TRY(order::Order hydrated, settings_.Orders->HydrateOrder(ctx, opened.ID));
  if (manualOrderProjections_) {
    NORVA_TRY_VOID(manualOrderProjections_->RecordManualOpen(ctx, hydrated, fulfillment, meta, now));
  }
  for (const ManualOrderLine& line : cmd.Lines) {
    order::app::AddOrderLineCommand add;
    // The assignment replaces the whole base part, CommandID included, so the fresh id has to be
    // set after it. Without one, the lines would share the creation's command id.
    static_cast<shared::CommandMeta&>(add) = meta;
    add.CommandID = ids_->NewID();
    add.OrderID = opened.ID;
    add.MenuItemID = line.MenuItemID;
    add.Quantity = line.Quantity;
    add.SelectedModifiers = line.SelectedModifiers;
    NORVA_TRY_VOID(settings_.Orders->AddOrderLine(ctx, std::move(add)));
  }
  if (!cmd.GuestProfileID.empty()) {
    if (hydrated.Guests.empty()) return Fail(kErrDomainInvariantViolation, "order guest is missing");
    order::app::SetOrderGuestProfileCommand set;
    static_cast<shared::CommandMeta&>(set) = meta;
    set.CommandID = ids_->NewID();
    set.OrderID = opened.ID;
    // The profile goes to the order's first guest.
    set.OrderGuestID = hydrated.Guests.front().ID;
    set.GuestProfileID = cmd.GuestProfileID;
    NORVA_TRY_VOID(settings_.Orders->SetOrderGuestProfile(ctx, std::move(set)));
  }
  // Hydrated again because the earlier copy lacks the lines and the guest profile.
  NORVA_TRY(order::Order final_order, settings_.Orders->HydrateOrder(ctx, opened.ID));
  return ManualDeliveryOrderResult{
      .Order = std::move(final_order), .Fulfillment = std::move(fulfillment), .Replayed = false};
}

// Finds the result of an earlier creation without creating anything. The id is trimmed as at
// creation, an unknown one passes on the lookup's error, and no shift is looked up here.
Result<ManualDeliveryOrderResult> Service::ResolveManualDeliveryOrderAsOperator(const Context& ctx,
                                                                                const shared::CommandMeta& meta_in,
                                                                                std::string_view command_id) {
  using namespace domainerror;
  shared::CommandMeta meta = meta_in;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op, requireOperator(ctx, meta, kPermissionCreate, manual_orders::kOriginRefusal));
  const std::string id(TrimSpace(command_id));
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "command_id is required");
  NORVA_TRY(FulfillmentEvent event, repo_->FindFulfillmentEventByCommand(ctx, id));
  return manualReplay(ctx, event, op.Employee.RestaurantID);
}

}  // namespace norva::delivery::app

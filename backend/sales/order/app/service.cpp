/*
 * Opens dine-in and direct-sale orders for an operator and returns the POS behaviour settings of
 * the operator's restaurant. Creation first settles the command's metadata, then does its checks
 * and writes in one transaction: operator, shift, table, open-order limit, captured context, order
 * row, guest and event. Each step relies on the ones before it, since the operator selects the
 * shift and the shift's restaurant decides which table and limits count. The attempt is logged
 * before the transaction and the outcome after it, so a refusal inside it is reported too. The
 * optional ports are attached separately from construction.
 */
#include "backend/sales/order/app/service.h"

#include <optional>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/sales/order/app/context_capture.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"

namespace norva::order::app {

namespace service {

using namespace domainerror;

constexpr int kMinOpenOrders = 1;
// The refusal text in openOrderLimits spells out both bounds, so a change here must be made there
// as well.
constexpr int kMaxOpenOrders = 5;

// A read that finds nothing becomes the command's own refusal; other errors pass.
template <class T>
Result<T> OrRefuse(Result<T> read, std::string_view refusal) {
  // Only kErrNotFound is reworded; a store failure keeps its own error, so it is not mistaken for
  // a missing shift or cash session.
  if (!read && Is(read.error(), kErrNotFound)) return Fail(kErrDomainInvariantViolation, refusal);
  return read;
}

}  // namespace service

Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)),
      prints_(std::move(settings.Prints)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions,
                                    ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions), std::move(settings));
}

Service& Service::WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink) {
  // The pointer is replaced without a lock, so attaching a port while commands run on other
  // threads would be a data race.
  manual_order_projection_ = std::move(sink);
  return *this;
}

void Service::SetGuestProfileResolver(std::shared_ptr<GuestProfileResolver> resolver) { guests_ = std::move(resolver); }

Result<reference::POSBehaviorSettings> Service::openOrderLimits(const Context& ctx, std::string_view restaurant_id) {
  using namespace domainerror;
  NORVA_TRY(reference::POSBehaviorSettings settings, repo_->GetPOSBehaviorSettings(ctx, TrimSpace(restaurant_id)));
  // A stored limit of 0 or 6 stops the command with an invalid-operation error instead of being
  // clamped, so both policy checks compare against a limit of at least 1.
  if (settings.MaxOpenOrders < service::kMinOpenOrders || settings.MaxOpenOrders > service::kMaxOpenOrders) {
    return Fail(kErrInvalidDomainOperation, "max_open_orders must be between 1 and 5");
  }
  return settings;
}

// The count is taken before the new order is inserted, hence the >= below. With several orders
// allowed and a limit of 3, two active orders let a third in, and three refuse a fourth. When
// several are not allowed, one active order is enough to refuse, whatever the limit says.
Status Service::ensureTableOrderPolicy(const Context& ctx, std::string_view restaurant_id, std::string_view table_id) {
  using namespace domainerror;
  NORVA_TRY(reference::POSBehaviorSettings limits, openOrderLimits(ctx, restaurant_id));
  NORVA_TRY(std::vector<Order> active, repo_->ListActiveOrdersByRestaurantAndTable(ctx, restaurant_id, table_id));
  const auto count = static_cast<std::int64_t>(active.size());
  if (!limits.AllowMultipleOrdersPerTable && count > 0) {
    return Fail(kErrDomainInvariantViolation, "open order already exists for table");
  }
  if (count >= limits.MaxOpenOrders) return Fail(kErrDomainInvariantViolation, "max_open_orders reached");
  return Ok();
}

// AllowMultipleOrdersPerTable is not consulted here: one device may hold several direct sales on
// the same default table, up to MaxOpenOrders.
Status Service::ensureDirectOrderPolicy(const Context& ctx, std::string_view restaurant_id, std::string_view device_id,
                                        std::string_view table_id) {
  using namespace domainerror;
  NORVA_TRY(reference::POSBehaviorSettings limits, openOrderLimits(ctx, restaurant_id));
  NORVA_TRY(std::vector<Order> active, repo_->ListActiveDirectOrders(ctx, restaurant_id, device_id, table_id));
  if (static_cast<std::int64_t>(active.size()) >= limits.MaxOpenOrders) {
    return Fail(kErrDomainInvariantViolation, "max_open_orders reached");
  }
  return Ok();
}

Status Service::createDefaultOrderGuest(const Context& ctx, std::string_view order_id, Time at) {
  return repo_->CreateOrderGuest(
      ctx, OrderGuest{.ID = ids_->NewID(), .OrderID = std::string(order_id), .SequenceNo = 1, .CreatedAt = at,
                      .UpdatedAt = at});
}

Result<Order> Service::CreateOrder(const Context& ctx, CreateOrderCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // A blank command id gets a fresh one, so a client that retries without its own id is not
  // recognised as repeating the command.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  if (meta.Origin.empty()) meta.Origin = shared::kOriginEdgeDevice;
  // The default is filled in first, so a blank origin passes as the edge device while another
  // origin is refused. Refusals up to the audit setup below return without this method's audit
  // lines.
  if (meta.Origin != shared::kOriginEdgeDevice) {
    return Fail(kErrForbidden, "manual order creation requires edge operator origin");
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  if (cmd.GuestCount < 0) return Fail(kErrInvalidDomainOperation, "guest_count must be non-negative");
  // The mode is compared trimmed, and the order later stores the constant rather than the caller's
  // text.
  if (const std::string_view mode = TrimSpace(cmd.FulfillmentMode); !mode.empty() && mode != kFulfillmentDineIn) {
    return Fail(kErrInvalidDomainOperation, "delivery and pickup orders are created through the delivery flow");
  }

  // One reading of the clock serves the order and its first guest, so their opening, creation and
  // update times agree.
  const Time now = clock_->Now();
  shared::Audit audit = orderAudit("order.create", "write", meta);
  shared::AuditAttempt(ctx, audit, "order create requested",
                       {{"restaurant_id", logging::MaskID(cmd.RestaurantID)},
                        {"shift_id", logging::MaskID(cmd.ShiftID)},
                        {"table_id", logging::MaskID(cmd.TableID)},
                        {"guest_count", cmd.GuestCount}});

  // What the outcome line names of the order, once it is built.
  struct Built {
    std::string ID, RestaurantID, ShiftID, TableID, Status;
  };
  std::optional<Built> built;
  Result<Order> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Order> {
    // The duplicate check shares the transaction with the insert, so it belongs to the same unit
    // of work as the order it protects.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, sessions_, meta, "pos.order.create"));
    // The session check can succeed without yielding an operator; op is dereferenced from here on,
    // so that case must end here.
    if (!op) return Fail(kErrForbidden, "manual order creation requires edge operator origin");

    // The operator's own open shift: the one named, else the one they opened in their restaurant.
    constexpr std::string_view kNoShift = "open employee shift is required to create order";
    NORVA_TRY(staff::Shift shift,
              service::OrRefuse(!TrimSpace(cmd.ShiftID).empty()
                                          ? repo_->GetShift(tx_ctx, cmd.ShiftID)
                                          : repo_->GetOpenShiftByEmployee(tx_ctx, op->Employee.RestaurantID,
                                                                          op->Employee.ID),
                                      kNoShift));
    // A shift named by id may be closed or opened by someone else, so both conditions are checked
    // whichever way the shift was found.
    if (shift.Status != staff::kShiftOpen || shift.OpenedByEmployeeID != op->Employee.ID) {
      return Fail(kErrDomainInvariantViolation, "open employee shift is required for current employee to create order");
    }
    if (const std::string_view restaurant = TrimSpace(cmd.RestaurantID);
        !restaurant.empty() && restaurant != shift.RestaurantID) {
      return Fail(kErrDomainInvariantViolation, "restaurant_id не совпадает с личной сменой");
    }

    // The table named, else the default table of the sales point of the device's open cash session.
    const bool direct_sale = TrimSpace(cmd.TableID).empty();
    topology::Table table;
    if (!direct_sale) {
      // This fills the table declared above, so both branches meet in the same checks. An unknown
      // table id keeps its not-found error, unlike a missing shift or cash session.
      NORVA_TRY(table, repo_->GetTable(tx_ctx, cmd.TableID));
    } else {
      NORVA_TRY(cash::CashSession cash_session,
                service::OrRefuse(repo_->GetOpenCashSessionByDevice(tx_ctx, meta.DeviceID),
                                        "open cash session is required to create direct sale order"));
      NORVA_TRY(topology::SalesPoint sales_point, repo_->GetSalesPoint(tx_ctx, cash_session.SalesPointID));
      NORVA_TRY(table, repo_->GetTable(tx_ctx, sales_point.DefaultTableID));
    }
    // The sales point's default table is held to the same conditions as a table the operator
    // picked.
    if (!table.Active || table.RestaurantID != shift.RestaurantID || TrimSpace(table.SectionID).empty()) {
      return Fail(kErrDomainInvariantViolation,
                  "стол не активен для ресторана личной смены или не привязан к секции");
    }
    if (direct_sale) {
      NORVA_TRY_VOID(ensureDirectOrderPolicy(tx_ctx, shift.RestaurantID, meta.DeviceID, table.ID));
    } else {
      NORVA_TRY_VOID(ensureTableOrderPolicy(tx_ctx, shift.RestaurantID, table.ID));
    }

    NORVA_TRY(CapturedContext captured, captureOrderContext(tx_ctx, *repo_, meta.NodeDeviceID));
    NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(tx_ctx, shift.RestaurantID));

    // GuestCount is only the number given and does not create guest records: a count of 0 or 4
    // still leads to the single guest written below.
    Order order{.ID = ids_->NewID(),
                .EdgeOrderID = ids_->NewID(),
                .RestaurantID = shift.RestaurantID,
                .DeviceID = meta.DeviceID,
                .ShiftID = shift.ID,
                .Status = kOrderOpen,
                .TableID = table.ID,
                .TableName = table.Name,
                .FulfillmentMode = kFulfillmentDineIn,
                .GuestCount = cmd.GuestCount,
                .MenuRevision = captured.MenuRevision,
                .PricingRevision = captured.PricingRevision,
                .CurrencyCode = restaurant.Currency,
                .MenuContextJSON = std::move(captured.MenuContextJSON),
                .TaxContextJSON = std::move(captured.TaxContextJSON),
                .OpenedAt = now,
                .CreatedAt = now,
                .UpdatedAt = now};
    // Recorded before the first write, so the outcome line can name the order even when storing it
    // fails.
    built = Built{order.ID, order.RestaurantID, order.ShiftID, order.TableID, order.Status};
    NORVA_TRY_VOID(repo_->CreateOrder(tx_ctx, order));
    NORVA_TRY_VOID(createDefaultOrderGuest(tx_ctx, order.ID, now));
    // The guests are read back before the event is encoded, so the event and the returned order
    // both carry guest 1.
    NORVA_TRY(order.Guests, repo_->ListOrderGuests(tx_ctx, order.ID));
    NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, meta, "OrderCreated", EncodeOrderEvent(order)));
    return order;
  });

  std::vector<logging::Attr> attrs;
  // Empty when a check refused the command before the order was built; the outcome is then logged
  // without an order id.
  if (built) {
    audit.DataObjectID = built->ID;
    attrs = {{"restaurant_id", logging::MaskID(built->RestaurantID)},
             {"shift_id", logging::MaskID(built->ShiftID)},
             {"table_id", logging::MaskID(built->TableID)},
             {"order_status", built->Status}};
  }
  shared::AuditLifecycleOutcome(ctx, audit, "order create completed", result, std::move(attrs));
  return result;
}

// The restaurant comes from the operator's session, not from the caller. The 1 to 5 check of
// openOrderLimits is not applied, so a limit that blocks order creation can still be read here.
Result<reference::POSBehaviorSettings> Service::GetPOSBehaviorSettingsAsOperator(const Context& ctx,
                                                                                 shared::CommandMeta meta) {
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.order.view"));
  if (!op) return Fail(Error(domainerror::kErrForbidden));
  return repo_->GetPOSBehaviorSettings(ctx, op->Employee.RestaurantID);
}

}  // namespace norva::order::app

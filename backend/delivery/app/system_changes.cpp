// A provider order's later changes as the amend executor, the courier-fact executor and the operator
// edits carry them into the local order: a new ready time or recipient (fulfilment only), a basket
// change (the order, inside a savepoint) and a courier fact's local action. Every operation joins the
// caller's transaction and proves first that the local order is what the change was based on.

#include <set>
#include <unordered_map>

#include "backend/delivery/app/service.h"
#include "backend/delivery/domain/full_price.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/strings.h"

namespace norva::delivery::app {

namespace system_changes {

using namespace domainerror;

// Used chiefly for input that is malformed or incomplete; Violation below is for a well-formed
// command that disagrees with the stored order.
std::unexpected<Error> Invalid() { return Fail(kErrInvalidDomainOperation); }
std::unexpected<Error> Violation() { return Fail(kErrDomainInvariantViolation); }

// The amendments refuse to start without the caller's transaction, so that the caller's own writes
// and the local change commit or roll back together.
bool InTx(const Context& ctx) { return tx::RunnerFromContext(ctx) != nullptr; }

// Modifiers are compared position by position, so the same options in another order count as
// different.
bool SameModifiers(const std::vector<SelectedModifier>& a, const std::vector<order::LineModifier>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ModifierGroupID != b[i].ModifierGroupID || a[i].ModifierOptionID != b[i].ModifierOptionID ||
        a[i].Quantity != b[i].Quantity) {
      return false;
    }
  }
  return true;
}

// Returns a pointer into price, valid only while that price lives and its Lines are unchanged, or
// null when no line has the id.
const LinePrice* PriceLine(const Price& price, std::string_view external_line_id) {
  for (const LinePrice& l : price.Lines) {
    if (l.ExternalLineID == external_line_id) return &l;
  }
  return nullptr;
}

// Turns a provider price line into the form the order port takes. A missing line gives nullopt and
// not a zero price, so callers can tell "no price" from "free".
std::optional<order::app::ApprovedLinePrice> ApprovedOf(const LinePrice* line) {
  if (line == nullptr) return std::nullopt;
  order::app::ApprovedLinePrice price{.UnitPriceMinor = line->UnitPriceMinor};
  for (const ModifierPrice& m : line->ModifierPrices) {
    price.Modifiers.push_back({m.ModifierGroupID, m.ModifierOptionID, m.UnitPriceMinor});
  }
  return price;
}

// The write metadata of a device write of this node under the command id.
shared::CommandMeta DeviceWrite(std::string_view command_id, std::string_view node_device_id) {
  shared::CommandMeta meta;
  meta.CommandID = std::string(command_id);
  meta.NodeDeviceID = std::string(node_device_id);
  meta.DeviceID = std::string(node_device_id);
  meta.Origin = shared::kOriginEdgeDevice;
  return meta;
}

// Keeps the basket's order, which matters because these ids are passed to FullProjectionPrice
// beside an order laid out in that same sequence.
std::vector<std::string> IDsOf(const std::vector<BasketLine>& lines) {
  std::vector<std::string> ids;
  ids.reserve(lines.size());
  for (const BasketLine& l : lines) ids.push_back(l.ExternalLineID);
  return ids;
}

}  // namespace system_changes

// The wrapped error marks the case as needing price approval, while the payload carries the
// calculated price and menu revision for whoever handles it.
Error NewAmendmentPriceMismatch(AmendmentPriceMismatch mismatch) {
  return Error::Wrapping(kAmendmentPriceMismatchText, {Error(domainerror::kErrDeliveryPriceApprovalRequired)})
      .WithPayload(std::move(mismatch));
}

const AmendmentPriceMismatch* AsAmendmentPriceMismatch(const Error& err) { return As<AmendmentPriceMismatch>(err); }

Result<order::Order> orderForExternalBasket(const order::Order* order, const std::vector<BasketLine>& basket,
                                            const ExternalLineBindingMap& bindings) {
  using namespace system_changes;
  if (order == nullptr || basket.empty() || bindings.size() != basket.size()) return Violation();
  // The keys are views into the ids of the caller's order, which must stay unchanged while this
  // map and the used set are in use.
  std::unordered_map<std::string_view, const order::OrderLine*> active;
  for (const order::OrderLine& line : order->Lines) {
    if (line.Status == order::kLineActive) active.emplace(line.ID, &line);
  }
  // Equal counts, together with the duplicate test below, prove that no active line is left out.
  // Two basket lines against three active ones fail here, even if both are bound correctly.
  if (active.size() != basket.size()) return Violation();
  // Copying the whole order keeps its header fields, such as MenuRevision, which the basket change
  // reads from the laid-out result.
  order::Order out = *order;
  out.Lines.clear();
  std::set<std::string_view> used;
  for (const BasketLine& b : basket) {
    auto bound = bindings.find(b.ExternalLineID);
    if (bound == bindings.end()) return Violation();
    auto it = active.find(bound->second);
    // A binding to a voided or unknown line is refused, and so are two external lines bound to the
    // same local line.
    if (it == active.end() || !used.insert(it->first).second) return Violation();
    const order::OrderLine& line = *it->second;
    if (line.MenuItemID != b.MenuItemID || line.Quantity != b.Quantity || !SameModifiers(b.Modifiers, line.Modifiers)) {
      return Violation();
    }
    out.Lines.push_back(line);
  }
  return out;
}

// What every provider change is checked against: the accepted intake, its open order on this node and
// the order's provider fulfilment.
struct Service::SystemTarget {
  Intake In;
  order::Order Order;
  // The changes below modify F in place through a reference and then move it out as their result.
  Fulfillment F;
};

// Loads intake, order and fulfilment in turn, each found through the one before, and checks the
// first two against the command. The fulfilment's own fields are left to the callers, since the
// ready time change checks more of them than the recipient change does.
Result<Service::SystemTarget> Service::systemTarget(const Context& ctx, const ChangeSystemRecipientCommand& cmd) {
  using namespace system_changes;
  NORVA_TRY(Intake in, repo_->GetDeliveryIntake(ctx, cmd.DeliveryOrderID));
  if (in.State != kIntakeAccepted || !in.OrderID || in.OrderID->empty() || in.IntegrationID != cmd.IntegrationID ||
      in.RestaurantID != cmd.RestaurantID) {
    return Violation();
  }
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, *in.OrderID));
  // Device and edge order id must match as well as the restaurant, which ties the change to the
  // node holding the order. Closed or cancelled orders and guest settlements are refused.
  if (order.RestaurantID != cmd.RestaurantID || order.DeviceID != cmd.NodeDeviceID ||
      order.EdgeOrderID != cmd.EdgeOrderID || order.Status != order::kOrderOpen ||
      order.Purpose == order::kPurposeGuestSettlement) {
    return Violation();
  }
  NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(ctx, order.ID));
  return SystemTarget{.In = std::move(in), .Order = std::move(order), .F = std::move(f)};
}

// ---------------------------------------------------------------------------------------------
// ready time and recipient

Result<Fulfillment> Service::ChangeSystemReadyAt(const Context& ctx, const ChangeSystemReadyAtCommand& cmd) {
  // The provider's own change is recorded under the system actor, without an employee or a reason.
  return changeSystemReadyAt(ctx, kActorSystem, std::nullopt, std::nullopt, cmd);
}

// Moves the ready time after proving that the fulfilment, the bound lines and the current price
// still equal the command's base. The actor, employee and reason go only into the recorded event;
// they do not alter the checks.
Result<Fulfillment> Service::changeSystemReadyAt(const Context& ctx, std::string_view actor_type,
                                                 const std::optional<std::string>& employee_id,
                                                 const std::optional<std::string>& reason,
                                                 const ChangeSystemReadyAtCommand& cmd) {
  using namespace system_changes;
  for (const std::string* id : {&cmd.CommandID, &cmd.DeliveryOrderID, &cmd.IntegrationID, &cmd.RestaurantID,
                                &cmd.NodeDeviceID, &cmd.EdgeOrderID, &cmd.Mode}) {
    if (id->empty()) return Invalid();
  }
  if (cmd.BaseReadyAt == Time{} || cmd.ReadyAt.UTC == Time{}) return Invalid();
  if (!InTx(ctx)) return Fail(kErrInvalidDomainOperation, "system amendment requires an open transaction");
  if (cmd.ExpectedPriceSnapshot.empty()) return Invalid();
  NORVA_TRY_VOID(ValidateBasket(cmd.BaseBasket, cmd.ExpectedPrice));
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), DeviceWrite(cmd.CommandID, cmd.NodeDeviceID)));
  if (!settings_.Orders || !settings_.Pricing) {
    return Fail(kErrDomainInvariantViolation, "order and pricing ports are not configured");
  }

  // Reads and writes inside the lambda use tx_ctx and not ctx, so that they run in the joined
  // transaction.
  return withinTxValue<Fulfillment>(ctx, [&](const Context& tx_ctx) -> Result<Fulfillment> {
    NORVA_TRY(SystemTarget t, systemTarget(tx_ctx, cmd));
    Fulfillment& f = t.F;
    // Comparing ReadyAt with the command's base refuses a change computed from an outdated time:
    // if the base says 18:00 and the fulfilment has since moved to 18:20, nothing is written.
    if (f.DeliveryOrderID != cmd.DeliveryOrderID || f.Origin != kOriginSystem || f.RestaurantID != cmd.RestaurantID ||
        f.Mode != cmd.Mode || f.ReadyAt != cmd.BaseReadyAt) {
      return Violation();
    }
    NORVA_TRY(ExternalLineBindingMap bindings,
              repo_->GetExactExternalLineBindings(tx_ctx, cmd.DeliveryOrderID, cmd.ExternalLineIDs));
    NORVA_TRY(order::Order hydrated, settings_.Orders->HydrateOrder(tx_ctx, t.Order.ID));
    // The order laid out in basket order: every base line bound to the active line it names. After a
    // basket change the order also holds voided lines and lines added at its end, so positions of the
    // stored order alone would not prove the base.
    if (cmd.BaseBasket.size() != cmd.ExternalLineIDs.size()) return Violation();
    // The ids must equal the basket's ids at the same positions, because the basket lays out the
    // order while the id list labels the projected price. The size check above keeps the index in
    // range.
    for (std::size_t i = 0; i < cmd.BaseBasket.size(); ++i) {
      if (cmd.BaseBasket[i].ExternalLineID != cmd.ExternalLineIDs[i]) return Violation();
    }
    NORVA_TRY(order::Order laid, orderForExternalBasket(&hydrated, cmd.BaseBasket, bindings));
    NORVA_TRY(pricing::CalculationResult calc, settings_.Pricing->CalculateOrderPricing(tx_ctx, t.Order.ID));
    if (calc.CurrencyCode != cmd.ExpectedPrice.Currency || calc.Lines.size() != cmd.BaseBasket.size()) {
      return Violation();
    }
    // An empty comparison means that no price differs.
    if (!ComparePrices(priceFromCalculation(laid, cmd.BaseBasket, calc), cmd.ExpectedPrice).empty()) {
      return Violation();
    }
    NORVA_TRY(std::string block, FullProjectionPrice(laid, cmd.ExpectedPrice.Currency, cmd.ExternalLineIDs, calc));
    // Matching prices are not enough on their own: the full projection built from the same
    // calculation must also equal the snapshot the command was based on.
    if (!equalProjectionJSON(block, cmd.ExpectedPriceSnapshot)) return Violation();

    NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(tx_ctx, cmd.RestaurantID));
    NORVA_TRY(Configuration config, currentConfiguration(tx_ctx, restaurant));
    if (!config.Published || !config.Configuration) return Fail(ErrOrderingUnavailable);
    ScheduleConfiguration schedule = *config.Configuration;
    // The schedule is judged by the preparation time stored on this fulfilment and not by the one
    // now published, so a later settings change does not alter the preparation time of an accepted
    // order.
    schedule.PickupPreparationMinutes = f.PreparationMinutes;
    const Time now = clock_->Now();
    // Immediate fulfilment is switched off, so the request rests on the explicit ready time.
    NORVA_TRY(AcceptedSchedule accepted,
              AcceptSchedule(cmd.RestaurantID, f.Mode, now,
                             ScheduleRequest{.AllowImmediate = false, .ReadyAt = cmd.ReadyAt, .Configuration = schedule}));
    // The state and version are taken before f is modified: the event needs the earlier state, and
    // the update is given the version that was read.
    const std::string from = f.State;
    const std::int64_t read_version = f.Version;
    NORVA_TRY_VOID(f.ChangeSystemReadyAt(now, accepted));
    NORVA_TRY_VOID(repo_->UpdateSystemFulfillmentReadyAt(tx_ctx, f, read_version));
    NORVA_TRY_VOID(fulfillmentEventWithDecision(tx_ctx, f, cmd.CommandID, kActionChangeReadyAt, from, actor_type,
                                                employee_id, reason, std::nullopt, now));
    return std::move(f);
  });
}

// Changes only the recipient, so unlike the ready time change it needs neither the order and
// pricing ports nor a proof of the price.
Result<Fulfillment> Service::ChangeSystemRecipient(const Context& ctx, const ChangeSystemRecipientCommand& cmd) {
  using namespace system_changes;
  for (const std::string* id :
       {&cmd.CommandID, &cmd.DeliveryOrderID, &cmd.IntegrationID, &cmd.RestaurantID, &cmd.NodeDeviceID, &cmd.EdgeOrderID}) {
    if (id->empty()) return Invalid();
  }
  if (!InTx(ctx)) return Fail(kErrInvalidDomainOperation, "system amendment requires an open transaction");
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), DeviceWrite(cmd.CommandID, cmd.NodeDeviceID)));

  return withinTxValue<Fulfillment>(ctx, [&](const Context& tx_ctx) -> Result<Fulfillment> {
    NORVA_TRY(SystemTarget t, systemTarget(tx_ctx, cmd));
    Fulfillment& f = t.F;
    if (f.DeliveryOrderID != cmd.DeliveryOrderID || f.Origin != kOriginSystem || f.RestaurantID != cmd.RestaurantID) {
      return Violation();
    }
    // The bindings themselves are not used here; the read serves as a check, and its failure stops
    // the change before anything is written.
    NORVA_TRY_VOID(repo_->GetExactExternalLineBindings(tx_ctx, cmd.DeliveryOrderID, cmd.ExternalLineIDs));
    // Normalization depends on the stored fulfilment's mode, so it has to wait until the target is
    // loaded.
    NORVA_TRY(Recipient normalized, NormalizeRecipient(f.Mode, kOriginSystem, cmd.Recipient));
    const Time now = clock_->Now();
    // Captured before the change to f, for the event and for the update's version argument.
    const std::string from = f.State;
    const std::int64_t read_version = f.Version;
    NORVA_TRY_VOID(f.ChangeSystemRecipient(now, normalized));
    NORVA_TRY_VOID(repo_->UpdateSystemFulfillmentRecipient(tx_ctx, f, read_version));
    NORVA_TRY_VOID(fulfillmentEventWithDecision(tx_ctx, f, cmd.CommandID, kActionChangeRecipient, from, kActorSystem,
                                                std::nullopt, std::nullopt, std::nullopt, now));
    return std::move(f);
  });
}

// ---------------------------------------------------------------------------------------------
// the basket

Status Service::ChangeSystemBasketQuantities(const Context& ctx, const ChangeSystemBasketQuantitiesCommand& cmd) {
  // Unapproved and kept: the writes stay only if the calculated projection equals the provider's
  // candidate snapshot. The string is empty in this mode, so only the status is passed on.
  NORVA_TRY_VOID(changeSystemBasketQuantities(ctx, cmd, false, true, false));
  return Ok();
}

Result<std::string> Service::ApplyApprovedSystemBasketQuantities(const Context& ctx,
                                                                 const ChangeSystemBasketQuantitiesCommand& cmd) {
  // Approved and kept: the provider's prices are put on the lines, the writes stay, and the
  // resulting price projection is returned.
  return changeSystemBasketQuantities(ctx, cmd, true, true, false);
}

Result<std::string> Service::EvaluateApprovedSystemBasketQuantities(const Context& ctx,
                                                                    const ChangeSystemBasketQuantitiesCommand& cmd) {
  // Runs the same writes as the approved change but discards the savepoint at the end, so the
  // caller gets the resulting projection while the order stays as it was.
  return changeSystemBasketQuantities(ctx, cmd, true, false, false);
}

// Proves the base, applies the differences inside a savepoint and prices the result. With approved
// set, the command's candidate prices are written onto the lines; keep decides whether a
// successful result stays; local accepts a candidate without a price snapshot and skips the
// comparison with one.
Result<std::string> Service::changeSystemBasketQuantities(const Context& ctx,
                                                          const ChangeSystemBasketQuantitiesCommand& cmd, bool approved,
                                                          bool keep, bool local) {
  using namespace system_changes;
  for (const std::string* field : {&cmd.CommandID, &cmd.DeliveryOrderID, &cmd.IntegrationID, &cmd.RestaurantID,
                                   &cmd.NodeDeviceID, &cmd.EdgeOrderID, &cmd.Mode, &cmd.BasePriceSnapshot}) {
    if (field->empty()) return Invalid();
  }
  if (!local && cmd.CandidatePriceSnapshot.empty()) return Invalid();
  if (!InTx(ctx)) return Fail(kErrInvalidDomainOperation, "basket amendment requires an open transaction");
  NORVA_TRY_VOID(ValidateBasket(cmd.BaseBasket, cmd.BasePrice));
  // For a local change the candidate's lines are validated without its price, but its currency
  // must equal the base's, because the result is projected in the candidate's currency.
  if (local) {
    if (cmd.CandidatePrice.Currency != cmd.BasePrice.Currency) return Violation();
    NORVA_TRY_VOID(ValidateBasketLines(cmd.CandidateBasket));
  } else {
    NORVA_TRY_VOID(ValidateBasket(cmd.CandidateBasket, cmd.CandidatePrice));
  }
  // The loop over the base basket below indexes ExternalLineIDs by position and relies on equal
  // sizes.
  if (cmd.BaseBasket.size() != cmd.ExternalLineIDs.size()) return Violation();
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), DeviceWrite(cmd.CommandID, cmd.NodeDeviceID)));
  if (!settings_.Orders || !settings_.Pricing) {
    return Fail(kErrDomainInvariantViolation, "order and pricing ports are not configured");
  }

  return withinTxValue<std::string>(ctx, [&](const Context& tx_ctx) -> Result<std::string> {
    // The target: a scheduled provider fulfilment of this delivery order.
    NORVA_TRY(Intake in, repo_->GetDeliveryIntake(tx_ctx, cmd.DeliveryOrderID));
    if (in.State != kIntakeAccepted || !in.OrderID || in.OrderID->empty() || in.IntegrationID != cmd.IntegrationID ||
        in.RestaurantID != cmd.RestaurantID) {
      return Violation();
    }
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, *in.OrderID));
    if (order.RestaurantID != cmd.RestaurantID || order.DeviceID != cmd.NodeDeviceID ||
        order.EdgeOrderID != cmd.EdgeOrderID || order.Status != order::kOrderOpen ||
        order.Purpose == order::kPurposeGuestSettlement || order.FulfillmentMode != cmd.Mode) {
      return Violation();
    }
    NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(tx_ctx, order.ID));
    // A basket can change only while the fulfilment is still scheduled. An origin, restaurant or
    // mode that does not match ends in the same transition error as a later state.
    if (f.Origin != kOriginSystem || f.DeliveryOrderID != cmd.DeliveryOrderID || f.RestaurantID != cmd.RestaurantID ||
        f.Mode != cmd.Mode || f.State != kStateScheduled) {
      return Fail(kErrStateTransitionNotAllowed);
    }

    // The base the provider changed must be the order's own layout of its bound lines.
    NORVA_TRY(ExternalLineBindingMap bindings,
              repo_->GetExactExternalLineBindings(tx_ctx, cmd.DeliveryOrderID, cmd.ExternalLineIDs));
    NORVA_TRY(order::Order hydrated, settings_.Orders->HydrateOrder(tx_ctx, order.ID));
    NORVA_TRY(order::Order laid, orderForExternalBasket(&hydrated, cmd.BaseBasket, bindings));

    // What the candidate changes: quantities, removed lines and new lines.
    std::unordered_map<std::string_view, const BasketLine*> candidates;
    // The map holds pointers into the command's basket, which outlives the lambda's work.
    for (const BasketLine& c : cmd.CandidateBasket) candidates.emplace(c.ExternalLineID, &c);
    std::vector<order::app::SystemDeliveryQuantityChange> quantities;
    std::vector<std::string> removals;
    std::set<std::string_view> base_ids;
    // Sorts each base line into kept, changed or removed. With base A×1, B×2 and candidate A×3,
    // C×1, A becomes a quantity change to 3, B a removal, and C an addition in the loop after this
    // one.
    for (std::size_t i = 0; i < cmd.BaseBasket.size(); ++i) {
      const BasketLine& b = cmd.BaseBasket[i];
      if (b.ExternalLineID != cmd.ExternalLineIDs[i]) return Violation();
      base_ids.insert(b.ExternalLineID);
      // The lookup cannot throw, because orderForExternalBasket has already found a binding for
      // every base line.
      const std::string& local_line = bindings.at(b.ExternalLineID);
      auto c = candidates.find(b.ExternalLineID);
      if (c == candidates.end()) {
        removals.push_back(local_line);
        continue;
      }
      // A kept external id must keep its menu item and modifiers. A different item or selection
      // has to arrive under a new external id, as a removal plus an addition.
      if (c->second->MenuItemID != b.MenuItemID || c->second->Modifiers != b.Modifiers) return Violation();
      if (c->second->Quantity != b.Quantity) {
        quantities.push_back({.LocalLineID = local_line, .MenuItemID = b.MenuItemID, .Quantity = c->second->Quantity});
      }
    }
    // Additions keep the candidate's order; the lines created for them are later matched by
    // position.
    std::vector<const BasketLine*> additions;
    for (const BasketLine& c : cmd.CandidateBasket) {
      if (!base_ids.contains(c.ExternalLineID)) additions.push_back(&c);
    }
    // A candidate that differs only in price is refused, since this operation needs at least one
    // change to the lines themselves.
    if (quantities.empty() && removals.empty() && additions.empty()) return Violation();

    // The base price must be the order's price now; nothing is written before that holds.
    NORVA_TRY(pricing::CalculationResult base_calc, settings_.Pricing->CalculateOrderPricing(tx_ctx, order.ID));
    // The comparison uses the order before any change, so a price that has drifted since the
    // provider's base stops the amendment while there is still nothing to undo.
    if (!ComparePrices(priceFromCalculation(laid, cmd.BaseBasket, base_calc), cmd.BasePrice).empty()) {
      return Violation();
    }
    NORVA_TRY(std::string base_block,
              FullProjectionPrice(laid, cmd.BasePrice.Currency, cmd.ExternalLineIDs, base_calc));
    if (!equalProjectionJSON(base_block, cmd.BasePriceSnapshot)) return Violation();

    // Changes run in a savepoint: from here every failure discards it first.
    NORVA_TRY_VOID(repo_->BeginDeliveryEvaluation(tx_ctx));
    // Returns the original error once the savepoint is discarded. If the discard itself fails,
    // that failure is returned instead, as the order's state is then in doubt.
    const auto discard = [&](Error err) -> Error {
      auto st = repo_->DiscardDeliveryEvaluation(tx_ctx);
      if (st) return err;
      return Error::Wrapping("discard delivery evaluation: " + st.error().message(), {st.error()});
    };
    // Holding the writes in one lambda lets its early returns leave through a single place, where
    // the savepoint is discarded.
    const auto body = [&]() -> Result<std::string> {
      // Quantities first.
      if (!quantities.empty()) {
        NORVA_TRY_VOID(settings_.Orders->ChangeSystemDeliveryQuantities(tx_ctx, order.ID, cmd.NodeDeviceID,
                                                                        cmd.CommandID, quantities));
      }
      // Then the lines voided and added, the added ones bound at the next revision.
      if (!additions.empty() || !removals.empty()) {
        std::vector<order::app::SystemDeliveryOrderLine> lines;
        for (const BasketLine* a : additions) {
          order::app::SystemDeliveryOrderLine line{.MenuItemID = a->MenuItemID, .Quantity = a->Quantity};
          for (const SelectedModifier& m : a->Modifiers) {
            line.SelectedModifiers.push_back({m.ModifierGroupID, m.ModifierOptionID, m.Quantity});
          }
          // Without approval no price is passed for a new line. With approval, a line absent from
          // the candidate price also leaves ApprovedPrice empty and does not fail here.
          if (approved) line.ApprovedPrice = ApprovedOf(PriceLine(cmd.CandidatePrice, a->ExternalLineID));
          lines.push_back(std::move(line));
        }
        NORVA_TRY(std::vector<order::OrderLine> created,
                  settings_.Orders->ChangeSystemDeliveryBasketLines(tx_ctx, order.ID, cmd.NodeDeviceID, cmd.CommandID,
                                                                    cmd.IntegrationID, lines, removals));
        // Guards the pairing below, where created[i] is taken as the local line of additions[i].
        if (created.size() != additions.size()) return Invalid();
        if (!additions.empty()) {
          // New bindings belong to the revision after the base: a BaseRevision of 4 binds them at
          // 5. A base below 1 is refused, but a change that only removes lines does not need one.
          if (cmd.BaseRevision < 1) return Invalid();
          std::vector<ExternalLineBinding> bound;
          for (std::size_t i = 0; i < additions.size(); ++i) bound.push_back({additions[i]->ExternalLineID, created[i].ID});
          NORVA_TRY_VOID(repo_->BindExternalLines(tx_ctx, cmd.DeliveryOrderID, cmd.CommandID, cmd.BaseRevision + 1,
                                                  bound, clock_->Now()));
        }
      }
      // The provider's own prices on the lines it kept.
      if (approved) {
        std::vector<order::app::SystemDeliveryPriceChange> prices;
        for (const BasketLine& c : cmd.CandidateBasket) {
          // Added lines are skipped because their approved price was already passed when they were
          // created.
          if (!base_ids.contains(c.ExternalLineID)) continue;
          auto price = ApprovedOf(PriceLine(cmd.CandidatePrice, c.ExternalLineID));
          // A kept line must have a provider price; without one the whole change fails and is
          // discarded.
          if (!price) return Invalid();
          prices.push_back({.LocalLineID = bindings.at(c.ExternalLineID), .MenuItemID = c.MenuItemID,
                            .ApprovedPrice = std::move(*price)});
        }
        if (!prices.empty()) {
          NORVA_TRY_VOID(settings_.Orders->ChangeSystemDeliveryLinePrices(tx_ctx, order.ID, cmd.NodeDeviceID,
                                                                          cmd.CommandID, prices));
        }
      }
      // The candidate priced as the order now stands.
      NORVA_TRY(order::Order after, settings_.Orders->HydrateOrder(tx_ctx, order.ID));
      const std::vector<std::string> candidate_ids = IDsOf(cmd.CandidateBasket);
      // The bindings are read again because the earlier map covers only the base lines and lacks
      // those just added.
      NORVA_TRY(ExternalLineBindingMap candidate_bindings,
                repo_->GetExactExternalLineBindings(tx_ctx, cmd.DeliveryOrderID, candidate_ids));
      // Laying out the reloaded order also proves the writes: it fails unless the active lines now
      // match the candidate exactly in item, quantity and modifiers.
      NORVA_TRY(order::Order candidate_laid, orderForExternalBasket(&after, cmd.CandidateBasket, candidate_bindings));
      NORVA_TRY(pricing::CalculationResult calc, settings_.Pricing->CalculateOrderPricing(tx_ctx, order.ID));
      NORVA_TRY(std::string block, FullProjectionPrice(candidate_laid, cmd.CandidatePrice.Currency, candidate_ids, calc));
      // Approved and local changes take the calculated projection as their result; the checks
      // below apply only to a provider change that has not been approved.
      if (approved || local) return block;
      if (equalProjectionJSON(block, cmd.CandidatePriceSnapshot)) return block;
      // A real price difference is returned as a mismatch that carries the calculated projection,
      // so it can go to approval. If the prices agree and only the projection differs, approval
      // would not help, and it counts as an invariant violation.
      if (!ComparePrices(priceFromCalculation(candidate_laid, cmd.CandidateBasket, calc), cmd.CandidatePrice).empty()) {
        return Fail(NewAmendmentPriceMismatch({.CalculatedPriceJSON = block, .MenuRevision = candidate_laid.MenuRevision}));
      }
      return Fail(Error(kErrDomainInvariantViolation));
    };
    auto outcome = body();
    // The savepoint must be discarded before the error leaves, because the caller's transaction
    // may go on after a failed amendment.
    if (!outcome) return Fail(discard(outcome.error()));
    // Keep the writes or discard them.
    const bool stays = keep && (approved || local || equalProjectionJSON(*outcome, cmd.CandidatePriceSnapshot));
    if (stays) {
      NORVA_TRY_VOID(repo_->KeepDeliveryEvaluation(tx_ctx));
    } else {
      NORVA_TRY_VOID(repo_->DiscardDeliveryEvaluation(tx_ctx));
    }
    // The projection is handed out only for approved or local changes; for the plain provider
    // change, success alone is the answer.
    if (!approved && !local) return std::string();
    return std::move(*outcome);
  });
}

// Finds the local order of a delivery order. An intake that is not accepted, or has no order id
// yet, is reported as not found and not as a violation.
Result<std::string> Service::systemOrderID(const Context& ctx, std::string_view delivery_order_id) {
  NORVA_TRY(Intake in, repo_->GetDeliveryIntake(ctx, delivery_order_id));
  if (in.State != kIntakeAccepted || !in.OrderID || in.OrderID->empty()) return Fail(domainerror::kErrNotFound);
  return *in.OrderID;
}

// ---------------------------------------------------------------------------------------------
// courier facts

Result<Fulfillment> Service::ApplyExternalFulfillment(const Context& ctx, const ExternalFulfillmentCommand& cmd) {
  using namespace system_changes;
  if (cmd.CommandID.empty() || cmd.DeliveryOrderID.empty() || cmd.IntegrationID.empty() || cmd.RestaurantID.empty() ||
      cmd.OccurredAt == Time{} || !InTx(ctx)) {
    return Invalid();
  }
  // Only these three actions can come from a courier fact; others are refused before any read.
  if (cmd.Action != kActionHandOver && cmd.Action != kActionComplete && cmd.Action != kActionReportProblem) {
    return Invalid();
  }
  return withinTxValue<Fulfillment>(ctx, [&](const Context& tx_ctx) -> Result<Fulfillment> {
    NORVA_TRY(Intake in, repo_->GetDeliveryIntake(tx_ctx, cmd.DeliveryOrderID));
    if (in.State != kIntakeAccepted || !in.OrderID || in.OrderID->empty() || in.IntegrationID != cmd.IntegrationID ||
        in.RestaurantID != cmd.RestaurantID) {
      return Violation();
    }
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, *in.OrderID));
    // Only a cancelled order blocks a courier fact. An order that is no longer open still passes,
    // unlike in systemTarget, so a hand-over or completion can be recorded after the order is
    // closed.
    if (order.Status == order::kOrderCancelled) return Fail(kErrStateTransitionNotAllowed);
    NORVA_TRY(Fulfillment f, repo_->GetFulfillmentByOrder(tx_ctx, order.ID));
    // Courier facts apply to provider orders in delivery mode; a pickup fulfilment is refused
    // here.
    if (f.DeliveryOrderID != cmd.DeliveryOrderID || f.RestaurantID != cmd.RestaurantID || f.Origin != kOriginSystem ||
        f.Mode != order::kFulfillmentDelivery) {
      return Violation();
    }
    // Read before Apply changes f, so that the update is given the version that was loaded.
    const std::int64_t read_version = f.Version;
    // The time used is when the courier's action occurred, not the node's clock, and the event
    // below carries the same time. Apply returns the earlier state for that event.
    NORVA_TRY(std::string from, f.Apply(cmd.Action, cmd.Reason, cmd.OccurredAt));
    NORVA_TRY_VOID(repo_->UpdateFulfillmentState(tx_ctx, f, read_version));
    std::optional<std::string> reason;
    // An empty reason is recorded as absent and not as an empty text.
    if (!cmd.Reason.empty()) reason = cmd.Reason;
    NORVA_TRY_VOID(fulfillmentEventWithDecision(tx_ctx, f, cmd.CommandID, cmd.Action, from, kActorIntegration,
                                                std::nullopt, reason, std::nullopt, cmd.OccurredAt));
    return f;
  });
}

}  // namespace norva::delivery::app

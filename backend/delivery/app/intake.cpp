// Provider intakes: the submission with its admission and trial pricing, the fulfilment of an
// accepted provider order, operator decisions, the expiry run and the price-approval checks.

#include "backend/commandkit/audit.h"
#include "backend/delivery/app/service.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/sales/order/domain/menu_context.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/pricing/external.h"

namespace norva::delivery::app {

namespace intake {

using namespace domainerror;

// A limit outside 1 to 200 falls back to this default instead of being clamped, so a request for
// 500 entries lists 50, not 200.
constexpr int kDefaultListLimit = 50;
constexpr int kMaxListLimit = 200;
// This text serves twice: decideIntake returns it for a foreign origin, and each requireOperator
// call here passes it along as the refusal message.
constexpr char kDecisionRefusal[] = "delivery intake decision requires edge operator origin";
constexpr char kNoManager[] = "manager override permission is required";

shared::Audit IntakeAudit(std::string action, std::string object_id, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.delivery",
                       .Action = std::move(action),
                       .DataObject = "delivery_intake",
                       .DataObjectID = std::move(object_id),
                       .DataDirection = "write",
                       .Meta = meta};
}

// An empty origin counts as the edge device, so a caller that leaves Origin unset is let through,
// and any other named origin is refused.
bool FromEdgeDevice(const shared::CommandMeta& meta) {
  return meta.Origin.empty() || meta.Origin == shared::kOriginEdgeDevice;
}

bool HasPermission(const shared::OperatorContext& op, std::string_view permission) {
  for (const std::string& p : op.Permissions) {
    if (p == permission) return true;
  }
  return false;
}

// The record the payload hash is taken over, keys in this order.
struct PayloadRecord {
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string RestaurantID;
  IntakeRequest Request;
};
// The JSON names and their order feed the stored payload hash. Renaming or reordering a key
// changes the hash of an unchanged submission, and its repetition would then be refused as a
// reused idempotency key instead of being replayed.
NORVA_JSON_RECORD(PayloadRecord, (DeliveryOrderID, "delivery_order_id"), (IntegrationID, "integration_id"),
                  (RestaurantID, "restaurant_id"), (Request, "request"));

// The refusal code of a trial or admission error, or none when the error is to fail the submission.
std::optional<std::string> BasketRefusal(const Error& err) {
  // The two schedule errors keep their own reason codes, while sale, menu and lookup errors all
  // collapse into the invalid-basket code. An error that matches none of them gives nullopt, and
  // SubmitSystemIntake then returns it instead of recording a rejected intake.
  if (Is(err, delivery::ErrReadyAtExpired)) return std::string(kIntakeReasonReadyAtExpired);
  if (Is(err, delivery::ErrOrderingUnavailable)) return std::string(kIntakeReasonOrderingUnavailable);
  if (Is(err, kErrSaleUnavailable) || Is(err, kErrNotFound) || Is(err, kErrInvalidDomainOperation) ||
      Is(err, kErrMenuItemOfAnotherSource) || Is(err, kErrQuarantinedItemRequiresExternalOrder) ||
      Is(err, order::kErrMenuItemNotInOrderContext)) {
    return std::string(kIntakeReasonBasketInvalid);
  }
  return std::nullopt;
}

// The manager-PIN search reads through the delivery repository.
class PinReader final : public auth::app::ManagerPinReader {
 public:
  // The reader borrows the repository by reference and must not outlive it. Both users build it on
  // the stack for a single Prepare or Resolve call.
  explicit PinReader(Repository& repo) : repo_(repo) {}
  Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                 std::string_view restaurant_id) override {
    return repo_.ListEmployeesByRestaurant(ctx, restaurant_id);
  }
  Result<staff::Role> GetRole(const Context& ctx, std::string_view role_id) override {
    return repo_.GetRole(ctx, role_id);
  }

 private:
  Repository& repo_;
};

}  // namespace intake

// Created is an order written inside an evaluation that is still open when trialOrder returns.
// Whether it lasts depends on the caller's next KeepDeliveryEvaluation or
// DiscardDeliveryEvaluation; Local is the price calculated from that same order.
struct Service::Trial {
  order::app::SystemDeliveryOrderResult Created;
  Price Local;
};

// Exactly one of Kept and Comparison, or neither (prices agree, the gate is closed).
struct Service::Evaluation {
  std::optional<order::app::SystemDeliveryOrderResult> Kept;
  std::optional<PriceComparison> Comparison;
};

// What a decision's work receives from the frame.
struct Service::Decision {
  shared::OperatorContext Operator;
  // This is the intake as read in the decision's transaction, after the restaurant and version
  // checks. The work receives it const, so each decision copies it before changing it.
  delivery::Intake Intake;
  // One clock reading serves the whole decision, so the ready-time check, the intake's stamps and
  // the event's time cannot disagree.
  Time Now{};
  std::string CommandID;
  std::string NodeDeviceID;
};

Service& Service::WithDecisionOutcomeSink(std::shared_ptr<DecisionOutcomeSink> sink) {
  decisionOutcomes_ = std::move(sink);
  return *this;
}

Service& Service::WithNumberRequestSink(std::shared_ptr<NumberRequestSink> sink, Duration retry) {
  numberRequests_ = std::move(sink);
  // A zero or negative retry leaves the interval already set in place, so passing zero installs
  // the sink without touching the interval.
  if (retry > Duration::zero()) numberRequestRetry_ = retry;
  return *this;
}

// The hash must be taken after the ids are trimmed and the recipient is normalised, or the same
// order sent with a stray space would look like a different payload. The command id and the node
// device are not part of it: the command id is compared separately on replay, and a repeat through
// another node device still matches.
std::string intakePayloadHash(const SubmitSystemIntakeCommand& cmd) {
  return shared::SHA256Hex(json::EncodeScriptSafeText(intake::PayloadRecord{.DeliveryOrderID = cmd.DeliveryOrderID,
                                                                            .IntegrationID = cmd.IntegrationID,
                                                                            .RestaurantID = cmd.RestaurantID,
                                                                            .Request = cmd.Request}));
}

// Builds a comparable price from an order and its calculation. Order lines and basket lines are
// paired by index, so both must be in the same order; trialOrder checks beforehand that their
// counts agree.
Price priceFromCalculation(const order::Order& order, const std::vector<BasketLine>& basket,
                           const pricing::CalculationResult& calc) {
  Price out{.Currency = calc.CurrencyCode,
            .SubtotalMinor = calc.SubtotalMinor,
            .DiscountMinor = calc.DiscountTotalMinor,
            .FeeMinor = calc.SurchargeTotalMinor,
            .TaxMinor = calc.TaxAddedTotalMinor,
            .TotalMinor = calc.GrandTotalMinor};
  for (std::size_t i = 0; i < order.Lines.size(); ++i) {
    const order::OrderLine& line = order.Lines[i];
    // The unit price comes from the order line, while the subtotal is looked up in the calculation
    // by order line id. An order line beyond the end of the basket gets an empty external id
    // instead of an out-of-range read.
    LinePrice lp{.ExternalLineID = i < basket.size() ? basket[i].ExternalLineID : std::string(),
                 .Quantity = line.Quantity,
                 .UnitPriceMinor = line.UnitPrice};
    // The breakdown is searched by id, so its order does not matter. Without a matching entry the
    // line's subtotal keeps its default value.
    for (const pricing::LineBreakdown& b : calc.Lines) {
      if (b.OrderLineID == line.ID) {
        lp.SubtotalMinor = b.SubtotalMinor;
        break;
      }
    }
    for (const order::LineModifier& m : line.Modifiers) {
      lp.ModifierPrices.push_back({m.ModifierGroupID, m.ModifierOptionID, m.Quantity, m.UnitPrice});
    }
    out.Lines.push_back(std::move(lp));
  }
  return out;
}

// Puts together what an approver decides on: Differences is the local price against the declared
// one, Remaining is what still differs once the declared unit prices are applied. If the local
// total is 1200, and the declared and approved prices both come to 1100 throughout, Differences is
// filled and Remaining is empty.
Result<PriceComparison> buildComparison(std::vector<PriceDifference> differences, std::int64_t settings_revision,
                                        std::int64_t menu_revision, Price local, Price approved, Price declared) {
  // This has to run before the moves below, which empty both approved and declared.
  std::vector<PriceDifference> remaining = ComparePrices(approved, declared);
  PriceComparison c{.Norva = std::move(local),
                    .Declared = std::move(declared),
                    .Differences = std::move(differences),
                    .Approved = std::move(approved),
                    .Remaining = std::move(remaining)};
  // The hash takes in the settings and menu revisions beside the comparison, so an approval given
  // under one menu revision need not match after the menu moves on, even if the amounts look
  // alike.
  NORVA_TRY(c.Hash, ComparisonHash(settings_revision, menu_revision, c));
  return c;
}

// ---------------------------------------------------------------------------------------------
// the trial

Result<Service::Trial> Service::trialOrder(const Context& ctx, const Intake& in, std::string_view node_device_id,
                                           bool approved, const ScheduleConfiguration& schedule) {
  using namespace domainerror;
  // From here on an evaluation is open. Each failure below closes it through discard, but success
  // leaves it open, and the caller must then keep or discard it once before it starts another
  // trial.
  NORVA_TRY_VOID(repo_->BeginDeliveryEvaluation(ctx));
  // Returns the original error when the discard works, so callers can still match it. If the
  // discard fails as well, both errors are wrapped together and neither is lost.
  const auto discard = [&](Error err) -> Error {
    auto st = repo_->DiscardDeliveryEvaluation(ctx);
    if (st) return err;
    return Error::Wrapping(err.message() + "; " + st.error().message(), {err, st.error()});
  };
  if (!settings_.Orders || !settings_.Pricing) {
    return Fail(discard(Wrap(kErrDomainInvariantViolation, "order and pricing ports are not configured")));
  }
  // The trial uses the intake's own command, delivery order and integration ids, because this very
  // order becomes the real one if the evaluation is kept.
  order::app::CreateSystemDeliveryOrderCommand cmd{.CommandID = in.CommandID,
                                                   .DeliveryOrderID = in.DeliveryOrderID,
                                                   .IntegrationID = in.IntegrationID,
                                                   .RestaurantID = in.RestaurantID,
                                                   .NodeDeviceID = std::string(node_device_id),
                                                   .FulfillmentMode = in.Request.Mode,
                                                   .Schedule = ScheduleRequest{.AllowImmediate = false,
                                                                               .ReadyAt = in.Request.ReadyAt,
                                                                               .Configuration = schedule},
                                                   .ExternalPricing = in.Request.ExternalPricing};
  for (const BasketLine& line : in.Request.Lines) {
    order::app::SystemDeliveryOrderLine ol{.MenuItemID = line.MenuItemID, .Quantity = line.Quantity};
    for (const SelectedModifier& m : line.Modifiers) {
      ol.SelectedModifiers.push_back({m.ModifierGroupID, m.ModifierOptionID, m.Quantity});
    }
    // For the approved trial the declared unit prices replace the local ones. The declared line is
    // found by external line id, not by position, and the first match wins; a line without a match
    // is sent with no approved price.
    if (approved) {
      for (const LinePrice& lp : in.Request.DeclaredPrice.Lines) {
        if (lp.ExternalLineID != line.ExternalLineID) continue;
        order::app::ApprovedLinePrice price{.UnitPriceMinor = lp.UnitPriceMinor};
        for (const ModifierPrice& mp : lp.ModifierPrices) {
          price.Modifiers.push_back({mp.ModifierGroupID, mp.ModifierOptionID, mp.UnitPriceMinor});
        }
        ol.ApprovedPrice = std::move(price);
        break;
      }
    }
    cmd.Lines.push_back(std::move(ol));
  }

  // The trial mark is set on the context of this one call; the binding and pricing calls that
  // follow use the plain context.
  auto created = settings_.Orders->CreateSystemDeliveryOrder(shared::WithTrialWrite(ctx), std::move(cmd));
  if (!created) return Fail(discard(created.error()));
  // A replayed result means the order existed before this evaluation, so it cannot be a trial of
  // the current basket. The line count must match too, since the bindings and prices below pair
  // lines by index.
  if (created->Replayed || created->Order.Lines.size() != in.Request.Lines.size()) {
    return Fail(discard(Wrap(kErrDomainInvariantViolation, "delivery evaluation found an existing accepted order")));
  }
  std::vector<ExternalLineBinding> bindings;
  for (std::size_t i = 0; i < in.Request.Lines.size(); ++i) {
    bindings.push_back({in.Request.Lines[i].ExternalLineID, created->Order.Lines[i].ID});
  }
  if (auto st = repo_->BindExternalLines(ctx, in.DeliveryOrderID, in.CommandID, 1, bindings, clock_->Now()); !st) {
    return Fail(discard(st.error()));
  }
  // Pricing is handed just the order id, so the trial order has to be written before this call.
  auto calc = settings_.Pricing->CalculateOrderPricing(ctx, created->Order.ID);
  if (!calc) return Fail(discard(calc.error()));
  Price local = priceFromCalculation(created->Order, in.Request.Lines, *calc);
  return Trial{.Created = std::move(*created), .Local = std::move(local)};
}

// Prices the basket locally and has three outcomes. Equal prices with an open gate keep the order;
// equal prices with a closed gate return an empty Evaluation; different prices return a comparison
// built from a second trial. In the last two cases no trial order survives.
Result<Service::Evaluation> Service::evaluate(const Context& ctx, const Intake& in, std::string_view node_device_id,
                                              bool number_gate_open, const ScheduleConfiguration& schedule) {
  using namespace domainerror;
  NORVA_TRY(Trial first, trialOrder(ctx, in, node_device_id, false, schedule));
  std::vector<PriceDifference> differences = ComparePrices(first.Local, in.Request.DeclaredPrice);
  // The first trial's order is kept as it is, without a second run, so the order that is accepted
  // is exactly the one whose price was compared.
  if (differences.empty() && number_gate_open) {
    NORVA_TRY_VOID(repo_->KeepDeliveryEvaluation(ctx));
    return Evaluation{.Kept = std::move(first.Created)};
  }
  // The first evaluation must be closed before the second trial opens its own, and it goes the
  // same way when prices agree but the gate is closed.
  NORVA_TRY_VOID(repo_->DiscardDeliveryEvaluation(ctx));
  if (differences.empty()) return Evaluation{};
  // The second trial exists to learn what price results from the declared unit prices. It is
  // discarded too, because nobody has approved those prices yet.
  NORVA_TRY(Trial second, trialOrder(ctx, in, node_device_id, true, schedule));
  NORVA_TRY_VOID(repo_->DiscardDeliveryEvaluation(ctx));
  NORVA_TRY(PriceComparison comparison,
            buildComparison(std::move(differences), schedule.Revision, first.Created.Order.MenuRevision,
                            std::move(first.Local), std::move(second.Local), in.Request.DeclaredPrice));
  return Evaluation{.Comparison = std::move(comparison)};
}

// Repeats both trials at approval time, but here the order that may be kept is the second one,
// priced with the declared unit prices. An empty result means the local price now equals the
// declared one and there is nothing left to approve.
Result<Service::Evaluation> Service::evaluateApproval(const Context& ctx, const Intake& in,
                                                      std::string_view node_device_id,
                                                      const ScheduleConfiguration& schedule) {
  NORVA_TRY(Trial first, trialOrder(ctx, in, node_device_id, false, schedule));
  NORVA_TRY_VOID(repo_->DiscardDeliveryEvaluation(ctx));
  std::vector<PriceDifference> differences = ComparePrices(first.Local, in.Request.DeclaredPrice);
  if (differences.empty()) return Evaluation{};
  NORVA_TRY(Trial second, trialOrder(ctx, in, node_device_id, true, schedule));
  // The second evaluation is still open at this point, because whether it is kept depends on the
  // hash computed here.
  auto comparison = buildComparison(std::move(differences), schedule.Revision, first.Created.Order.MenuRevision,
                                    std::move(first.Local), second.Local, in.Request.DeclaredPrice);
  // trialOrder closes its evaluation when it fails, but a failure here comes after a successful
  // trial, so the discard has to be done by hand.
  if (!comparison) {
    NORVA_TRY_VOID(repo_->DiscardDeliveryEvaluation(ctx));
    return Fail(comparison.error());
  }
  // Equal hashes mean that what was just computed is what the stored comparison showed: the same
  // revisions and the same prices. If it was stored as H1 and now comes out as H2, the order is
  // discarded and the new comparison goes back to the caller.
  if (in.Comparison && comparison->Hash == in.Comparison->Hash) {
    NORVA_TRY_VOID(repo_->KeepDeliveryEvaluation(ctx));
    return Evaluation{.Kept = std::move(second.Created)};
  }
  NORVA_TRY_VOID(repo_->DiscardDeliveryEvaluation(ctx));
  return Evaluation{.Comparison = std::move(*comparison)};
}

// Creates the fulfilment for an order that has just been accepted, both for automatic acceptance
// and for an employee's decision. It must run in the transaction that accepts the intake, so that
// order, fulfilment and event stand or fall together.
Result<Fulfillment> Service::createSystemFulfillment(const Context& ctx, Intake& in,
                                                     const order::app::SystemDeliveryOrderResult& created,
                                                     std::string_view /*command_id*/, std::string_view actor_type,
                                                     const std::optional<std::string>& employee_id, Time at) {
  using namespace domainerror;
  // The fulfilment takes over the schedule snapshot made when the order was created instead of
  // calculating it again, so the two cannot drift apart. A missing snapshot and an unreadable one
  // give the same invariant error.
  if (!created.Creation.Schedule) {
    return Fail(kErrDomainInvariantViolation, "accepted system order has no schedule snapshot");
  }
  auto schedule = json::DecodeText<AcceptedSchedule>(created.Creation.Schedule->Text);
  if (!schedule) return Fail(kErrDomainInvariantViolation, "accepted system order has no schedule snapshot");
  NORVA_TRY(Fulfillment fulfillment,
            NewFulfillment(NewFulfillmentInput{.ID = ids_->NewID(),
                                               .OrderID = created.Order.ID,
                                               .RestaurantID = in.RestaurantID,
                                               .DeliveryOrderID = in.DeliveryOrderID,
                                               .Origin = kOriginSystem,
                                               .Mode = in.Request.Mode,
                                               .Schedule = std::move(*schedule),
                                               .Recipient = in.Request.Recipient,
                                               .AcceptedActor = std::string(actor_type),
                                               .AcceptedEmployeeID = employee_id,
                                               .AcceptedAt = at}));
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, in.RestaurantID));
  // The number is assigned before the fulfilment is stored, using the restaurant's time zone and
  // the device of the order.
  NORVA_TRY_VOID(assignNumber(ctx, fulfillment, restaurant.Timezone, created.Order.DeviceID, at));
  NORVA_TRY_VOID(repo_->CreateFulfillment(ctx, fulfillment));
  NORVA_TRY_VOID(fulfillmentEventWithDecision(ctx, fulfillment, ids_->NewID(), kActionAccept, std::nullopt, actor_type,
                                              employee_id, std::nullopt, std::nullopt, at));
  shared::AuditSuccess(ctx,
                       shared::Audit{.Operation = "edge.delivery",
                                     .Action = "delivery_intake.accept_order",
                                     .DataObject = "order",
                                     .DataObjectID = created.Order.ID,
                                     .DataDirection = "write"},
                       "system delivery order accepted",
                       {{"delivery_order_id", logging::MaskID(in.DeliveryOrderID)},
                        {"line_count", static_cast<std::int64_t>(created.Order.Lines.size())},
                        {"actor_type", std::string(actor_type)},
                        {"fulfillment_state", fulfillment.State}});
  // The intake is passed by reference, so the result the caller builds from it names the new
  // fulfilment.
  in.FulfillmentID = fulfillment.ID;
  return fulfillment;
}

// ---------------------------------------------------------------------------------------------
// results and events

Result<IntakeResult> Service::intakeResult(const Context& ctx, const Intake& in, bool replayed) {
  // Assembles the answer for replays and reads. The order port is needed just when the intake has
  // an order, so a waiting or rejected intake can be answered without it.
  IntakeResult out{.Intake = in, .Replayed = replayed};
  if (in.OrderID) {
    if (!settings_.Orders) return Fail(domainerror::kErrDomainInvariantViolation, "order port is not configured");
    NORVA_TRY(order::Order order, settings_.Orders->HydrateOrder(ctx, *in.OrderID));
    out.Order = std::move(order);
  }
  if (in.FulfillmentID) {
    NORVA_TRY(Fulfillment f, repo_->GetFulfillment(ctx, *in.FulfillmentID));
    out.Fulfillment = std::move(f);
  }
  return out;
}

// The target state and version are read from the intake itself, so callers must change the intake
// first and pass its former state separately. A first event has no former state and passes
// nullopt.
Status Service::intakeEventWithDecision(const Context& ctx, const Intake& in, std::string_view command_id,
                                        std::string_view action, const std::optional<std::string>& from_state,
                                        std::string_view actor_type, const std::optional<std::string>& employee_id,
                                        const std::optional<std::string>& reason,
                                        const std::optional<std::string>& price_hash,
                                        const std::optional<ReasonDecision>& decision, Time at) {
  IntakeEvent e{.ID = ids_->NewID(),
                .DeliveryOrderID = in.DeliveryOrderID,
                .CommandID = std::string(command_id),
                .Action = std::string(action),
                .FromState = from_state,
                .ToState = in.State,
                .Version = in.Version,
                .ActorType = std::string(actor_type),
                .EmployeeID = employee_id,
                .Reason = reason,
                .PriceHash = price_hash,
                .OccurredAt = at};
  // The reason code and stock disposition are set when a resolved reason is given, which here
  // means an operator's rejection. An empty disposition stays absent instead of being stored as an
  // empty string.
  if (decision) {
    e.ReasonCode = decision->Code;
    if (!decision->StockDisposition.empty()) e.StockDisposition = decision->StockDisposition;
  }
  return repo_->CreateDeliveryIntakeEvent(ctx, e);
}

// ---------------------------------------------------------------------------------------------
// submission

Result<IntakeResult> Service::SubmitSystemIntake(const Context& ctx, SubmitSystemIntakeCommand cmd) {
  using namespace domainerror;
  // Trimming comes first because these ids are used for the required check, the payload hash and
  // the search for an earlier submission.
  for (std::string* id : {&cmd.CommandID, &cmd.DeliveryOrderID, &cmd.IntegrationID, &cmd.RestaurantID,
                          &cmd.NodeDeviceID}) {
    *id = std::string(TrimSpace(*id));
  }
  if (cmd.CommandID.empty() || cmd.DeliveryOrderID.empty() || cmd.IntegrationID.empty() || cmd.RestaurantID.empty() ||
      cmd.NodeDeviceID.empty()) {
    return Fail(kErrInvalidDomainOperation,
                "command_id, delivery_order_id, integration_id, restaurant_id and node_device_id are required");
  }
  IntakeRequest& request = cmd.Request;
  // A default-constructed time stands for a missing one and is refused here, before anything is
  // recorded.
  if (request.ReadyAt.UTC == Time{}) return Fail(kErrInvalidDomainOperation, "ready_at is required");
  // An external pricing snapshot must name this integration as its source connection as well as
  // pass validation, so one connection's prices cannot arrive under another's id.
  if (request.ExternalPricing && (request.ExternalPricing->SourceConnectionID != cmd.IntegrationID ||
                                  !pricing::ValidateExternalPricingSnapshot(*request.ExternalPricing))) {
    return Fail(kErrInvalidDomainOperation, "external pricing snapshot is invalid");
  }
  NORVA_TRY(request.Recipient, NormalizeRecipient(request.Mode, kOriginSystem, request.Recipient));
  for (BasketLine& line : request.Lines) line.MenuItemID = std::string(TrimSpace(line.MenuItemID));
  NORVA_TRY_VOID(ValidateBasket(request.Lines, request.DeclaredPrice));
  // Everything normalised above is part of the hash, so this line must stay below the trimming,
  // the recipient and the basket checks.
  const std::string payload_hash = intakePayloadHash(cmd);

  // No operator is involved in a submission: the node stands as both the node device and the
  // acting device.
  shared::CommandMeta meta{.CommandID = cmd.CommandID,
                           .NodeDeviceID = cmd.NodeDeviceID,
                           .DeviceID = cmd.NodeDeviceID,
                           .Origin = shared::kOriginEdgeDevice};
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const Time now = clock_->Now();
  const shared::Audit audit = intake::IntakeAudit("delivery_intake.submit", cmd.DeliveryOrderID, meta);
  shared::AuditAttempt(ctx, audit, "delivery intake submit requested",
                       {{"restaurant_id", logging::MaskID(cmd.RestaurantID)},
                        {"fulfillment_mode", request.Mode},
                        {"line_count", static_cast<std::int64_t>(request.Lines.size())}});
  // When the caller already runs a transaction, the outcome can still be rolled back after this
  // method returns. The completion audit at the end is therefore written just when this call had a
  // transaction of its own; the attempt is logged either way.
  const bool joined = tx::RunnerFromContext(ctx) != nullptr;

  Result<IntakeResult> result = withinTxValue<IntakeResult>(ctx, [&](const Context& tx_ctx) -> Result<IntakeResult> {
    auto existing = repo_->FindDeliveryIntake(tx_ctx, cmd.CommandID, cmd.DeliveryOrderID);
    if (existing) {
      // A stored intake counts as a replay when command id, delivery order id and payload hash all
      // agree. The same delivery order under a new command id, or the same command with a changed
      // basket, is refused as a reused key.
      if (existing->CommandID != cmd.CommandID || existing->DeliveryOrderID != cmd.DeliveryOrderID ||
          existing->PayloadHash != payload_hash) {
        return Fail(kErrIdempotencyKeyReused);
      }
      return intakeResult(tx_ctx, *existing, true);
    }
    // Not found is the one error that lets a new intake go on. Any other lookup failure is
    // returned, since treating it as new could record the order twice.
    if (!Is(existing.error(), kErrNotFound)) return Fail(existing.error());

    NORVA_TRY(reference::Restaurant restaurant, activeRestaurant(tx_ctx, cmd.RestaurantID));
    NORVA_TRY(Configuration config, currentConfiguration(tx_ctx, restaurant));
    // The settings revision and the automatic-acceptance flag are copied into the intake, so it
    // keeps the settings it was received under even if they change later.
    Intake in{.DeliveryOrderID = cmd.DeliveryOrderID,
              .CommandID = cmd.CommandID,
              .IntegrationID = cmd.IntegrationID,
              .RestaurantID = cmd.RestaurantID,
              .PayloadHash = payload_hash,
              .Request = request,
              .Version = 1,
              .SettingsRevision = config.Revision,
              .AutoAccept = config.AutoAccept,
              .ReceivedAt = now,
              .UpdatedAt = now};

    // A refusal is an outcome, not an error: the intake is stored as rejected and returned as a
    // successful result, so a repeat gets the same answer. The checks stop at the first hit, in
    // the order publication, currency, schedule.
    std::optional<std::string> refusal;
    if (!config.Published || !config.Configuration) {
      refusal = kIntakeReasonOrderingUnavailable;
    } else if (request.DeclaredPrice.Currency != restaurant.Currency) {
      refusal = kIntakeReasonCurrencyMismatch;
    } else {
      // Checks the ready time before any trial order is written. The accepted schedule itself is
      // not used here; trialOrder passes the same ready time and configuration on for the order.
      auto admitted = AcceptSchedule(cmd.RestaurantID, request.Mode, now,
                                     ScheduleRequest{.ReadyAt = request.ReadyAt, .Configuration = *config.Configuration});
      if (!admitted) {
        if (Is(admitted.error(), delivery::ErrReadyAtExpired)) {
          refusal = kIntakeReasonReadyAtExpired;
        } else if (Is(admitted.error(), delivery::ErrOrderingUnavailable)) {
          refusal = kIntakeReasonOrderingUnavailable;
        } else {
          return Fail(admitted.error());
        }
      }
    }

    std::optional<Evaluation> evaluation;
    if (!refusal) {
      // The number check is reached just when automatic acceptance is on. With the gate closed, an
      // order whose prices agree waits for an operator instead of being accepted.
      const bool gate = config.AutoAccept &&
                        numberAvailable(tx_ctx, cmd.RestaurantID, restaurant.Timezone, cmd.NodeDeviceID, now);
      auto evaluated = evaluate(tx_ctx, in, cmd.NodeDeviceID, gate, *config.Configuration);
      if (!evaluated) {
        // A failed trial has already discarded its writes, so a basket problem can be recorded as
        // a rejection within the same transaction.
        refusal = intake::BasketRefusal(evaluated.error());
        if (!refusal) return Fail(evaluated.error());
      } else {
        evaluation = std::move(*evaluated);
      }
    }

    if (refusal) {
      in.State = kIntakeRejected;
      in.ReasonCode = refusal;
      in.DecidedActor = kActorSystem;
      in.DecidedAt = now;
      NORVA_TRY_VOID(repo_->CreateDeliveryIntake(tx_ctx, in));
      NORVA_TRY_VOID(intakeEventWithDecision(tx_ctx, in, cmd.CommandID, kIntakeActionReject, std::nullopt,
                                             kActorSystem, std::nullopt, refusal, std::nullopt, std::nullopt, now));
      return IntakeResult{.Intake = std::move(in)};
    }
    // An evaluation is present here, because each path without one has either set a refusal or
    // returned an error.
    if (evaluation->Kept) {
      in.State = kIntakeAccepted;
      // The order id has to be in the intake before the row is created below, as the accepted
      // intake is written once on this path.
      in.OrderID = evaluation->Kept->Order.ID;
      in.DecidedActor = kActorSystem;
      in.DecidedAt = now;
      NORVA_TRY_VOID(repo_->CreateDeliveryIntake(tx_ctx, in));
      NORVA_TRY(Fulfillment f, createSystemFulfillment(tx_ctx, in, *evaluation->Kept, cmd.CommandID, kActorSystem,
                                                       std::nullopt, now));
      NORVA_TRY_VOID(intakeEventWithDecision(tx_ctx, in, cmd.CommandID, kIntakeActionAutoAccept, std::nullopt,
                                             kActorSystem, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             now));
      return IntakeResult{.Intake = std::move(in), .Order = evaluation->Kept->Order, .Fulfillment = std::move(f)};
    }
    std::optional<std::string> price_hash;
    // Different prices wait for a price approval. Equal prices get here through a closed gate and
    // wait for an ordinary accept. The hash is copied before the comparison is moved into the
    // intake, since the event needs it too.
    if (evaluation->Comparison) {
      in.State = kIntakeAwaitingPriceApproval;
      price_hash = evaluation->Comparison->Hash;
      in.Comparison = std::move(evaluation->Comparison);
    } else {
      in.State = kIntakeAwaitingOperator;
    }
    NORVA_TRY_VOID(repo_->CreateDeliveryIntake(tx_ctx, in));
    NORVA_TRY_VOID(intakeEventWithDecision(tx_ctx, in, cmd.CommandID, kIntakeActionReceive, std::nullopt,
                                           kActorSystem, std::nullopt, std::nullopt, price_hash, std::nullopt, now));
    return IntakeResult{.Intake = std::move(in)};
  });
  if (!joined) {
    shared::AuditOutcome(ctx, audit, "delivery intake submit completed", result,
                         {{"intake_state", result ? result->Intake.State : std::string()},
                          {"replayed", result ? result->Replayed : false}});
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// operator decisions

Status Service::expireIntake(const Context& ctx, Intake& in, std::string_view command_id, Time at) {
  // The version as read is kept beside the new one, because the update is given both: an intake
  // read at version 3 is written as version 4 with 3 as the version it replaces.
  const std::int64_t read_version = in.Version;
  const std::string previous = in.State;
  in.State = kIntakeExpired;
  in.ReasonCode = kIntakeReasonReadyAtExpired;
  in.DecidedActor = kActorSystem;
  // Expiry is a decision of the system, so no employee may stay on record as its author.
  in.DecidedEmployee.reset();
  in.DecidedAt = at;
  in.Version += 1;
  in.UpdatedAt = at;
  NORVA_TRY_VOID(repo_->UpdateDeliveryIntake(ctx, in, read_version));
  return intakeEventWithDecision(ctx, in, command_id, kIntakeActionExpire, previous, kActorSystem, std::nullopt,
                                 std::string(kIntakeReasonReadyAtExpired), std::nullopt, std::nullopt, at);
}

// The common frame of the operator decisions: it checks the command, answers repeats from the
// recorded event, verifies restaurant and version, and then lets decide do the state change. The
// optional before step runs ahead of the write transaction.
Result<IntakeResult> Service::decideIntake(
    const Context& ctx, shared::CommandMeta meta, std::string_view decision, std::string_view delivery_order_id_in,
    std::int64_t expected_version, const std::function<Result<IntakeResult>(const Context&, const Decision&)>& decide,
    const std::function<Status(const Context&)>& before) {
  using namespace domainerror;
  shared::NormalizeDeviceMeta(meta);
  if (!intake::FromEdgeDevice(meta)) return Fail(kErrForbidden, intake::kDecisionRefusal);
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  const std::string delivery_order_id(TrimSpace(delivery_order_id_in));
  // Versions start at 1, so zero or less means the caller did not send one.
  if (delivery_order_id.empty() || meta.CommandID.empty() || expected_version <= 0) {
    return Fail(kErrInvalidDomainOperation, "delivery_order_id, command_id and expected_version are required");
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const shared::Audit audit = intake::IntakeAudit("delivery_intake." + std::string(decision), delivery_order_id, meta);
  shared::AuditAttempt(ctx, audit, "delivery intake decision requested", {{"expected_version", expected_version}});
  // A failure here ends the decision before the write transaction begins, so its outcome is
  // audited on the spot.
  if (before) {
    if (auto st = before(ctx); !st) {
      shared::AuditOutcome(ctx, audit, "delivery intake decision completed", std::optional<Error>(st.error()),
                           {{"intake_state", std::string()}, {"replayed", false}});
      return Fail(st.error());
    }
  }

  Result<IntakeResult> result = withinTxValue<IntakeResult>(ctx, [&](const Context& tx_ctx) -> Result<IntakeResult> {
    // The permission check comes before the replay lookup, so repeating a command also needs an
    // operator who holds the permission now.
    NORVA_TRY(shared::OperatorContext op, requireOperator(tx_ctx, meta, kPermissionManage, intake::kDecisionRefusal));
    auto known = repo_->FindDeliveryIntakeEventByCommand(tx_ctx, meta.CommandID);
    if (known) {
      // An expire event is accepted beside the expected action because accepting or approving too
      // late records an expiry under the operator's own command id. Any other action or delivery
      // order means the command id was used for something else.
      if (known->DeliveryOrderID != delivery_order_id ||
          (known->Action != decision && known->Action != kIntakeActionExpire)) {
        return Fail(kErrIdempotencyKeyReused);
      }
      // A replay returns the intake as it stands now, which may have moved on since the command
      // ran. The errors below, in contrast, are chosen from the state that the command itself
      // produced.
      NORVA_TRY(Intake current, repo_->GetDeliveryIntake(tx_ctx, delivery_order_id));
      NORVA_TRY(IntakeResult replayed, intakeResult(tx_ctx, current, true));
      // These branches repeat the error the first run returned. A command that expired the intake,
      // asked for a price approval or found a changed comparison must not look successful on its
      // second try.
      if (known->ToState == kIntakeExpired) return Fail(AfterCommit(Error(kErrDeliveryIntakeExpired)));
      if (decision == kIntakeActionAccept && known->ToState == kIntakeAwaitingPriceApproval) {
        return Fail(AfterCommit(Error(kErrDeliveryPriceApprovalRequired)));
      }
      // Expired was handled above, so a state other than accepted here means the approval ended
      // with a new comparison or went back to the operator.
      if (decision == kIntakeActionApprovePrice && known->ToState != kIntakeAccepted) {
        return Fail(AfterCommit(Error(kErrDeliveryPriceComparisonChanged)));
      }
      return replayed;
    }
    if (!Is(known.error(), kErrNotFound)) return Fail(known.error());

    NORVA_TRY(Intake in, repo_->GetDeliveryIntake(tx_ctx, delivery_order_id));
    // An intake of another restaurant is answered as not found, so the operator does not learn
    // that it exists.
    if (in.RestaurantID != op.Employee.RestaurantID) return Fail(kErrNotFound);
    // The operator decides on what they saw: if the intake has moved from version 2 to 3 in the
    // meantime, a decision sent for 2 is refused and changes nothing.
    if (in.Version != expected_version) return Fail(kErrExpectedVersionStale);
    const Time now = clock_->Now();
    Decision d{.Operator = std::move(op),
               .Intake = std::move(in),
               .Now = now,
               .CommandID = meta.CommandID,
               .NodeDeviceID = shared::EffectiveNodeDeviceID(meta)};
    Result<IntakeResult> decided = decide(tx_ctx, d);
    if (!decisionOutcomes_) return decided;
    // The outcome is recorded in the decision's own transaction, so a failing sink also fails the
    // decision.
    if (decided) {
      NORVA_TRY_VOID(decisionOutcomes_->RecordDecision(tx_ctx, *decided, now));
      return decided;
    }
    // An ordinary error changes nothing worth reporting. An after-commit error comes with stored
    // changes, and those are an outcome the sink has to hear about.
    if (!IsAfterCommit(decided.error())) return decided;
    // An after-commit error: the intake as it now stands is the decision's outcome.
    NORVA_TRY(Intake current, repo_->GetDeliveryIntake(tx_ctx, delivery_order_id));
    NORVA_TRY(IntakeResult outcome, intakeResult(tx_ctx, current, false));
    NORVA_TRY_VOID(decisionOutcomes_->RecordDecision(tx_ctx, outcome, now));
    return decided;
  });
  shared::AuditOutcome(ctx, audit, "delivery intake decision completed", result,
                       {{"intake_state", result ? result->Intake.State : std::string()},
                        {"replayed", result ? result->Replayed : false}});
  return result;
}

// Checks again at decision time what the submission checked, because time and settings may have
// moved. Unlike there, an unpublished configuration, another currency or a refused schedule is
// returned as an error and leaves the intake waiting.
Result<Configuration> Service::admitForDecision(const Context& ctx, Intake& in, std::string_view command_id, Time now) {
  using namespace domainerror;
  // The comparison is strict: a ready time exactly equal to now is already expired. expireOne
  // draws the same boundary.
  if (in.Request.ReadyAt.UTC > now) {
    NORVA_TRY(reference::Restaurant restaurant, activeRestaurant(ctx, in.RestaurantID));
    NORVA_TRY(Configuration config, currentConfiguration(ctx, restaurant));
    if (!config.Published || !config.Configuration) {
      return Fail(Wrap(kErrDeliveryOrderingUnavailable, "delivery configuration is not published"));
    }
    if (in.Request.DeclaredPrice.Currency != restaurant.Currency) {
      return Fail(kErrDomainInvariantViolation, "currency does not match restaurant");
    }
    NORVA_TRY_VOID(AcceptSchedule(in.RestaurantID, in.Request.Mode, now,
                                  ScheduleRequest{.ReadyAt = in.Request.ReadyAt, .Configuration = *config.Configuration}));
    return config;
  }
  // The expiry is written under the operator's command id, which lets a repeated command find it.
  // The error is marked after-commit so that the expiry stays stored although the decision fails.
  NORVA_TRY_VOID(expireIntake(ctx, in, command_id, now));
  return Fail(AfterCommit(Error(kErrDeliveryIntakeExpired)));
}

// Finishes an acceptance whose order has already been kept, for a plain accept as well as for a
// price approval. It stores the intake first, then the fulfilment, then the event with the former
// state.
Result<IntakeResult> Service::acceptDecided(const Context& ctx, Intake& in,
                                            const order::app::SystemDeliveryOrderResult& kept,
                                            std::string_view decision, std::string_view command_id,
                                            const std::string& employee_id,
                                            const std::optional<std::string>& price_hash, Time now) {
  const std::int64_t read_version = in.Version;
  const std::string previous = in.State;
  in.State = kIntakeAccepted;
  // The comparison has served its purpose once the intake is accepted. After a price approval, the
  // approved hash set by the caller stays on the intake.
  in.Comparison.reset();
  in.OrderID = kept.Order.ID;
  in.DecidedActor = kActorEmployee;
  in.DecidedEmployee = employee_id;
  in.DecidedAt = now;
  in.Version += 1;
  in.UpdatedAt = now;
  NORVA_TRY_VOID(repo_->UpdateDeliveryIntake(ctx, in, read_version));
  NORVA_TRY(Fulfillment f, createSystemFulfillment(ctx, in, kept, command_id, kActorEmployee, employee_id, now));
  NORVA_TRY_VOID(intakeEventWithDecision(ctx, in, command_id, decision, previous, kActorEmployee, employee_id,
                                         in.DecisionReason, price_hash, std::nullopt, now));
  return IntakeResult{.Intake = in, .Order = kept.Order, .Fulfillment = std::move(f)};
}

Result<IntakeResult> Service::AcceptIntakeAsOperator(const Context& ctx, IntakeCommand cmd) {
  using namespace domainerror;
  return decideIntake(
      ctx, cmd, kIntakeActionAccept, cmd.DeliveryOrderID, cmd.ExpectedVersion,
      [&](const Context& tx_ctx, const Decision& d) -> Result<IntakeResult> {
        Intake in = d.Intake;
        // An intake that waits for a price approval gets its own error, which tells the operator
        // to approve the price instead of accepting again.
        if (in.State == kIntakeAwaitingPriceApproval) return Fail(kErrDeliveryPriceApprovalRequired);
        if (in.State != kIntakeAwaitingOperator) return Fail(kErrStateTransitionNotAllowed);
        NORVA_TRY(Configuration config, admitForDecision(tx_ctx, in, d.CommandID, d.Now));
        // The gate is passed as open: an operator's accept does not depend on the number check
        // that holds back automatic acceptance.
        NORVA_TRY(Evaluation ev, evaluate(tx_ctx, in, d.NodeDeviceID, true, *config.Configuration));
        if (ev.Kept) {
          return acceptDecided(tx_ctx, in, *ev.Kept, kIntakeActionAccept, d.CommandID, d.Operator.Employee.ID,
                               std::nullopt, d.Now);
        }
        // With the gate open, evaluate returns either a kept order or a comparison, so having
        // neither breaks that rule and is reported as an invariant violation.
        if (!ev.Comparison) return Fail(kErrDomainInvariantViolation, "delivery evaluation kept no order");
        const std::int64_t read_version = in.Version;
        // The hash is copied for the event before the next line moves the comparison away.
        const std::string hash = ev.Comparison->Hash;
        in.Comparison = std::move(ev.Comparison);
        in.State = kIntakeAwaitingPriceApproval;
        in.Version += 1;
        in.UpdatedAt = d.Now;
        NORVA_TRY_VOID(repo_->UpdateDeliveryIntake(tx_ctx, in, read_version));
        NORVA_TRY_VOID(intakeEventWithDecision(tx_ctx, in, d.CommandID, kIntakeActionAccept,
                                               std::string(kIntakeAwaitingOperator), kActorEmployee,
                                               d.Operator.Employee.ID, std::nullopt, hash, std::nullopt, d.Now));
        // The prices no longer agree, so the accept has turned into a request for approval. That
        // new state must be stored even though the operator receives an error, hence the
        // after-commit mark.
        return Fail(AfterCommit(Error(kErrDeliveryPriceApprovalRequired)));
      });
}

Result<IntakeResult> Service::RejectIntakeAsOperator(const Context& ctx, IntakeCommand cmd) {
  using namespace domainerror;
  return decideIntake(ctx, cmd, kIntakeActionReject, cmd.DeliveryOrderID, cmd.ExpectedVersion,
                      [&](const Context& tx_ctx, const Decision& d) -> Result<IntakeResult> {
                        Intake in = d.Intake;
                        // Both waiting states can be rejected. The ready time is not checked here,
                        // so an overdue intake that has not been expired yet can still be
                        // rejected.
                        if (!IntakeWaiting(in.State)) return Fail(kErrStateTransitionNotAllowed);
                        // The reason is resolved before any field changes, so an invalid reason
                        // leaves the intake as it was.
                        NORVA_TRY(ReasonDecision reason,
                                  resolveReason(tx_ctx, cmd.ReasonCode, cmd.Reason, cmd.StockDisposition));
                        // The operator's comment is preferred as the text, and the reason code
                        // stands in when there is none, so the decision does not end up without an
                        // explanation.
                        const std::string text = reason.Comment.empty() ? reason.Code : reason.Comment;
                        const std::int64_t read_version = in.Version;
                        const std::string previous = in.State;
                        in.State = kIntakeRejected;
                        in.Comparison.reset();
                        // The intake carries the general operator-rejected code, while the
                        // specific code and the stock disposition go into the event through the
                        // resolved reason.
                        in.ReasonCode = kIntakeReasonOperatorRejected;
                        in.DecisionReason = text;
                        in.DecidedActor = kActorEmployee;
                        in.DecidedEmployee = d.Operator.Employee.ID;
                        in.DecidedAt = d.Now;
                        in.Version += 1;
                        in.UpdatedAt = d.Now;
                        NORVA_TRY_VOID(repo_->UpdateDeliveryIntake(tx_ctx, in, read_version));
                        NORVA_TRY_VOID(intakeEventWithDecision(tx_ctx, in, d.CommandID, kIntakeActionReject, previous,
                                                               kActorEmployee, d.Operator.Employee.ID, text,
                                                               std::nullopt, reason, d.Now));
                        return IntakeResult{.Intake = std::move(in)};
                      });
}

Result<std::optional<auth::app::ManagerPinCheck>> Service::preparePin(const Context& ctx,
                                                                     const shared::CommandMeta& meta,
                                                                     std::string_view restaurant_id,
                                                                     std::string_view manager_pin, Time now) {
  // No PIN is not an error at this point: the result is empty, and priceApprover decides later
  // whether the operator needs one at all.
  if (TrimSpace(manager_pin).empty()) return std::optional<auth::app::ManagerPinCheck>();
  if (!settings_.ManagerPins) {
    return Fail(domainerror::kErrDomainInvariantViolation, "manager approval is not configured");
  }
  // When called from the before step, the metadata is still as the caller sent it, since
  // decideIntake normalises its own copy. It is therefore normalised here, so that the device ids
  // used for the PIN are the effective ones.
  shared::CommandMeta normalized = meta;
  shared::NormalizeDeviceMeta(normalized);
  intake::PinReader reader(*repo_);
  NORVA_TRY(auth::app::ManagerPinCheck check,
            settings_.ManagerPins->Prepare(ctx, reader, shared::EffectiveNodeDeviceID(normalized),
                                           normalized.ClientDeviceID, restaurant_id, manager_pin,
                                           kPermissionPriceApprove, intake::kNoManager, now));
  return std::optional<auth::app::ManagerPinCheck>(std::move(check));
}

// Returns the id of the employee who answers for the price. An operator with the approval
// permission approves alone and any PIN is ignored; otherwise the prepared PIN must resolve to a
// manager, whose id is then recorded instead of the operator's.
Result<std::string> Service::priceApprover(const Context& ctx, const shared::OperatorContext& op,
                                           std::optional<auth::app::ManagerPinCheck>& check, Time now) {
  if (intake::HasPermission(op, kPermissionPriceApprove)) return op.Employee.ID;
  if (check) {
    intake::PinReader reader(*repo_);
    NORVA_TRY(staff::Employee manager, check->Resolve(ctx, reader, op.Employee.RestaurantID, now));
    return manager.ID;
  }
  return Fail(domainerror::kErrForbidden, "permission " + std::string(kPermissionPriceApprove) + " is required");
}

Result<IntakeResult> Service::ApproveIntakePriceAsOperator(const Context& ctx, ApproveIntakePriceCommand cmd) {
  using namespace domainerror;
  const std::string reason(TrimSpace(cmd.Reason));
  const std::string price_hash(TrimSpace(cmd.PriceHash));
  if (reason.empty() || price_hash.empty()) {
    return Fail(kErrInvalidDomainOperation, "price_hash and reason are required");
  }
  // The PIN takes its place in the device's and the peer address's budgets and its key derivations run
  // before the write transaction, on the intake's restaurant as read now; the transaction repeats the
  // search on its own reads without deriving anything.
  std::optional<auth::app::ManagerPinCheck> check;
  const auto prepare = [&](const Context& c) -> Status {
    std::string restaurant_id;
    // A failed read is not returned here; the restaurant id just stays empty. If the PIN step
    // passes, the read inside the transaction reports the problem.
    if (auto before = repo_->GetDeliveryIntake(c, TrimSpace(cmd.DeliveryOrderID))) restaurant_id = before->RestaurantID;
    // The check is shared by reference with the decision below, which relies on decideIntake
    // running prepare first.
    NORVA_TRY(check, preparePin(c, cmd, restaurant_id, cmd.ManagerPIN, clock_->Now()));
    return Ok();
  };
  return decideIntake(
      ctx, cmd, kIntakeActionApprovePrice, cmd.DeliveryOrderID, cmd.ExpectedVersion,
      [&](const Context& tx_ctx, const Decision& d) -> Result<IntakeResult> {
        Intake in = d.Intake;
        if (in.State != kIntakeAwaitingPriceApproval || !in.Comparison) return Fail(kErrStateTransitionNotAllowed);
        // Compares the hash the operator approved with the stored one before any trial is run.
        // Nothing has changed yet, so this is a plain error, unlike the same code at the end,
        // which follows a stored change.
        if (price_hash != in.Comparison->Hash) return Fail(kErrDeliveryPriceComparisonChanged);
        // The right to approve is settled before admitForDecision, so someone without it cannot
        // cause an expiry to be written.
        NORVA_TRY(std::string approver, priceApprover(tx_ctx, d.Operator, check, d.Now));
        NORVA_TRY(Configuration config, admitForDecision(tx_ctx, in, d.CommandID, d.Now));
        NORVA_TRY(Evaluation ev, evaluateApproval(tx_ctx, in, d.NodeDeviceID, *config.Configuration));
        if (ev.Kept) {
          // A copy is needed because acceptDecided resets the intake's comparison, and a reference
          // to its hash would be left dangling.
          const std::string approved = in.Comparison->Hash;
          in.ApprovedHash = approved;
          in.DecisionReason = reason;
          return acceptDecided(tx_ctx, in, *ev.Kept, kIntakeActionApprovePrice, d.CommandID, approver, approved,
                               d.Now);
        }
        const std::int64_t read_version = in.Version;
        std::optional<std::string> new_hash;
        // The approved comparison no longer holds. If prices still differ, the intake keeps
        // waiting with the new comparison, and the next approval must name the new hash; if they
        // now agree, it goes back to waiting for an ordinary accept.
        if (ev.Comparison) {
          new_hash = ev.Comparison->Hash;
          in.Comparison = std::move(ev.Comparison);
        } else {
          in.Comparison.reset();
          in.State = kIntakeAwaitingOperator;
        }
        in.Version += 1;
        in.UpdatedAt = d.Now;
        NORVA_TRY_VOID(repo_->UpdateDeliveryIntake(tx_ctx, in, read_version));
        NORVA_TRY_VOID(intakeEventWithDecision(tx_ctx, in, d.CommandID, kIntakeActionApprovePrice,
                                               std::string(kIntakeAwaitingPriceApproval), kActorEmployee, approver,
                                               std::nullopt, new_hash, std::nullopt, d.Now));
        // The new comparison or state must survive the refusal, so the error is marked
        // after-commit. The event above lets a repeat of this command return the same error.
        return Fail(AfterCommit(Error(kErrDeliveryPriceComparisonChanged)));
      },
      prepare);
}

// ---------------------------------------------------------------------------------------------
// reads

Result<std::vector<Intake>> Service::ListIntakesAsOperator(const Context& ctx, bool waiting_only, int limit,
                                                           const shared::CommandMeta& meta) {
  NORVA_TRY(shared::OperatorContext op, requireOperator(ctx, meta, kPermissionManage, intake::kDecisionRefusal));
  const int bounded = limit >= 1 && limit <= intake::kMaxListLimit ? limit : intake::kDefaultListLimit;
  return repo_->ListDeliveryIntakes(ctx, op.Employee.RestaurantID, waiting_only, bounded);
}

Result<IntakeResult> Service::GetIntakeAsOperator(const Context& ctx, std::string_view delivery_order_id,
                                                  const shared::CommandMeta& meta) {
  NORVA_TRY(shared::OperatorContext op, requireOperator(ctx, meta, kPermissionManage, intake::kDecisionRefusal));
  // Reads by id alone, so the restaurant has to be compared afterwards; a foreign intake is
  // reported as not found.
  NORVA_TRY(Intake in, repo_->GetDeliveryIntake(ctx, TrimSpace(delivery_order_id)));
  if (in.RestaurantID != op.Employee.RestaurantID) return Fail(domainerror::kErrNotFound);
  return intakeResult(ctx, in, false);
}

// ---------------------------------------------------------------------------------------------
// expiry

Result<bool> Service::expireOne(const Context& ctx, std::string_view delivery_order_id, Time now) {
  return withinTxValue<bool>(ctx, [&](const Context& tx_ctx) -> Result<bool> {
    NORVA_TRY(Intake in, repo_->GetDeliveryIntake(tx_ctx, delivery_order_id));
    // The intake is read again inside the transaction because an operator may have decided it
    // since the list was made. Finding nothing to do is false, not an error.
    if (IntakeTerminal(in.State) || in.Request.ReadyAt.UTC > now) return false;
    // No operator command stands behind this expiry, so a new id takes the command's place in the
    // event.
    NORVA_TRY_VOID(expireIntake(tx_ctx, in, ids_->NewID(), now));
    if (decisionOutcomes_) {
      NORVA_TRY_VOID(decisionOutcomes_->RecordDecision(tx_ctx, IntakeResult{.Intake = in}, now));
    }
    return true;
  });
}

ExpiryReport Service::ExpireDueIntakes(const Context& ctx, int limit) {
  // The same time is used for the listing and for each expiry, so an intake listed as due is also
  // judged due when its turn comes.
  const Time now = clock_->Now();
  auto due = repo_->ListExpiredDeliveryIntakes(ctx, now, limit);
  if (!due) return ExpiryReport{.Count = 0, .Err = due.error()};
  ExpiryReport report;
  for (const std::string& id : *due) {
    Result<bool> expired = expireOne(ctx, id, now);
    if (expired) {
      // An intake decided in the meantime is not counted. With three listed, one expired, one
      // already decided and one failing, the report has a count of 1 and the error of the failed
      // one.
      report.Count += *expired ? 1 : 0;
      continue;
    }
    // One intake that cannot expire (its result refused by the inbox, say) must not keep every later
    // one waiting: it is logged and skipped, and the first such error is reported with the count.
    logging::Default()->Warn(ctx, "delivery expiry of one intake failed",
                             {{"operation", "edge.delivery"},
                              {"action", "delivery_intake.expire_due"},
                              {"result", "failed"},
                              {"delivery_order_id", logging::MaskID(id)},
                              {"internal_error", expired.error().message()}});
    if (!report.Err) report.Err = expired.error();
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// amendment price checks

Result<std::string> Service::AmendmentPriceApprovalRestaurant(const Context& ctx, shared::CommandMeta meta) {
  // Gives the restaurant of the signed-in operator after the same origin and permission checks as
  // an intake decision, and writes nothing.
  shared::NormalizeDeviceMeta(meta);
  if (!intake::FromEdgeDevice(meta)) return Fail(domainerror::kErrForbidden);
  NORVA_TRY(shared::OperatorContext op, requireOperator(ctx, meta, kPermissionManage, intake::kDecisionRefusal));
  return op.Employee.RestaurantID;
}

// Returns the id of the employee who may approve an amendment's price, under the same rule as for
// intakes: the operator's own permission first, then the manager's PIN.
Result<std::string> Service::AuthorizeAmendmentPriceDecision(const Context& ctx, std::string_view restaurant_id,
                                                             std::string_view manager_pin, shared::CommandMeta meta) {
  shared::NormalizeDeviceMeta(meta);
  if (!intake::FromEdgeDevice(meta)) return Fail(domainerror::kErrForbidden);
  const Time now = clock_->Now();
  // The PIN is prepared against the restaurant named by the caller, before the operator is known.
  // The comparison below then makes sure that it is the operator's own restaurant before the
  // approver is resolved.
  NORVA_TRY(std::optional<auth::app::ManagerPinCheck> check, preparePin(ctx, meta, restaurant_id, manager_pin, now));
  NORVA_TRY(shared::OperatorContext op, requireOperator(ctx, meta, kPermissionManage, intake::kDecisionRefusal));
  if (op.Employee.RestaurantID != restaurant_id) return Fail(domainerror::kErrNotFound);
  return priceApprover(ctx, op, check, now);
}

}  // namespace norva::delivery::app

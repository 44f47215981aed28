// Operators' edits of a fulfilment's recipient and ready time, and of a provider order's basket at
// local prices. Each is one operator command of the service's pattern: the version the operator saw,
// replay by command id recognised by the payload hash kept as the event's reason ("sha256:<hex>"),
// one fulfilment event, and the change told to the outside: a new projection revision of a provider
// order, a manual change of a manual order.

#include <set>

#include "backend/commandkit/audit.h"
#include "backend/delivery/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/strings.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::app {

namespace operator_edits {

using namespace domainerror;

// Whether the command id already made this edit of the fulfilment (the same action, the version
// after the expected one and the same payload hash): then the caller answers it as a replay. An id
// used for anything else is a reuse.
Result<bool> IsReplay(const Context& ctx, Repository& repo, const Fulfillment& f, std::string_view command_id,
                      std::string_view action, std::int64_t expected_version, std::string_view hash) {
  // Not found is the normal case of a new command; any other read error stops the edit, since
  // treating it as new could apply the edit twice.
  auto known = repo.FindFulfillmentEventByCommand(ctx, command_id);
  if (!known) {
    if (Is(known.error(), kErrNotFound)) return false;
    return Fail(known.error());
  }
  // An edit that expected version 3 leaves an event with version 4. The same id sent again with 3
  // and the same payload is a replay; sent with 4, or with other content, it is a reuse.
  if (known->FulfillmentID != f.ID || known->Action != action || known->Version != expected_version + 1 ||
      known->Reason != hash) {
    return Fail(kErrIdempotencyKeyReused);
  }
  return true;
}

// The command id becomes part of the ids given to new basket lines, so this bound also limits
// their length.
constexpr std::size_t kMaxBasketCommandIDBytes = 160;

// Built once per command and used for both the attempt and the outcome, so the two records carry
// the same action, object and metadata.
shared::Audit EditAudit(std::string action, std::string fulfillment_id, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.delivery",
                       .Action = std::move(action),
                       .DataObject = "fulfillment",
                       .DataObjectID = std::move(fulfillment_id),
                       .DataDirection = "write",
                       .Meta = meta};
}

bool FromEdgeDevice(const shared::CommandMeta& meta) {
  // A missing origin passes as the edge device; requireOperator still has to accept the metadata
  // later.
  return meta.Origin.empty() || meta.Origin == shared::kOriginEdgeDevice;
}

// The text is stored with the event and compared on a retry, so changing the prefix or the
// encoding of a payload would turn retries of older commands into reuse errors.
std::string PayloadHash(std::string_view text) { return "sha256:" + cryptotext::SHA256Hex(text); }

// The hashed form of a basket change: the expected revision and the lines as sent.
struct BasketPayload {
  // Part of the hash, so the same lines sent against another revision count as a different
  // command.
  std::int64_t ExpectedRevision = 0;
  std::vector<LocalBasketLine> Lines;
};
// The keys are part of the hashed text, so renaming one changes the hash of every basket command.
NORVA_JSON_RECORD(BasketPayload, (ExpectedRevision, "expected_revision"), (Lines, "lines"));

std::unexpected<Error> Violation() { return Fail(kErrDomainInvariantViolation); }

}  // namespace operator_edits

// ---------------------------------------------------------------------------------------------
// recipient

Result<FulfillmentResult> Service::ChangeFulfillmentRecipientAsOperator(const Context& ctx,
                                                                        ChangeFulfillmentRecipientCommand cmd) {
  using namespace operator_edits;
  // Copies only the metadata out of the command, so normalizing and trimming work on the copy.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  if (!FromEdgeDevice(meta)) return Fail(kErrForbidden, "recipient change requires edge operator origin");
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  const std::string fulfillment_id(TrimSpace(cmd.FulfillmentID));
  // Versions start at 1, so zero or less means that the caller did not say which version it saw.
  if (meta.CommandID.empty() || fulfillment_id.empty() || cmd.ExpectedVersion < 1) {
    return Fail(kErrInvalidDomainOperation, "command_id, fulfillment_id and expected_version are required");
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const shared::Audit audit = EditAudit("fulfillment.change_recipient", fulfillment_id, meta);
  // Written outside the transaction, so an edit that is refused or rolled back further down still
  // leaves its attempt. Commands stopped by the checks above leave none.
  shared::AuditAttempt(ctx, audit, "fulfillment recipient change requested", {{"expected_version", cmd.ExpectedVersion}});

  Result<FulfillmentResult> result =
      withinTxValue<FulfillmentResult>(ctx, [&](const Context& tx_ctx) -> Result<FulfillmentResult> {
        NORVA_TRY(shared::OperatorContext op, requireOperator(tx_ctx, meta, kPermissionManage,
                                                              "recipient change requires edge operator origin"));
        NORVA_TRY(Fulfillment f, repo_->GetFulfillment(tx_ctx, fulfillment_id));
        // Another restaurant's fulfilment is answered as not found, which does not reveal that it
        // exists.
        if (f.RestaurantID != op.Employee.RestaurantID) return Fail(kErrNotFound);
        const bool manual = f.Origin == kOriginManual;
        // Accepts manual fulfilments and system ones tied to a delivery order; the two take
        // different paths from here on.
        if (!manual && !(f.Origin == kOriginSystem && f.DeliveryOrderID)) return Fail(kErrStateTransitionNotAllowed);
        // IsReplay cannot serve here: the hash covers the normalized recipient, and normalizing
        // needs the mode and origin of the fulfilment. The event is therefore looked up first and
        // its hash compared further down.
        std::optional<FulfillmentEvent> known;
        if (auto found = repo_->FindFulfillmentEventByCommand(tx_ctx, meta.CommandID); found) {
          known = std::move(*found);
        } else if (!Is(found.error(), kErrNotFound)) {
          return Fail(found.error());
        }
        if (known && (known->FulfillmentID != f.ID || known->Action != kActionChangeRecipient ||
                      known->Version != cmd.ExpectedVersion + 1)) {
          return Fail(kErrIdempotencyKeyReused);
        }
        auto normalized = NormalizeRecipient(f.Mode, f.Origin, cmd.Recipient);
        if (!normalized) {
          // A known command was stored with a recipient that could be normalized, so one that
          // cannot be must be different content under the same id.
          if (known) return Fail(kErrIdempotencyKeyReused);
          return Fail(normalized.error());
        }
        // Hashing the normalized form lets a retry match when its input differs only in what
        // normalizing evens out.
        const std::string hash = PayloadHash(json::EncodeText(*normalized));
        if (known) {
          if (known->Reason != hash) return Fail(kErrIdempotencyKeyReused);
          // A replay returns the fulfilment as it is now, which may be later than the version the
          // first call produced.
          return FulfillmentResult{.Fulfillment = std::move(f), .Replayed = true};
        }
        // Has to follow the replay check: after a successful edit from version 3 the fulfilment
        // stands at 4, and a retry that still expects 3 would be refused as stale.
        if (f.Version != cmd.ExpectedVersion) return Fail(kErrExpectedVersionStale);
        NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, f.OrderID));
        if (order.Status == order::kOrderCancelled) return Fail(kErrStateTransitionNotAllowed, "order is cancelled");
        const Time now = clock_->Now();
        if (manual) {
          // The manual order's journal records the change; without its sink the change cannot be told.
          if (!manualOrderProjections_) return Violation();
          // Checks before anything is written that the order has an opening event, without which
          // RecordManualChange would refuse the change at the end.
          NORVA_TRY_VOID(manualOrderProjections_->EnsureManualOpen(tx_ctx, order, f, now));
        } else {
          // A provider order has to be open and on this device, while at this point a manual one
          // only has to be not cancelled.
          if (!fulfillmentProjections_ || order.Status != order::kOrderOpen || order.DeviceID != meta.NodeDeviceID ||
              order.Purpose == order::kPurposeGuestSettlement) {
            return Violation();
          }
          NORVA_TRY(Intake in, repo_->GetDeliveryIntake(tx_ctx, *f.DeliveryOrderID));
          // The intake must be accepted and point back to this very order, so the edit cannot be
          // published under a delivery order that belongs to another one.
          if (in.State != kIntakeAccepted || in.OrderID != order.ID || in.RestaurantID != order.RestaurantID) {
            return Violation();
          }
        }
        // Both values are taken before the fulfilment is changed: the update compares against the
        // version that was read, and the event names the state the edit started from.
        const std::int64_t read_version = f.Version;
        const std::string from = f.State;
        if (manual) {
          NORVA_TRY_VOID(f.ChangeRecipient(now, *normalized));
          NORVA_TRY_VOID(repo_->UpdateFulfillmentRecipient(tx_ctx, f, read_version));
        } else {
          NORVA_TRY_VOID(f.ChangeSystemRecipient(now, *normalized));
          NORVA_TRY_VOID(repo_->UpdateSystemFulfillmentRecipient(tx_ctx, f, read_version));
        }
        // The hash is stored as the event's reason, and a later call with the same command id is
        // compared with it.
        NORVA_TRY_VOID(fulfillmentEventWithDecision(tx_ctx, f, meta.CommandID, kActionChangeRecipient, from,
                                                    kActorEmployee, op.Employee.ID, hash, std::nullopt, now));
        if (manual) {
          if (!settings_.Orders) return Fail(kErrDomainInvariantViolation, "order port is not configured");
          // The manual event shows the complete order, so the order is loaded again through the
          // order port. The sink reads the fulfilment from the store, which is why the update
          // above has to come first.
          NORVA_TRY(order::Order hydrated, settings_.Orders->HydrateOrder(tx_ctx, order.ID));
          NORVA_TRY_VOID(manualOrderProjections_->RecordManualChange(tx_ctx, hydrated, meta, now));
        } else {
          NORVA_TRY_VOID(fulfillmentProjections_->RecordRecipient(tx_ctx, f, order, now));
        }
        return FulfillmentResult{.Fulfillment = std::move(f), .Replayed = false};
      });
  // The transaction has ended here, so the outcome includes a failed commit. A failure has no
  // value to read and reports replayed as false.
  shared::AuditOutcome(ctx, audit, "fulfillment recipient change completed", result,
                       {{"replayed", result ? result->Replayed : false}});
  return result;
}

// ---------------------------------------------------------------------------------------------
// ready time

Result<FulfillmentResult> Service::ChangeFulfillmentReadyAtAsOperator(const Context& ctx,
                                                                      ChangeFulfillmentReadyAtCommand cmd) {
  using namespace operator_edits;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // Origin is checked before the arguments, so a foreign caller is told that it is forbidden
  // whatever else it sent.
  if (!FromEdgeDevice(meta)) return Fail(kErrForbidden, "ready_at change requires edge operator origin");
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  const std::string fulfillment_id(TrimSpace(cmd.FulfillmentID));
  // Time{} counts as a ready time that was not given.
  if (meta.CommandID.empty() || fulfillment_id.empty() || cmd.ExpectedVersion < 1 || cmd.ReadyAt.UTC == Time{}) {
    return Fail(kErrInvalidDomainOperation);
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const shared::Audit audit = EditAudit("fulfillment.change_ready_at", fulfillment_id, meta);
  shared::AuditAttempt(ctx, audit, "fulfillment ready_at change requested", {{"expected_version", cmd.ExpectedVersion}});
  // Only the UTC instant is hashed, so nothing else in ReadyAt can make a retry look different. It
  // needs no stored data and can be computed before the transaction, unlike the recipient's hash.
  const std::string hash = PayloadHash(FormatRFC3339(cmd.ReadyAt.UTC));

  Result<FulfillmentResult> result =
      withinTxValue<FulfillmentResult>(ctx, [&](const Context& tx_ctx) -> Result<FulfillmentResult> {
        NORVA_TRY(shared::OperatorContext op, requireOperator(tx_ctx, meta, kPermissionManage,
                                                              "ready_at change requires edge operator origin"));
        NORVA_TRY(Fulfillment f, repo_->GetFulfillment(tx_ctx, fulfillment_id));
        if (f.RestaurantID != op.Employee.RestaurantID) return Fail(kErrNotFound);
        // Manual fulfilments are refused here, although the recipient edit accepts them.
        if (f.Origin != kOriginSystem || !f.DeliveryOrderID) return Fail(kErrStateTransitionNotAllowed);
        NORVA_TRY(bool replayed, operator_edits::IsReplay(tx_ctx, *repo_, f, meta.CommandID, kActionChangeReadyAt,
                                                           cmd.ExpectedVersion, hash));
        // Returns before the version, order and projection checks, so a retry succeeds even if the
        // order has been closed since.
        if (replayed) return FulfillmentResult{.Fulfillment = std::move(f), .Replayed = true};
        if (f.Version != cmd.ExpectedVersion) return Fail(kErrExpectedVersionStale);
        NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, f.OrderID));
        if (order.Status != order::kOrderOpen || order.DeviceID != meta.NodeDeviceID ||
            order.Purpose == order::kPurposeGuestSettlement) {
          return Violation();
        }
        // The base can be read only through this wider interface, which a configured sink need not
        // implement. Casting a null pointer gives null as well, so this one test covers both
        // cases.
        auto sink = std::dynamic_pointer_cast<LocalBasketProjectionSink>(fulfillmentProjections_);
        if (!sink) return Violation();
        // Supplies the ready time, basket and price that the change is measured against, so they
        // come from the projection and not from the operator's command.
        NORVA_TRY(ReadyAtProjectionBase base, sink->ReadReadyAtBase(tx_ctx, f, order));
        NORVA_TRY(Intake in, repo_->GetDeliveryIntake(tx_ctx, *f.DeliveryOrderID));
        if (in.State != kIntakeAccepted || in.OrderID != order.ID) return Violation();
        // Carries the base values next to the new ready time, which lets the called step see both
        // what the edit started from and what it asks for.
        ChangeSystemReadyAtCommand change;
        change.CommandID = meta.CommandID;
        change.DeliveryOrderID = *f.DeliveryOrderID;
        change.IntegrationID = in.IntegrationID;
        change.RestaurantID = f.RestaurantID;
        change.NodeDeviceID = meta.NodeDeviceID;
        change.EdgeOrderID = order.EdgeOrderID;
        change.ExternalLineIDs = base.ExternalLineIDs;
        change.Mode = base.Mode;
        change.BaseReadyAt = base.ReadyAt;
        change.ReadyAt = cmd.ReadyAt;
        change.BaseBasket = base.Basket;
        change.ExpectedPrice = base.Price;
        change.ExpectedPriceSnapshot = base.PriceSnapshot;
        // This method stores no fulfilment itself; the called step does the change and returns the
        // result. The hash goes with it because IsReplay looks for it as the event's reason on a
        // retry.
        NORVA_TRY(Fulfillment changed, changeSystemReadyAt(tx_ctx, kActorEmployee, op.Employee.ID, hash, change));
        // Publishes the returned fulfilment, as the local f still holds the values from before the
        // change.
        NORVA_TRY_VOID(sink->RecordReadyAt(tx_ctx, changed, order, clock_->Now()));
        return FulfillmentResult{.Fulfillment = std::move(changed), .Replayed = false};
      });
  shared::AuditOutcome(ctx, audit, "fulfillment ready_at change completed", result,
                       {{"replayed", result ? result->Replayed : false}});
  return result;
}

// ---------------------------------------------------------------------------------------------
// basket

Result<std::pair<std::vector<BasketLine>, std::string>> Service::localBasketCandidate(
    const Context& ctx, const ReadyAtProjectionBase& base, const ChangeFulfillmentBasketCommand& cmd) {
  using namespace operator_edits;
  // Builds the new basket in two forms in one pass: typed lines for pricing and a JSON snapshot
  // for the projection. It edits the stored document instead of composing a new one, so members
  // not read here are kept.
  auto doc = json::ParseWhole(base.BasketSnapshot);
  if (!doc || !doc->is_object()) return Violation();
  auto currency = doc->find("currency");
  auto base_lines = doc->find("lines");
  // The two forms of the base must agree before they are combined. Equal sizes matter because an
  // index found in base.Basket is used further down to pick an entry of the snapshot's lines.
  if (currency == doc->end() || !currency->is_string() || currency->get<std::string>() != base.Price.Currency ||
      base_lines == doc->end() || !base_lines->is_array() || base_lines->size() != base.Basket.size()) {
    return Violation();
  }
  std::vector<BasketLine> candidate;
  json::Json objects = json::Json::array();
  std::set<std::string> used;
  const std::string command_id(TrimSpace(cmd.CommandID));
  for (std::size_t i = 0; i < cmd.Lines.size(); ++i) {
    const LocalBasketLine& line = cmd.Lines[i];
    // A line without an id gets one from the command id and its position: the third line of
    // command "c7" becomes "edge:c7:2". A retry therefore produces the same ids, and lines of
    // different commands do not collide.
    const std::string id =
        line.ExternalLineID.empty() ? "edge:" + command_id + ":" + std::to_string(i) : line.ExternalLineID;
    // Each id may occur once, whether sent or generated. Quantity zero is refused: a line is
    // removed by leaving it out, since the result holds only the lines of the command.
    if (!used.insert(id).second || line.MenuItemID.empty() || line.Quantity < 1) {
      return Fail(kErrInvalidDomainOperation);
    }
    BasketLine b{.ExternalLineID = id, .MenuItemID = line.MenuItemID, .Quantity = line.Quantity,
                 .Modifiers = line.Modifiers.value_or(std::vector<SelectedModifier>{})};
    // The size of the basket stands for not found, as no valid index can reach it.
    std::size_t at = base.Basket.size();
    for (std::size_t j = 0; j < base.Basket.size(); ++j) {
      if (base.Basket[j].ExternalLineID == id) at = j;
    }
    json::Json object;
    if (at < base.Basket.size()) {
      const BasketLine& kept = base.Basket[at];
      // A kept line may change in quantity only. Absent modifiers were read as an empty list, so a
      // line that has some must repeat them; another dish or other modifiers have to come as a new
      // line without an id.
      if (kept.MenuItemID != b.MenuItemID || kept.Modifiers != b.Modifiers) return Violation();
      // Starts from a copy of the stored entry, so the provider's own fields on the line survive
      // the edit.
      object = (*base_lines)[at];
      if (!object.is_object()) return Violation();
    } else {
      // An explicit id must name a base line; a new one gets the edge's own.
      if (!line.ExternalLineID.empty()) return Violation();
      // A failed read and an item without a unit end the same way, because the snapshot line
      // cannot be written without its unit code.
      auto unit = repo_->GetLocalBasketUnit(ctx, line.MenuItemID);
      if (!unit || unit->empty()) return Violation();
      object = json::Json::object();
      object["external_line_id"] = id;
      // The item was chosen from the local menu and has no provider id, so the prefix keeps this
      // id apart from the bare menu item id.
      object["external_menu_item_id"] = "edge-menu:" + line.MenuItemID;
      object["menu_item_id"] = line.MenuItemID;
      object["unit_code"] = *unit;
      json::Json modifiers = json::Json::array();
      for (const SelectedModifier& m : b.Modifiers) {
        modifiers.push_back({{"modifier_group_id", m.ModifierGroupID},
                             {"modifier_option_id", m.ModifierOptionID},
                             {"quantity", m.Quantity}});
      }
      object["modifiers"] = std::move(modifiers);
    }
    // Overwrites the old quantity of a kept line and adds the missing one to a new line, so both
    // kinds end up complete.
    object["quantity"] = line.Quantity;
    objects.push_back(std::move(object));
    candidate.push_back(std::move(b));
  }
  // Checks the list as a whole after the checks on single lines. The old array is replaced only
  // after this, because base_lines refers to it inside the document and the loop copies from it.
  NORVA_TRY_VOID(ValidateBasketLines(candidate));
  (*doc)["lines"] = std::move(objects);
  return std::make_pair(std::move(candidate), json::Dump(*doc, false));
}

Result<FulfillmentResult> Service::ChangeFulfillmentBasketAsOperator(const Context& ctx,
                                                                     ChangeFulfillmentBasketCommand cmd) {
  using namespace operator_edits;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  meta.CommandID = std::string(TrimSpace(meta.CommandID));
  // The trimmed id goes back into the command, since localBasketCandidate takes the command and
  // derives line ids from it.
  cmd.CommandID = meta.CommandID;
  const std::string fulfillment_id(TrimSpace(cmd.FulfillmentID));
  // A foreign origin gets the same error as bad arguments here, unlike in the other two edits. An
  // empty basket is refused, so this edit cannot remove the last line.
  if (!FromEdgeDevice(meta) || meta.CommandID.empty() || meta.CommandID.size() > kMaxBasketCommandIDBytes ||
      fulfillment_id.empty() || cmd.ExpectedVersion < 1 || cmd.ExpectedRevision < 1 || cmd.Lines.empty() ||
      cmd.Lines.size() > kMaxBasketLines) {
    return Fail(kErrInvalidDomainOperation);
  }
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // Lines are hashed in the order they were sent and before ids are generated, so a retry has to
  // repeat them in the same order.
  const std::string hash =
      PayloadHash(json::EncodeText(BasketPayload{.ExpectedRevision = cmd.ExpectedRevision, .Lines = cmd.Lines}));
  const shared::Audit audit = EditAudit("fulfillment.change_basket", fulfillment_id, meta);
  shared::AuditAttempt(ctx, audit, "fulfillment basket change requested",
                       {{"expected_version", cmd.ExpectedVersion}, {"expected_revision", cmd.ExpectedRevision}});

  Result<FulfillmentResult> result =
      withinTxValue<FulfillmentResult>(ctx, [&](const Context& tx_ctx) -> Result<FulfillmentResult> {
        NORVA_TRY(shared::OperatorContext op, requireOperator(tx_ctx, meta, kPermissionManage,
                                                              "basket change requires edge operator origin"));
        NORVA_TRY(Fulfillment f, repo_->GetFulfillment(tx_ctx, fulfillment_id));
        if (f.RestaurantID != op.Employee.RestaurantID) return Fail(kErrNotFound);
        if (f.Origin != kOriginSystem || !f.DeliveryOrderID) return Fail(kErrStateTransitionNotAllowed);
        NORVA_TRY(bool replayed, operator_edits::IsReplay(tx_ctx, *repo_, f, meta.CommandID, kActionChangeBasket,
                                                           cmd.ExpectedVersion, hash));
        if (replayed) return FulfillmentResult{.Fulfillment = std::move(f), .Replayed = true};
        // The basket can change only while the fulfilment is scheduled. A later state is reported
        // as stale, like an outdated version, which tells the operator to read it again.
        if (f.Version != cmd.ExpectedVersion || f.State != kStateScheduled) return Fail(kErrExpectedVersionStale);
        NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, f.OrderID));
        if (order.RestaurantID != f.RestaurantID || order.DeviceID != meta.NodeDeviceID ||
            order.Status != order::kOrderOpen || order.Purpose == order::kPurposeGuestSettlement) {
          return Violation();
        }
        NORVA_TRY(Intake in, repo_->GetDeliveryIntake(tx_ctx, *f.DeliveryOrderID));
        // The integration id is copied into the change below, so an intake without one cannot be
        // used.
        if (in.State != kIntakeAccepted || in.OrderID != order.ID || in.RestaurantID != f.RestaurantID ||
            in.IntegrationID.empty()) {
          return Violation();
        }
        auto sink = std::dynamic_pointer_cast<LocalBasketProjectionSink>(fulfillmentProjections_);
        if (!sink) return Violation();
        NORVA_TRY(ReadyAtProjectionBase base, sink->ReadReadyAtBase(tx_ctx, f, order));
        // Two counters guard the edit: the version covers the fulfilment and the revision covers
        // the projected basket. Version 3 may still match while the projection has gone from
        // revision 5 to 6, and lines chosen against 5 must then be refused.
        if (base.Revision != cmd.ExpectedRevision || base.Price.Currency.empty() || base.Mode != f.Mode) {
          return Fail(kErrExpectedVersionStale);
        }
        // Runs after the revision check, so the operator's lines are matched with the same basket
        // the operator saw.
        NORVA_TRY(auto candidate, localBasketCandidate(tx_ctx, base, cmd));
        ChangeSystemBasketQuantitiesCommand change;
        change.CommandID = meta.CommandID;
        change.DeliveryOrderID = *f.DeliveryOrderID;
        change.IntegrationID = in.IntegrationID;
        change.RestaurantID = f.RestaurantID;
        change.NodeDeviceID = meta.NodeDeviceID;
        change.EdgeOrderID = order.EdgeOrderID;
        change.ExternalLineIDs = base.ExternalLineIDs;
        change.Mode = base.Mode;
        change.BaseBasket = base.Basket;
        change.BasePrice = base.Price;
        change.BasePriceSnapshot = base.PriceSnapshot;
        change.BaseRevision = base.Revision;
        change.CandidateBasket = std::move(candidate.first);
        // Only the currency is set, so the new basket stays in the currency of the old one; the
        // amounts are not taken from the operator.
        change.CandidatePrice.Currency = base.Price.Currency;
        // The returned JSON is the price that goes out with the candidate basket, so both must
        // come from the same change.
        NORVA_TRY(std::string price_json, changeSystemBasketQuantities(tx_ctx, change, false, true, true));

        const Time now = clock_->Now();
        const std::string from = f.State;
        const std::int64_t read_version = f.Version;
        // The version is raised here by hand: with 3 read, the row becomes 4 and the update is
        // still given 3 to compare. The event below must follow, as IsReplay expects its version
        // to be one above the expected one.
        ++f.Version;
        f.UpdatedAt = now;
        NORVA_TRY_VOID(repo_->UpdateSystemFulfillmentBasketVersion(tx_ctx, f, read_version));
        // The state does not change in this edit, so the event starts and ends in the scheduled
        // state.
        NORVA_TRY_VOID(fulfillmentEventWithDecision(tx_ctx, f, meta.CommandID, kActionChangeBasket, from,
                                                    kActorEmployee, op.Employee.ID, hash, std::nullopt, now));
        // Gets the base revision along with the new snapshot and price, so the sink knows which
        // revision this basket replaces.
        NORVA_TRY_VOID(sink->RecordBasket(tx_ctx, f, order, base.Revision, candidate.second, price_json, now));
        return FulfillmentResult{.Fulfillment = std::move(f), .Replayed = false};
      });
  shared::AuditOutcome(ctx, audit, "fulfillment basket change completed", result,
                       {{"replayed", result ? result->Replayed : false}});
  return result;
}

Result<LocalBasketSnapshot> Service::GetFulfillmentBasketAsOperator(const Context& ctx,
                                                                    std::string_view fulfillment_id,
                                                                    shared::CommandMeta meta) {
  using namespace operator_edits;
  shared::NormalizeDeviceMeta(meta);
  const std::string id(TrimSpace(fulfillment_id));
  if (id.empty()) return Fail(kErrInvalidDomainOperation);
  // The same check of the metadata as for the edits, although nothing is written here.
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  return withinTxValue<LocalBasketSnapshot>(ctx, [&](const Context& tx_ctx) -> Result<LocalBasketSnapshot> {
    // The read answers for the operator's restaurant, so it needs an operator (edge origin).
    NORVA_TRY(shared::OperatorContext op, requireOperator(tx_ctx, meta, kPermissionManage,
                                                          "basket read requires edge operator origin"));
    NORVA_TRY(Fulfillment f, repo_->GetFulfillment(tx_ctx, id));
    // A fulfilment without a delivery order is answered as not found, while the edits call it a
    // state that does not allow the change.
    if (f.RestaurantID != op.Employee.RestaurantID || !f.DeliveryOrderID) return Fail(kErrNotFound);
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, f.OrderID));
    auto sink = std::dynamic_pointer_cast<LocalBasketProjectionSink>(fulfillmentProjections_);
    if (!sink) return Violation();
    // The revision returned from this base is the one a basket change has to send back as its
    // expected revision.
    NORVA_TRY(ReadyAtProjectionBase base, sink->ReadReadyAtBase(tx_ctx, f, order));
    // Bindings are read for exactly the external lines of this base, so they match the basket in
    // the answer.
    NORVA_TRY(ExternalLineBindingMap bindings,
              repo_->GetExactExternalLineBindings(tx_ctx, *f.DeliveryOrderID, base.ExternalLineIDs));
    // The fulfilment is moved only now, after its delivery order id has been used for the
    // bindings.
    return LocalBasketSnapshot{.LineBindings = std::move(bindings),
                               .Fulfillment = std::move(f),
                               .Revision = base.Revision,
                               .Basket = std::move(base.BasketSnapshot),
                               .Price = std::move(base.PriceSnapshot)};
  });
}

}  // namespace norva::delivery::app

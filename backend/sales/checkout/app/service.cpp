/*
 * Takes payments against prechecks and, when a payment leaves nothing due, closes the order in the
 * same transaction. The closing path freezes the precheck, payments and guests into a check
 * snapshot, writes the check and order events to the outbox, and then issues tickets and queues
 * prints where those services are set. Waiting for the printers starts after the commit, so a slow
 * or failed print does not undo the payment. Counter payment is a shortcut that finds or issues a
 * precheck and then goes down the same path. Payment drafts are a saved plan of how an order will
 * be paid, checked against the amount due and used up by later captures.
 */
#include "backend/sales/checkout/app/service.h"

#include <algorithm>
#include <set>
#include <thread>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/reference/domain/business_day.h"
#include "backend/reference/domain/currency.h"
#include "backend/sales/checkout/precheck/snapshot_payload.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::checkout::app {

namespace service {

using namespace domainerror;

// DataObjectID is left for the caller, which learns the payment's id only after the transaction
// succeeds.
shared::Audit CheckAudit(std::string_view action, std::string_view object, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.check",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataDirection = "write",
                       .Meta = meta};
}

// Pickup counts together with delivery: closing either kind has to be reported to the manual
// projection.
bool DeliveryMode(const order::Order& order) {
  return order.FulfillmentMode == order::kFulfillmentDelivery || order.FulfillmentMode == order::kFulfillmentPickup;
}

// Whether the role's permission list holds the permission exactly.
bool Holds(const shared::OperatorContext& op, std::string_view permission) {
  return std::find(op.Permissions.begin(), op.Permissions.end(), permission) != op.Permissions.end();
}

// A canonical UUID text (either case) whose version digit is 7.
bool IsUUIDv7(std::string_view s) {
  // With 36 characters, dashes at 8, 13, 18 and 23 and hex digits elsewhere, the version digit
  // sits at index 14, as in 0190a1b2-c3d4-7abc-8def-0123456789ab. The variant digit is not
  // checked.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast to unsigned char below is needed because isxdigit has undefined behaviour for
    // negative values, which a plain char can hold for non-ASCII bytes.
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return s[14] == '7';
}

// Whether waiting can change the print confirmation no more: it is confirmed, or no target is pending
// or processing and none is required or a required one did not succeed.
bool PrintWaitSettled(const payment::PrintConfirmation& confirmation) {
  if (confirmation.Confirmed) return true;
  // With no targets the result is settled, as nothing is in flight and nothing is required. If the
  // required targets have all succeeded but the check is not yet marked confirmed, it is not
  // settled, and a waiter keeps looking for the mark.
  bool in_flight = false, any_required = false, required_failed = false;
  for (const payment::PrintConfirmationTarget& t : confirmation.Targets) {
    if (t.Status == "pending" || t.Status == "processing") in_flight = true;
    if (t.IsRequired) {
      any_required = true;
      if (t.Status != "succeeded") required_failed = true;
    }
  }
  return !in_flight && (!any_required || required_failed);
}

// A quantity count as decimal text with three decimals: 3 becomes "3.000".
std::string QuantityText(std::int64_t quantity) { return std::to_string(quantity) + ".000"; }

// The text member of an object: absent or null reads as empty; another type fails.
bool ReadText(const json::Json& object, const char* key, std::string* out) {
  // On an absent or null member the output is left untouched, so the empty text comes from the
  // caller's freshly made variable.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}
// Follows the same rule as the text reader: absent or null keeps the caller's value. A fraction
// such as 2.5 or a quoted "2" fails instead of being converted.
bool ReadInt(const json::Json& object, const char* key, std::int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  *out = it->get<std::int64_t>();
  return true;
}

// Declared ahead because finalizeCheck calls it before its definition further down.
Result<RawJSON> CheckClosedEvent(const Context& ctx, Repository& repo, const json::Json& snap,
                                 const KitchenSectionMap& sections);

}  // namespace service

// The projection sinks and the precheck issuer are not constructor arguments; they stay empty
// until the With methods set them.
Service::Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      settings_(std::move(settings)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

// Optional for sales in other modes, but without it a delivery or pickup order cannot be closed.
// The With methods take no lock, so they belong to setup, before calls are served.
Service& Service::WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink) {
  manual_projection_ = std::move(sink);
  return *this;
}
Service& Service::WithSystemPrecheckIssuer(std::shared_ptr<SystemPrecheckIssuer> issuer) {
  system_prechecks_ = std::move(issuer);
  return *this;
}
// May stay unset; a capture then simply skips reporting the paid state.
Service& Service::WithSystemFinancialProjectionSink(std::shared_ptr<SystemFinancialProjectionSink> sink) {
  system_financial_projection_ = std::move(sink);
  return *this;
}
// Confirming a provider commission is refused while this is unset; reading the commission state
// does not need it.
Service& Service::WithProviderCommissionProjectionSink(std::shared_ptr<ProviderCommissionProjectionSink> sink) {
  provider_commission_projection_ = std::move(sink);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// capture

struct Service::ClosingState {
  // Empty when the payment left something due, which is how the caller knows that no print wait
  // follows.
  std::optional<Check> ClosedCheck;
  // The check's print confirmation as the transaction leaves it, when nothing can change it any more
  // (no print job target in flight, none required or a required one failed): the wait after the
  // commit would return it at its first read.
  std::optional<payment::PrintConfirmation> SettledConfirmation;
};

// Validates and normalises the command, runs the capture in one transaction, then waits for print
// confirmation if that closed the check. Once the transaction has succeeded, the method returns
// the payment whatever happens during the wait.
Result<payment::Payment> Service::CapturePayment(const Context& ctx, CapturePaymentCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // Trimmed before the emptiness test, and the trimmed value is what the transaction uses to find
  // the precheck.
  cmd.PrecheckID = std::string(TrimSpace(cmd.PrecheckID));
  if (cmd.PrecheckID.empty() || cmd.Amount <= 0 || TrimSpace(cmd.Currency).empty()) {
    return Fail(kErrInvalidDomainOperation, "precheck_id, positive amount and currency are required");
  }
  // From here on the validated code is used instead of the text in the command, so the comparison
  // with the precheck's currency works on the checked form.
  Result<std::string> currency = reference::ValidateCurrencyCode(cmd.Currency);
  if (!currency) return Fail(Wrap(kErrInvalidDomainOperation, currency.error().message()));
  cmd.Method = std::string(TrimSpace(cmd.Method));
  if (cmd.Method.empty()) return Fail(kErrInvalidDomainOperation, "unsupported payment method");
  // A command sent without an id gets a new one, so the duplicate check and the records written
  // later have an id to work with.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  // Taken once, so the payment, the business date, the check and the closing of the order share
  // one instant.
  const Time now = clock_->Now();

  shared::Audit audit = service::CheckAudit("payment.capture", "payment", meta);
  // The details carry masked ids, and for the provider name and transaction just whether they were
  // given, not the texts.
  shared::AuditAttempt(ctx, audit, "payment capture requested",
                       {{"precheck_id", logging::MaskID(cmd.PrecheckID)},
                        {"method", cmd.Method},
                        {"amount_minor", cmd.Amount},
                        {"currency", *currency},
                        {"provider_name_provided", !TrimSpace(cmd.ProviderName).empty()},
                        {"provider_transaction_provided", !TrimSpace(cmd.ProviderTransactionID).empty()}});
  ClosingState closing;
  const std::optional<Check>& closed = closing.ClosedCheck;
  Result<payment::Payment> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<payment::Payment> {
    // Cleared at the start of the callback, so that if it is run again a check left by an earlier
    // attempt cannot be taken for the committed one.
    closing = ClosingState{};
    return captureInTx(tx_ctx, cmd, meta, *currency, now, &closing);
  });
  if (result) audit.DataObjectID = result->ID;
  shared::AuditLifecycleOutcome(ctx, audit, "payment capture completed", result,
                                {{"precheck_id", logging::MaskID(cmd.PrecheckID)},
                                 {"method", cmd.Method},
                                 {"amount_minor", cmd.Amount},
                                 {"currency", *currency},
                                 {"check_id", logging::MaskID(result && closed ? closed->ID : std::string())},
                                 {"check_closed", result && closed.has_value()}});
  // A failed capture or a part payment has no closed check and so nothing to wait for.
  if (!result || !closed) return result;

  // When the transaction already saw a result that waiting cannot change, it is used directly.
  // Otherwise the wait runs here, after the commit, so the transaction is not held open while
  // printers work.
  Result<payment::PrintConfirmation> confirmation =
      closing.SettledConfirmation ? Result<payment::PrintConfirmation>(std::move(*closing.SettledConfirmation))
                                  : waitForPrintConfirmation(ctx, closed->ID);
  // The money is already recorded, so a failed wait is audited and the payment is returned without
  // a confirmation. Returning an error here would invite the caller to charge again.
  if (!confirmation) {
    shared::AuditOutcome(ctx, audit, "payment print confirmation wait unavailable after payment commit",
                         std::optional<Error>(confirmation.error()), {{"check_id", logging::MaskID(closed->ID)}});
    return result;
  }
  shared::AuditSuccess(ctx, audit, "payment print confirmation wait completed",
                       {{"check_id", logging::MaskID(closed->ID)},
                        {"print_confirmed", confirmation->Confirmed},
                        {"print_target_count", static_cast<std::int64_t>(confirmation->Targets.size())}});
  result->PrintConfirmation = std::move(*confirmation);
  return result;
}

// Runs the refusals first, then the writes: payment, precheck totals, drafts, financial state, and
// the closing steps if nothing is left to pay. The caller supplies the transaction, and an error
// from any step ends the callback with that error.
Result<payment::Payment> Service::captureInTx(const Context& ctx, const CapturePaymentCommand& cmd,
                                              const shared::CommandMeta& meta, const std::string& currency, Time now,
                                              ClosingState* closing) {
  using namespace domainerror;
  // Comes before the other reads and writes, so a command that was already processed stops before
  // it can charge a second time.
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, settings_.Sessions, meta));
  NORVA_TRY(Precheck precheck, repo_->GetPrecheck(ctx, cmd.PrecheckID));
  NORVA_TRY(order::Order order, repo_->GetOrder(ctx, precheck.OrderID));
  if (order.Purpose == order::kPurposeCompensationReopen) return Fail(kErrDomainInvariantViolation);
  // Finding a compensation is the refusal here. Not found lets the payment go on, and another
  // error is passed up so that a failed read does not pass for "none".
  auto compensation = repo_->GetCompensationByOrder(ctx, order.ID);
  if (compensation) return Fail(kErrDomainInvariantViolation);
  if (!Is(compensation.error(), kErrNotFound)) return Fail(compensation.error());
  NORVA_TRY(std::vector<order::OrderLine> lines, repo_->ListOrderLines(ctx, order.ID));
  NORVA_TRY_VOID(precheck::EnsureLinesSellable(ctx, *repo_, lines));
  if (!settings_.Payments) return Fail(Error::New("payment repository is not configured"));
  NORVA_TRY(payment::PaymentMethodRef method, settings_.Payments->ResolveMethod(ctx, order.RestaurantID, cmd.Method));
  // The permission depends on the kind of the resolved method, so it can be tested only after the
  // lookup. When the session check yields no operator, this test is skipped.
  if (op) {
    const std::string permission = settings_.Payments->RequiredPermission(method.Kind);
    if (!service::Holds(*op, permission)) return Fail(Wrap(kErrForbidden, "permission " + permission + " is required"));
  }

  // A draft id is optional. When one is given it must still be in the order's saved list, so a
  // draft already used or replaced cannot be captured again.
  const std::string draft_id(TrimSpace(cmd.DraftID));
  std::optional<OrderPaymentDraftState> drafts;
  if (!draft_id.empty()) {
    auto state = repo_->GetOrderPaymentDraftState(ctx, order.ID);
    if (!state) {
      if (Is(state.error(), kErrNotFound)) return Fail(kErrDomainInvariantViolation, "payment draft no longer exists");
      return Fail(state.error());
    }
    auto it = std::find_if(state->Drafts.begin(), state->Drafts.end(),
                           [&](const OrderPaymentDraft& d) { return d.ID == draft_id; });
    if (it == state->Drafts.end()) return Fail(kErrDomainInvariantViolation, "payment draft no longer exists");
    // Cash may be taken for less than the draft, other kinds must match it exactly. For a draft of
    // 1000, a cash capture of 700 passes while a card capture of 700 is refused.
    const bool amount_fits = method.Kind == payment::kKindCash ? cmd.Amount <= it->Amount : cmd.Amount == it->Amount;
    if (it->Method != cmd.Method || !amount_fits) {
      return Fail(kErrDomainInvariantViolation, "payment capture does not match saved draft");
    }
    // Removed just in memory for now, and as a whole even if cash covered part of it. The
    // shortened list is stored after the payment has been captured.
    state->Drafts.erase(it);
    state->UpdatedAt = now;
    drafts = std::move(*state);
  }
  if (order.DeviceID != meta.NodeDeviceID) {
    return Fail(kErrDomainInvariantViolation, "payment device does not match order device");
  }
  // A precheck without a currency skips this comparison.
  if (!precheck.CurrencyCode.empty() && precheck.CurrencyCode != currency) {
    return Fail(kErrDomainInvariantViolation, "payment currency does not match precheck currency");
  }
  // Needed for card payments as well as cash, because the session and its shift are recorded on
  // the payment, the check and the tickets.
  auto session = repo_->GetOpenCashSessionByDevice(ctx, meta.NodeDeviceID);
  if (!session) {
    if (Is(session.error(), kErrNotFound)) {
      return Fail(kErrDomainInvariantViolation, "оплата требует открытую кассовую смену");
    }
    return Fail(session.error());
  }
  if (session->RestaurantID != order.RestaurantID) {
    return Fail(kErrDomainInvariantViolation, "кассовая смена оплаты не совпадает с рестораном заказа");
  }
  NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(ctx, order.RestaurantID));
  // The accounting day follows from the restaurant's settings, so it can differ from the calendar
  // date of the timestamp.
  NORVA_TRY(std::string business_date, reference::BusinessDateLocal(now, restaurant));
  // Only an issued precheck accepts a payment, and an order has at most one issued precheck (a unique
  // index), so the precheck read in this transaction is the order's active one: no second read.
  NORVA_TRY_VOID(precheck.ApplyCapturedPayment(cmd.Amount, now));

  // The precheck was updated in memory just before, so the paid and remaining totals passed on
  // already include this payment. Calling Capture first would hand over the old totals.
  NORVA_TRY(payment::Payment captured,
            settings_.Payments->Capture(ctx, payment::app::CaptureInput{
                                                 .Meta = meta,
                                                 .RestaurantID = order.RestaurantID,
                                                 .DeviceID = order.DeviceID,
                                                 .CashSessionID = session->ID,
                                                 .ShiftID = session->ShiftID,
                                                 .PrecheckID = precheck.ID,
                                                 .Method = cmd.Method,
                                                 .Amount = cmd.Amount,
                                                 .Currency = currency,
                                                 .BusinessDateLocal = business_date,
                                                 .ProviderName = cmd.ProviderName,
                                                 .ProviderTransactionID = cmd.ProviderTransactionID,
                                                 .ProviderReference = cmd.ProviderReference,
                                                 .FingerprintHash = cmd.FingerprintHash,
                                                 .Now = now,
                                                 .PrecheckCurrencyCode = precheck.CurrencyCode,
                                                 .PrecheckGrandTotalMinor = precheck.Total,
                                                 .PrecheckPaidTotalMinor = precheck.PaidTotal,
                                                 .PrecheckRemainingTotalMinor = precheck.RemainingTotal}));
  NORVA_TRY_VOID(repo_->UpdatePrecheckPayment(ctx, precheck));
  const bool fully_paid = precheck.IsFullyPaid();
  // Without a named draft the saved plan is dropped, since it no longer fits the amount due. A
  // part payment that used a draft keeps the remaining ones.
  if (fully_paid || !drafts) {
    NORVA_TRY_VOID(repo_->DeleteOrderPaymentDraftState(ctx, order.ID));
  } else {
    NORVA_TRY_VOID(repo_->UpsertOrderPaymentDraftState(ctx, *drafts));
  }
  // Reported for part payments too, in the same transaction context as the payment itself.
  if (system_financial_projection_) {
    NORVA_TRY_VOID(system_financial_projection_->RecordSystemFinancialState(
        ctx, order.ID, fully_paid ? "paid" : "partially_paid", now));
  }
  if (fully_paid) {
    // The sequence numbers the check within the cash session, so it is drawn only when a check is
    // really going to be made.
    NORVA_TRY(std::int64_t sequence, repo_->NextCheckCashShiftSequence(ctx, session->ID));
    NORVA_TRY(Check check, finalizeCheck(ctx, meta, order, precheck, business_date, now, kNumberingRestaurant,
                                         session->ID, sequence, 0, session->ShiftID));
    std::vector<std::string> ticket_ids;
    // Tickets are issued before printing is queued because the print input takes their ids.
    // Without a ticket service the list stays empty and the check is still printed.
    if (settings_.Tickets) {
      NORVA_TRY(std::vector<IssuedTicket> tickets,
                settings_.Tickets->IssueForClosedCheck(ctx, TicketIssueInput{.Meta = meta,
                                                                             .RestaurantID = order.RestaurantID,
                                                                             .DeviceID = order.DeviceID,
                                                                             .CashSessionID = session->ID,
                                                                             .ShiftID = session->ShiftID,
                                                                             .CheckID = check.ID,
                                                                             .OrderID = order.ID,
                                                                             .SaleDate = business_date,
                                                                             .Timezone = restaurant.Timezone,
                                                                             .Now = now}));
      for (const IssuedTicket& t : tickets) ticket_ids.push_back(t.ID);
    }
    if (settings_.Prints) {
      NORVA_TRY_VOID(settings_.Prints->EnqueueForClosedCheck(ctx, PrintInput{.Meta = meta,
                                                                             .RestaurantID = order.RestaurantID,
                                                                             .CheckID = check.ID,
                                                                             .PrecheckID = precheck.ID,
                                                                             .SalesPointID = session->SalesPointID,
                                                                             .TicketIDs = std::move(ticket_ids),
                                                                             .Now = now}));
    }
    // Read after queueing, so the new targets are included. If no print service is set and no
    // targets exist, the result is settled at once and the caller does not wait.
    NORVA_TRY(payment::PrintConfirmation confirmation, PrintConfirmationOf(ctx, check));
    if (service::PrintWaitSettled(confirmation)) closing->SettledConfirmation = std::move(confirmation);
    // The check is moved away here, so this must stay behind the calls that still read it.
    closing->ClosedCheck = std::move(check);
  }
  return captured;
}

// ---------------------------------------------------------------------------------------------
// closing

Result<Check> Service::finalizeCheck(const Context& ctx, const shared::CommandMeta& meta, const order::Order& order,
                                     const Precheck& precheck, std::string_view business_date, Time now,
                                     std::string_view numbering_scope, std::string_view cash_session_id,
                                     std::int64_t cash_shift_sequence, std::int64_t external_sequence,
                                     std::string_view shift_id) {
  using namespace domainerror;
  // An order gets one final check. A found check is the refusal, not found is the normal case, and
  // a failed read is passed up instead of being taken for either.
  auto existing = repo_->GetCheckByOrder(ctx, order.ID);
  if (existing) return Fail(kErrDomainInvariantViolation, "order already has final check");
  if (!Is(existing.error(), kErrNotFound)) return Fail(existing.error());

  // The totals are copied from the precheck and not priced again, so the guest's check shows the
  // sums the payments were made against even if prices have changed since.
  Check check{.ID = ids_->NewID(),
              .OrderID = order.ID,
              .Status = kCheckPaid,
              .CurrencyCode = precheck.CurrencyCode,
              .Subtotal = precheck.Subtotal,
              .DiscountTotal = precheck.DiscountTotal,
              .SurchargeTotal = precheck.SurchargeTotal,
              .TaxTotal = precheck.TaxTotal,
              .Total = precheck.Total,
              .PaidTotal = precheck.PaidTotal,
              .RemainingTotal = precheck.RemainingTotal,
              .BusinessDateLocal = std::string(business_date),
              .ClosedAt = now,
              .CashSessionID = std::string(cash_session_id),
              .CashShiftSequence = cash_shift_sequence,
              .RestaurantID = order.RestaurantID,
              .NumberingScope = std::string(numbering_scope),
              .ExternalSequence = external_sequence,
              .CreatedAt = now,
              .UpdatedAt = now};
  // Has to run after the capture, so that the payment which closed the check can appear in the
  // list.
  NORVA_TRY(std::vector<payment::Payment> payments, repo_->ListPaymentsByPrecheck(ctx, precheck.ID));
  NORVA_TRY(std::vector<order::OrderGuest> guests, repo_->ListOrderGuests(ctx, order.ID));

  // The check snapshot: everything a receipt, a reprint or a later correction needs, frozen.
  json::OrderedJson snapshot = json::OrderedJson::object();
  snapshot["document_type"] = "check";
  snapshot["check_id"] = check.ID;
  snapshot["order_id"] = order.ID;
  if (!order.VisitID.empty()) snapshot["visit_id"] = order.VisitID;
  json::OrderedJson order_guests = json::OrderedJson::array();
  for (const order::OrderGuest& g : guests) {
    // Guests without a profile are left out, and if none remain the member is missing altogether
    // instead of being an empty array.
    if (!g.GuestProfileID || g.GuestProfileID->empty()) continue;
    order_guests.push_back({{"order_guest_id", g.ID}, {"guest_profile_id", *g.GuestProfileID}});
  }
  if (!order_guests.empty()) snapshot["order_guests"] = order_guests;
  snapshot["precheck_id"] = precheck.ID;
  snapshot["restaurant_id"] = order.RestaurantID;
  snapshot["table_id"] = order.TableID;
  snapshot["table_name"] = order.TableName;
  snapshot["subtotal"] = check.Subtotal;
  snapshot["discount_total"] = check.DiscountTotal;
  snapshot["surcharge_total"] = check.SurchargeTotal;
  snapshot["tax_total"] = check.TaxTotal;
  snapshot["total"] = check.Total;
  snapshot["paid_total"] = check.PaidTotal;
  snapshot["remaining_total"] = check.RemainingTotal;
  snapshot["currency_code"] = check.CurrencyCode;
  snapshot["business_date_local"] = check.BusinessDateLocal;
  // CheckClosedEvent parses this text back as RFC 3339, so the stored time format has to stay
  // readable that way.
  snapshot["closed_at"] = sqlite::DBTime(now);
  json::OrderedJson snapshot_payments = json::OrderedJson::array();
  for (const payment::Payment& p : payments) {
    json::OrderedJson entry = json::OrderedJson::object();
    // Written only when set, so payments without a settlement scope have no such member.
    if (!p.SettlementScope.empty()) entry["settlement_scope"] = p.SettlementScope;
    entry["id"] = p.ID;
    entry["method"] = p.Method;
    entry["amount"] = p.Amount;
    entry["currency"] = p.Currency;
    entry["business_date_local"] = p.BusinessDateLocal;
    entry["captured_at"] = sqlite::DBTime(p.CreatedAt);
    snapshot_payments.push_back(std::move(entry));
  }
  snapshot["payments"] = std::move(snapshot_payments);
  // The precheck's snapshot as decoded (members in name order) is the last member. Its text is written
  // once and put in place of a null member, without converting the precheck's document into this one.
  NORVA_TRY(json::Json precheck_snapshot, json::ParseWhole(precheck.Snapshot.Text.empty() ? "{}"
                                                                                           : precheck.Snapshot.Text));
  // Has to remain the last null member: a null one added after it would receive the precheck's
  // text in its place.
  snapshot["precheck_snapshot"] = nullptr;
  check.Snapshot = RawJSON{json::ReplaceLastNullMember(json::Dump(snapshot, false), json::Dump(precheck_snapshot, false))};
  // The snapshot as the CheckClosed event reads it: a decoded document (members sorted), as it would
  // be read back from the text.
  json::Json snapshot_view(snapshot);
  // The decoded precheck is moved away here, so its text must already have been written into the
  // check above.
  snapshot_view["precheck_snapshot"] = std::move(precheck_snapshot);

  // The check is stored before its events are written, and all of it uses the same context, so
  // events and row share the caller's transaction.
  NORVA_TRY_VOID(repo_->CreateCheck(ctx, check));
  // Shortens the calls for the check's events by fixing the command meta and restaurant. The shift
  // stays a parameter.
  auto event = [&](std::string_view aggregate_type, std::string_view aggregate_id, std::string_view type,
                   std::string_view shift, RawJSON payload) {
    return writeEvent(ctx, meta, order.RestaurantID, shift, aggregate_type, aggregate_id, type, std::move(payload));
  };
  // Carries the full check with its frozen snapshot, whereas CheckClosed below is a smaller
  // document built from that snapshot.
  NORVA_TRY_VOID(event("Check", check.ID, "CheckCreated", shift_id, EncodePayloadWithSnapshot(check, check.Snapshot.Text)));
  KitchenSectionMap sections;
  // Without this service the map stays empty and the event's items carry no kitchen section.
  if (settings_.KitchenSections) {
    NORVA_TRY(sections, settings_.KitchenSections->ListKitchenSectionsByOrderID(ctx, order.ID));
  }
  // A snapshot that cannot give a complete event fails here and with it the whole closing. A
  // precheck with empty snapshot text, for example, was read as {} and is refused as not
  // available.
  NORVA_TRY(RawJSON closed_event, service::CheckClosedEvent(ctx, *repo_, snapshot_view, sections));
  NORVA_TRY_VOID(event("Check", check.ID, "CheckClosed", shift_id, std::move(closed_event)));

  // A copy is changed because the caller's order is const; the update and the OrderClosed event
  // both use the copy, so they agree on status and times.
  order::Order closed_order = order;
  closed_order.Status = order::kOrderClosed;
  closed_order.ClosedAt = now;
  closed_order.UpdatedAt = now;
  NORVA_TRY_VOID(repo_->UpdateOrderClosed(ctx, closed_order));
  // Uses the shift stored on the order, while the check's events use the shift given by the
  // caller. The two can differ when an order is paid in a later shift.
  NORVA_TRY_VOID(writeEvent(ctx, meta, order.RestaurantID, order.ShiftID, "Order", order.ID, "OrderClosed",
                            order::EncodeOrderEvent(closed_order)));

  if ((order.Purpose == order::kPurposeSale || order.Purpose == order::kPurposeGuestSettlement) &&
      service::DeliveryMode(order)) {
    // Refusing is deliberate: without the projection the order would be closed here while the
    // delivery side is never told.
    if (!manual_projection_) return Fail(kErrDomainInvariantViolation, "manual delivery projection is unavailable");
    if (order.Purpose == order::kPurposeSale) {
      NORVA_TRY_VOID(manual_projection_->RecordManualFinancialClose(ctx, order.ID, meta, now));
    } else {
      NORVA_TRY_VOID(manual_projection_->RecordManualChildFinancialClose(ctx, order.ID, meta, now));
    }
  }
  if (settings_.Prints) {
    NORVA_TRY(reference::POSBehaviorSettings behavior, repo_->GetPOSBehaviorSettings(ctx, order.RestaurantID));
    // Kitchen service prints are queued at this point only for restaurants set to print on
    // closing; other timings are not handled here.
    if (behavior.KitchenPrintTiming == reference::kKitchenPrintOnOrderClosed) {
      NORVA_TRY_VOID(settings_.Prints->EnqueueKitchenServiceForOrder(ctx, order.RestaurantID, order.ID, now));
    }
  }
  return check;
}

namespace service {

// The CheckClosed payload from the check's snapshot: the frozen lines with their inventory units.
Result<RawJSON> CheckClosedEvent(const Context& ctx, Repository& repo, const json::Json& snap,
                                 const KitchenSectionMap& sections) {
  using namespace domainerror;
  // Works in three stages: read and check the snapshot, find the units of items and modifier
  // options, then build the payload. Nothing is written, so a failure at any stage leaves nothing
  // behind from this function.
  std::string check_id, order_id, visit_id, precheck_id, restaurant_id, business_date, closed_at_text;
  // These reads reject wrong types only; a missing member passes as empty text and is caught by
  // the completeness test near the end.
  if (!snap.is_object() || !service::ReadText(snap, "check_id", &check_id) ||
      !service::ReadText(snap, "order_id", &order_id) || !service::ReadText(snap, "visit_id", &visit_id) ||
      !service::ReadText(snap, "precheck_id", &precheck_id) ||
      !service::ReadText(snap, "restaurant_id", &restaurant_id) ||
      !service::ReadText(snap, "business_date_local", &business_date) ||
      !service::ReadText(snap, "closed_at", &closed_at_text) ||
      (snap.contains("order_guests") && !snap["order_guests"].is_null() && !snap["order_guests"].is_array())) {
    return Fail(kErrDomainInvariantViolation, "check snapshot is invalid");
  }
  // An absent closing time reads as empty text and fails in the parser, so it needs no test of its
  // own.
  auto closed_at = ParseRFC3339(TrimSpace(closed_at_text));
  if (!closed_at) return Fail(kErrDomainInvariantViolation, "check snapshot closed_at is invalid");
  auto pre = snap.find("precheck_snapshot");
  // Missing, null and {} all count as no precheck, while a value of another type is reported
  // separately as invalid.
  if (pre == snap.end() || pre->is_null() || (pre->is_object() && pre->empty())) {
    return Fail(kErrDomainInvariantViolation, "precheck snapshot is not available");
  }
  if (!pre->is_object()) return Fail(kErrDomainInvariantViolation, "precheck snapshot is invalid");
  auto lines_it = pre->find("lines");
  // Missing or null lines pass here and leave the list empty, which the completeness test later
  // refuses. Any other type that is not an array fails at once.
  if (lines_it != pre->end() && !lines_it->is_null() && !lines_it->is_array()) {
    return Fail(kErrDomainInvariantViolation, "precheck snapshot is invalid");
  }
  struct Modifier {
    std::string Group, Option, Name;
    std::int64_t Quantity = 0;
  };
  struct Line {
    std::string OrderLineID, CatalogItemID;
    std::int64_t Quantity = 0;
    std::vector<Modifier> Modifiers;
  };
  std::vector<Line> lines;
  if (lines_it != pre->end() && lines_it->is_array()) {
    for (const json::Json& l : *lines_it) {
      Line line;
      // One malformed line fails the whole event, so stock is not reported for part of a check. An
      // absent quantity keeps the default of zero.
      if (!l.is_object() || !service::ReadText(l, "order_line_id", &line.OrderLineID) ||
          !service::ReadText(l, "catalog_item_id", &line.CatalogItemID) ||
          !service::ReadInt(l, "quantity", &line.Quantity)) {
        return Fail(kErrDomainInvariantViolation, "precheck snapshot is invalid");
      }
      auto mods = l.find("modifiers");
      // Modifiers are optional per line, but if present they must be an array of well-formed
      // objects.
      if (mods != l.end() && !mods->is_null()) {
        if (!mods->is_array()) return Fail(kErrDomainInvariantViolation, "precheck snapshot is invalid");
        for (const json::Json& m : *mods) {
          Modifier mod;
          if (!m.is_object() || !service::ReadText(m, "modifier_group_id", &mod.Group) ||
              !service::ReadText(m, "modifier_option_id", &mod.Option) || !service::ReadText(m, "name", &mod.Name) ||
              !service::ReadInt(m, "quantity", &mod.Quantity)) {
            return Fail(kErrDomainInvariantViolation, "precheck snapshot is invalid");
          }
          line.Modifiers.push_back(std::move(mod));
        }
      }
      lines.push_back(std::move(line));
    }
  }

  // Units, one read per catalog item within the event.
  std::map<std::string, std::string> unit_of_item;
  // Keeps the unit after the first lookup, so an item sold on three lines is read once. A blank
  // unit fails and is not cached, because a quantity without its unit cannot be used.
  auto unit_of = [&](const std::string& catalog_item_id) -> Result<std::string> {
    auto it = unit_of_item.find(catalog_item_id);
    if (it != unit_of_item.end()) return it->second;
    NORVA_TRY(catalog::CatalogItem item, repo.GetCatalogItem(ctx, catalog_item_id));
    std::string unit(TrimSpace(item.BaseUnit));
    if (unit.empty()) return Fail(kErrDomainInvariantViolation, "catalog item base unit is unavailable");
    unit_of_item.emplace(catalog_item_id, unit);
    return unit;
  };
  // Gathers the options of all lines without repeats, so the links can be fetched with a single
  // call. Blank option ids are skipped.
  std::set<std::string> option_ids;
  for (const Line& l : lines) {
    for (const Modifier& m : l.Modifiers) {
      std::string option(TrimSpace(m.Option));
      if (!option.empty()) option_ids.insert(option);
    }
  }
  std::map<std::string, std::string> option_units;
  if (!option_ids.empty()) {
    NORVA_TRY(auto links,
              repo.ListModifierOptionLinks(ctx, std::vector<std::string>(option_ids.begin(), option_ids.end())));
    // An option gets the unit of the catalog item it is linked to, through the same cache the
    // lines use, so an item that is both sold and linked is still read once.
    for (const auto& [option, catalog_item] : links) {
      NORVA_TRY(std::string unit, unit_of(catalog_item));
      option_units[option] = unit;
    }
  }

  json::OrderedJson items = json::OrderedJson::array();
  for (const Line& l : lines) {
    json::OrderedJson item = json::OrderedJson::object();
    const std::string order_line_id(TrimSpace(l.OrderLineID));
    const std::string catalog_item_id(TrimSpace(l.CatalogItemID));
    // A unit is mandatory for a sold line, so an item whose unit cannot be found ends the event.
    NORVA_TRY(std::string unit, unit_of(catalog_item_id));
    item["order_line_id"] = order_line_id;
    item["catalog_item_id"] = catalog_item_id;
    item["quantity"] = service::QuantityText(l.Quantity);
    item["unit_code"] = unit;
    item["required_for_inventory"] = true;
    json::OrderedJson modifiers = json::OrderedJson::array();
    for (const Modifier& m : l.Modifiers) {
      json::OrderedJson mod = json::OrderedJson::object();
      mod["modifier_group_id"] = std::string(TrimSpace(m.Group));
      const std::string option(TrimSpace(m.Option));
      mod["modifier_option_id"] = option;
      const std::string name(TrimSpace(m.Name));
      if (!name.empty()) mod["name"] = name;
      mod["quantity"] = service::QuantityText(m.Quantity);
      // An option without a linked catalog item keeps its entry with an empty unit_code, unlike a
      // line, where a missing unit is an error.
      auto unit_it = option_units.find(option);
      mod["unit_code"] = unit_it == option_units.end() ? std::string() : unit_it->second;
      modifiers.push_back(std::move(mod));
    }
    if (!modifiers.empty()) item["modifiers"] = std::move(modifiers);
    // The section is optional: no entry or a blank one leaves the member out.
    auto section = sections.find(l.OrderLineID);
    if (section != sections.end() && !TrimSpace(section->second).empty()) {
      item["kitchen_section_id"] = std::string(TrimSpace(section->second));
    }
    items.push_back(std::move(item));
  }
  // The ids, the business date and at least one line are required. The visit is not, as an order
  // may have none.
  if (TrimSpace(check_id).empty() || TrimSpace(order_id).empty() || TrimSpace(precheck_id).empty() ||
      TrimSpace(restaurant_id).empty() || TrimSpace(business_date).empty() || items.empty()) {
    return Fail(kErrDomainInvariantViolation, "check snapshot is incomplete");
  }
  json::OrderedJson event = json::OrderedJson::object();
  event["check_id"] = std::string(TrimSpace(check_id));
  event["order_id"] = std::string(TrimSpace(order_id));
  if (!TrimSpace(visit_id).empty()) event["visit_id"] = std::string(TrimSpace(visit_id));
  auto guests = snap.find("order_guests");
  if (guests != snap.end() && guests->is_array() && !guests->empty()) {
    event["order_guests"] = json::OrderedJson(*guests);
  }
  event["precheck_id"] = std::string(TrimSpace(precheck_id));
  event["restaurant_id"] = std::string(TrimSpace(restaurant_id));
  event["business_date_local"] = std::string(TrimSpace(business_date));
  // Formatted again from the parsed time, so the event has one RFC 3339 form whatever spelling the
  // snapshot used.
  event["closed_at"] = FormatRFC3339(*closed_at);
  event["items"] = std::move(items);
  return RawJSON{json::Dump(event, false)};
}

}  // namespace service

// Takes an order event's two payload forms, full and lean, and passes both to the outbox. The text
// arguments are copied, as the write owns its strings. The outbox goes through this service's
// repository and the given context, so the event joins the caller's transaction.
Status Service::writeEvent(const Context& ctx, const shared::CommandMeta& meta, std::string_view restaurant_id,
                           std::string_view shift_id, std::string_view aggregate_type, std::string_view aggregate_id,
                           std::string_view event_type, order::OrderEventPayload payload) {
  return shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = std::string(restaurant_id),
                                                 .ShiftID = std::string(shift_id),
                                                 .AggregateType = std::string(aggregate_type),
                                                 .AggregateID = std::string(aggregate_id),
                                                 .EventType = std::string(event_type),
                                                 .Payload = std::move(payload.Payload),
                                                 .LeanPayload = std::move(payload.LeanPayload)});
}

// For events that have a single payload; LeanPayload is then left at its default.
Status Service::writeEvent(const Context& ctx, const shared::CommandMeta& meta, std::string_view restaurant_id,
                           std::string_view shift_id, std::string_view aggregate_type, std::string_view aggregate_id,
                           std::string_view event_type, RawJSON payload) {
  return shared::WriteOutbox(ctx, *repo_, *ids_, *clock_,
                             shared::OutboxWrite{.Meta = meta,
                                                 .RestaurantID = std::string(restaurant_id),
                                                 .ShiftID = std::string(shift_id),
                                                 .AggregateType = std::string(aggregate_type),
                                                 .AggregateID = std::string(aggregate_id),
                                                 .EventType = std::string(event_type),
                                                 .Payload = std::move(payload)});
}

// ---------------------------------------------------------------------------------------------
// print confirmation

Result<payment::PrintConfirmation> Service::PrintConfirmationOf(const Context& ctx, const Check& check) {
  // Whether the check is confirmed comes from the mark on the check, not from the targets. Targets
  // that have all succeeded therefore still show as unconfirmed until that mark is set.
  NORVA_TRY(std::vector<printing::PrintJobTarget> targets, repo_->ListPrintJobTargetsForCheck(ctx, check.ID));
  payment::PrintConfirmation confirmation{.CheckID = check.ID,
                                          .Confirmed = check.PrintConfirmedAt.has_value(),
                                          .ConfirmedAt = check.PrintConfirmedAt};
  // The loop variable is a non-const reference because the texts are moved out; the target list is
  // not used again.
  for (printing::PrintJobTarget& t : targets) {
    confirmation.Targets.push_back(payment::PrintConfirmationTarget{.ID = std::move(t.ID),
                                                                    .PrintJobID = std::move(t.PrintJobID),
                                                                    .PrinterID = std::move(t.PrinterID),
                                                                    .ScopeType = std::move(t.ScopeType),
                                                                    .ScopeID = std::move(t.ScopeID),
                                                                    .Status = std::move(t.Status),
                                                                    .Attempts = t.Attempts,
                                                                    .MaxAttempts = t.MaxAttempts,
                                                                    .IsRequired = t.IsRequired,
                                                                    .LastError = std::move(t.LastError),
                                                                    .NextAttemptAt = t.NextAttemptAt,
                                                                    .PrintedAt = t.PrintedAt,
                                                                    .ReasonCode = std::move(t.ReasonCode)});
  }
  return confirmation;
}

// Reads the check and its targets again until the print is confirmed, cannot change any more, or
// the time is up. Running out of time is not an error: the last reading is returned. Cancelling
// the context is one.
Result<payment::PrintConfirmation> Service::waitForPrintConfirmation(const Context& ctx, std::string_view check_id) {
  const auto wait = settings_.PrintConfirmationWait;
  // The steady clock keeps the limit right when the system time is adjusted during the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const Notifier* outcomes = settings_.PrintOutcomes.get();
  while (true) {
    // Read before the look, so an outcome recorded between the look and the wait ends the wait.
    const std::uint64_t seen = outcomes ? outcomes->Generation() : 0;
    NORVA_TRY(Check check, repo_->GetCheck(ctx, check_id));
    NORVA_TRY(payment::PrintConfirmation confirmation, PrintConfirmationOf(ctx, check));
    // A wait of zero or less means one reading without any waiting.
    if (confirmation.Confirmed || wait <= std::chrono::milliseconds::zero()) return confirmation;
    if (service::PrintWaitSettled(confirmation)) return confirmation;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return confirmation;
    // With a notifier the wait is cut to the time left. Without one it polls every 100 ms and does
    // not cut the last pause, so a limit of 250 ms ends at the reading taken at about 300 ms.
    if (outcomes) {
      outcomes->WaitFor(ctx, seen, deadline - now);
      if (ctx.Done()) return Fail(*ctx.Err());
    } else if (ctx.WaitFor(std::chrono::milliseconds(100))) {
      return Fail(*ctx.Err());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// counter payment

Result<payment::Payment> Service::CounterPayment(const Context& ctx, CounterPaymentCommand cmd,
                                                 precheck::Service* prechecks) {
  using namespace domainerror;
  // The precheck service is passed in by the caller, so a null pointer is refused before anything
  // is read.
  if (prechecks == nullptr) return Fail(kErrDomainInvariantViolation, "checkout precheck service is not configured");
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  const std::string order_id(TrimSpace(cmd.OrderID));
  if (order_id.empty()) return Fail(kErrInvalidDomainOperation, "order_id is required");
  std::string precheck_id;
  // An active precheck is reused. This also helps a repeated call: if issuing worked but the
  // capture failed, the next attempt can pay the precheck that is already there.
  auto active = repo_->GetActivePrecheckByOrder(ctx, order_id);
  if (active) {
    precheck_id = active->ID;
  } else if (!Is(active.error(), kErrNotFound)) {
    return Fail(active.error());
  } else {
    precheck::IssuePrecheckCommand issue;
    static_cast<shared::CommandMeta&>(issue) = meta;
    // Issuing gets its own command id, because the caller's id is needed for the capture below and
    // one id cannot stand for two commands.
    issue.CommandID = ids_->NewID();
    issue.OrderID = order_id;
    // Payment follows at once, so no precheck is printed for the guest.
    issue.SkipPrecheckPrint = true;
    auto issued = prechecks->IssuePrecheck(ctx, std::move(issue));
    if (!issued) return Fail(Wrap("counter-payment: issue precheck", issued.error()));
    precheck_id = issued->ID;
  }
  CapturePaymentCommand capture;
  // Keeps the caller's command id, so a repeated counter payment meets the duplicate check in the
  // capture.
  static_cast<shared::CommandMeta&>(capture) = meta;
  capture.PrecheckID = precheck_id;
  capture.DraftID = cmd.DraftID;
  capture.Method = cmd.Method;
  capture.Amount = cmd.Amount;
  capture.Currency = cmd.Currency;
  capture.ProviderName = cmd.ProviderName;
  capture.ProviderTransactionID = cmd.ProviderTransactionID;
  capture.ProviderReference = cmd.ProviderReference;
  capture.FingerprintHash = cmd.FingerprintHash;
  // Issuing and capturing are separate steps with no shared transaction opened here, so a refused
  // capture does not take back the new precheck. Checks on method, amount and currency are made in
  // CapturePayment.
  return CapturePayment(ctx, std::move(capture));
}

// ---------------------------------------------------------------------------------------------
// payment drafts

Result<std::int64_t> Service::orderPaymentDraftDueAmount(const Context& ctx, std::string_view order_id) {
  // With an active precheck the rest still to be paid on it counts, so earlier part payments are
  // already taken off. Without one, the order is priced now and its full total is due.
  auto active = repo_->GetActivePrecheckByOrder(ctx, order_id);
  if (active) return active->RemainingTotal;
  if (!Is(active.error(), domainerror::kErrNotFound)) return Fail(active.error());
  if (!settings_.Pricing) return Fail(domainerror::kErrDomainInvariantViolation, "pricing calculator is not configured");
  NORVA_TRY(pricing::CalculationResult priced, settings_.Pricing->CalculateOrderPricing(ctx, order_id));
  return priced.GrandTotalMinor;
}

// Checks the whole list against the amount due and stores it as the order's new plan. No money
// moves here; a draft becomes a payment when a capture names its id.
Result<OrderPaymentDraftState> Service::SaveOrderPaymentDrafts(const Context& ctx, SaveOrderPaymentDraftsCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  const std::string order_id(TrimSpace(cmd.OrderID));
  if (order_id.empty() || cmd.Drafts.size() > kMaxPaymentDrafts) {
    return Fail(kErrInvalidDomainOperation, "order_id is required and at most 16 payment drafts are allowed");
  }
  const Time now = clock_->Now();
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<OrderPaymentDraftState> {
    NORVA_TRY(std::optional<shared::OperatorContext> op,
              shared::EnsureOperatorSession(tx_ctx, *repo_, settings_.Sessions, meta));
    NORVA_TRY(order::Order order, repo_->GetOrder(tx_ctx, order_id));
    if (order.DeviceID != meta.DeviceID) {
      return Fail(kErrDomainInvariantViolation, "payment draft device does not match order device");
    }
    // Locked orders are accepted as well as open ones; an order in any other state takes no plan.
    if (order.Status != order::kOrderOpen && order.Status != order::kOrderLocked) {
      return Fail(kErrDomainInvariantViolation, "payment drafts require an active order");
    }
    // Read inside the transaction, so the drafts are measured against the same order data they are
    // saved with.
    NORVA_TRY(std::int64_t due, orderPaymentDraftDueAmount(tx_ctx, order.ID));
    if (!settings_.Payments) return Fail(Error::New("payment repository is not configured"));
    std::vector<OrderPaymentDraft> drafts;
    for (const OrderPaymentDraft& sent : cmd.Drafts) {
      OrderPaymentDraft draft{.ID = std::string(TrimSpace(sent.ID)),
                              .Method = std::string(TrimSpace(sent.Method)),
                              .Amount = sent.Amount};
      // A draft without an id is new and gets one. A given id is kept, which lets a client save
      // the same draft again under the id it knows.
      if (draft.ID.empty()) {
        draft.ID = ids_->NewID();
      } else if (!service::IsUUIDv7(draft.ID)) {
        return Fail(kErrInvalidDomainOperation, "payment draft id must be UUIDv7");
      }
      // Compares with the drafts accepted so far, after trimming, so ids that differ just in outer
      // spaces count as duplicates. At most 16 drafts means no more than 120 comparisons.
      for (const OrderPaymentDraft& before : drafts) {
        if (before.ID == draft.ID) return Fail(kErrInvalidDomainOperation, "duplicate payment draft id");
      }
      if (draft.Amount < 0) return Fail(kErrInvalidDomainOperation, "payment draft amount cannot be negative");
      NORVA_TRY(payment::PaymentMethodRef method,
                settings_.Payments->ResolveMethod(tx_ctx, order.RestaurantID, draft.Method));
      // The same rule as at capture, so an operator cannot plan a payment method they would not be
      // allowed to take.
      if (op) {
        const std::string permission = settings_.Payments->RequiredPermission(method.Kind);
        if (!service::Holds(*op, permission)) {
          return Fail(Wrap(kErrForbidden, "permission " + permission + " is required"));
        }
      }
      // Cash may exceed the rest, since change can be given; other kinds may not. With 1000 due, a
      // card draft of 600 leaves 400, where cash of 500 passes but a second card draft of 500 is
      // refused.
      if (method.Kind != payment::kKindCash && draft.Amount > due) {
        return Fail(kErrDomainInvariantViolation, "non-cash payment draft exceeds remaining total");
      }
      // Takes off no more than what is left, so cash above the due amount brings it to zero and
      // not below. Order matters: after cash covering everything, a later card draft must be zero.
      due -= std::min(due, draft.Amount);
      drafts.push_back(std::move(draft));
    }
    // Saving again keeps the first creation time and moves only the update time. Not found means
    // this is the first save; another error stops it.
    Time created_at = now;
    auto saved = repo_->GetOrderPaymentDraftState(tx_ctx, order.ID);
    if (saved) {
      created_at = saved->CreatedAt;
    } else if (!Is(saved.error(), kErrNotFound)) {
      return Fail(saved.error());
    }
    OrderPaymentDraftState state{
        .OrderID = order.ID, .Drafts = std::move(drafts), .CreatedAt = created_at, .UpdatedAt = now};
    // Stores the list as a whole, so drafts missing from the command are gone afterwards, and an
    // empty list clears the plan.
    NORVA_TRY_VOID(repo_->UpsertOrderPaymentDraftState(tx_ctx, state));
    return state;
  });
}

}  // namespace norva::checkout::app

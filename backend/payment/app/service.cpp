/*
 * Records captured payments and decides which payment methods may be used. Capture takes input
 * that already carries the precheck's totals, then stores the payment, its first attempt and an
 * outbox event in that order, tying them together by the payment ID. Method lookup and the
 * operator listing both draw on the built-in methods first and the restaurant's stored ones
 * second. Capture checks neither the method nor a permission itself; resolving a method and naming
 * its permission are separate calls.
 */
#include "backend/payment/app/service.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "common/platform/base/strings.h"

namespace norva::payment::app {

namespace service {

// The payload of "PaymentCaptured".
struct PaymentCapturedEvent {
  payment::Payment Payment;
  // These figures are copied from the capture input and are not derived from Payment.
  std::string PrecheckID;
  std::string CurrencyCode;
  std::int64_t GrandTotalMinor = 0;
  std::int64_t PaidTotalMinor = 0;
  std::int64_t RemainingTotalMinor = 0;
};
NORVA_JSON_RECORD(PaymentCapturedEvent, (Payment, "payment"), (PrecheckID, "precheck_id"),
                  (CurrencyCode, "currency_code"), (GrandTotalMinor, "grand_total_minor"),
                  (PaidTotalMinor, "paid_total_minor"), (RemainingTotalMinor, "remaining_total_minor"));

// Absent when blank after trimming, else the trimmed text.
std::optional<std::string> Trimmed(std::string_view text) {
  // For example, "  A1 " gives "A1", while "   " gives no value rather than an empty string.
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace service

Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

// The writes build on one another, so the order matters: the attempt and the event both refer to
// the payment's ID. A failed write ends the capture with that error, and nothing here undoes the
// writes before it.
Result<Payment> Service::Capture(const Context& ctx, const CaptureInput& in) {
  Payment p{.ID = ids_->NewID(), .EdgePaymentID = ids_->NewID()};
  // Only a truly empty scope gets the restaurant default; the text is not trimmed, and any other
  // value is kept as given.
  p.SettlementScope = in.SettlementScope.empty() ? std::string(kScopeRestaurant) : in.SettlementScope;
  p.RestaurantID = in.RestaurantID;
  p.DeviceID = in.DeviceID;
  p.CashSessionID = in.CashSessionID;
  p.ShiftID = in.ShiftID;
  p.PrecheckID = in.PrecheckID;
  p.Method = in.Method;
  p.Amount = in.Amount;
  p.Currency = in.Currency;
  p.BusinessDateLocal = in.BusinessDateLocal;
  p.Status = kPaymentCaptured;
  p.EvidenceID = service::Trimmed(in.EvidenceID);
  p.FingerprintHash = service::Trimmed(in.FingerprintHash);
  if (p.SettlementScope == kScopeExternal) {
    // A provider's own identifiers are kept exactly as reported.
    p.ProviderName = in.ProviderName;
    // Skipping Trimmed also means an empty identifier is stored as a present, empty value here,
    // whereas the other branch stores it as absent.
    p.ProviderTransactionID = in.ProviderTransactionID;
    p.ProviderReference = in.ProviderReference;
  } else {
    p.ProviderName = service::Trimmed(in.ProviderName);
    p.ProviderTransactionID = service::Trimmed(in.ProviderTransactionID);
    p.ProviderReference = service::Trimmed(in.ProviderReference);
  }
  p.CreatedAt = in.Now;
  p.UpdatedAt = in.Now;
  // The repository gets p by mutable reference, so the attempt, the event and the returned payment
  // are built afterwards and carry any change it makes.
  NORVA_TRY_VOID(repo_->CreatePayment(ctx, p));

  // The attempt copies provider fields from p, not from the input, so both rows hold the same
  // trimmed or untouched text.
  const PaymentAttempt attempt{.ID = ids_->NewID(),
                               .PaymentID = p.ID,
                               .CashSessionID = p.CashSessionID,
                               .AttemptNo = 1,
                               .Method = p.Method,
                               .Amount = p.Amount,
                               .Currency = p.Currency,
                               .Status = kPaymentCaptured,
                               .ProviderName = p.ProviderName,
                               .ProviderTransactionID = p.ProviderTransactionID,
                               .ProviderReference = p.ProviderReference,
                               .FingerprintHash = p.FingerprintHash,
                               .AttemptedAt = in.Now,
                               .CreatedAt = in.Now};
  NORVA_TRY_VOID(repo_->CreatePaymentAttempt(ctx, attempt));

  // The totals go out as received. With a paid total of 500 in the input, the event says 500
  // whatever p.Amount is.
  NORVA_TRY_VOID(shared::WriteOutbox(
      ctx, *repo_, *ids_, *clock_,
      shared::OutboxWrite{.Meta = in.Meta,
                          .RestaurantID = in.RestaurantID,
                          .ShiftID = in.ShiftID,
                          .AggregateType = "Payment",
                          .AggregateID = p.ID,
                          .EventType = "PaymentCaptured",
                          .Payload = shared::EncodePayload(service::PaymentCapturedEvent{
                              .Payment = p,
                              .PrecheckID = in.PrecheckID,
                              .CurrencyCode = in.PrecheckCurrencyCode,
                              .GrandTotalMinor = in.PrecheckGrandTotalMinor,
                              .PaidTotalMinor = in.PrecheckPaidTotalMinor,
                              .RemainingTotalMinor = in.PrecheckRemainingTotalMinor})}));
  return p;
}

// Built-in codes win: a match returns at once, so a stored method with the same code is never
// consulted, and the enabled and provider checks apply to stored methods only.
Result<PaymentMethodRef> Service::resolve(const Context& ctx, std::string_view restaurant_id, std::string_view code,
                                          bool allow_provider) {
  using namespace domainerror;
  for (PaymentMethodRef& builtin : BuiltinPaymentMethods()) {
    if (builtin.Code == code) return std::move(builtin);
  }
  Result<PaymentMethodRef> stored = repo_->GetPaymentMethodByCode(ctx, restaurant_id, code);
  if (!stored) {
    // An unknown code is the caller's mistake and becomes a domain error; other repository errors
    // pass through unchanged.
    if (Is(stored.error(), kErrNotFound)) return Fail(kErrInvalidDomainOperation, "unsupported payment method");
    return Fail(stored.error());
  }
  // Checked before the provider rule, so a disabled method that also needs a provider is reported
  // as disabled, even when allow_provider is true.
  if (!stored->Enabled) return Fail(kErrDomainInvariantViolation, "payment method is disabled");
  if (stored->RequiresProvider && !allow_provider) {
    return Fail(kErrDomainInvariantViolation, "payment method requires payment processor");
  }
  return stored;
}

Result<PaymentMethodRef> Service::ResolveMethod(const Context& ctx, std::string_view restaurant_id,
                                                std::string_view code) {
  return resolve(ctx, restaurant_id, code, false);
}

Result<PaymentMethodRef> Service::ResolveExternalMethod(const Context& ctx, std::string_view restaurant_id,
                                                        std::string_view code) {
  return resolve(ctx, restaurant_id, code, true);
}

std::string Service::RequiredPermission(std::string_view kind) {
  if (kind == kKindCard) return "pos.payment.card.manual";
  if (kind == kKindCash) return "pos.payment.cash";
  // Any kind other than card or cash, including an empty one, lands here instead of failing.
  return "pos.payment.other";
}

// The request is audited before the session check, so refused calls leave a trace too, and each
// return path records its own outcome.
Result<std::vector<PaymentMethodRef>> Service::ListActiveAsOperator(const Context& ctx,
                                                                    const shared::CommandMeta& meta) {
  using namespace domainerror;
  const shared::Audit audit{.Operation = "edge.payment",
                            .Action = "payment_method.list",
                            .DataObject = "payment_method",
                            .DataDirection = "read",
                            .Meta = meta};
  shared::AuditTrace(ctx, audit, "payment methods list requested");
  auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta);
  if (!op) {
    shared::AuditOutcome(ctx, audit, "payment methods list denied", op);
    return Fail(op.error());
  }
  // The session check can succeed yet yield no operator, or one with an empty session ID; both are
  // refused before any method is read.
  if (!op->has_value() || (*op)->Session.ID.empty()) {
    Error refused = Wrap(kErrInvalidDomainOperation, "operator session is required");
    // The audit gets a copy of the error because the original is moved into the result next.
    shared::AuditOutcome(ctx, audit, "payment methods list rejected", std::optional<Error>(refused));
    return Fail(std::move(refused));
  }
  std::vector<PaymentMethodRef> methods = BuiltinPaymentMethods();
  // The restaurant comes from the operator's session, not from the command meta.
  auto stored = repo_->ListPaymentMethods(ctx, (*op)->Session.RestaurantID);
  if (!stored) {
    shared::AuditOutcome(ctx, audit, "payment methods list failed", stored);
    return Fail(stored.error());
  }
  // Same conditions as ResolveMethod, so methods needing a provider stay off the list. Of three
  // stored methods, one disabled and one needing a provider, one is appended after the built-ins.
  for (PaymentMethodRef& m : *stored) {
    if (m.Enabled && !m.RequiresProvider) methods.push_back(std::move(m));
  }
  shared::AuditSuccess(ctx, audit, "payment methods list completed",
                       {{"method_count", static_cast<std::int64_t>(methods.size())}});
  return methods;
}

}  // namespace norva::payment::app

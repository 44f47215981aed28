#pragma once
// The payment service: records a capture (one payment, its one attempt and its "PaymentCaptured"
// event, inside the caller's transaction), resolves a method code for a restaurant, names the
// permission a method kind needs, and lists the methods an operator may use. Capture validates
// nothing itself: its callers check amounts, currency, method and scope, and the tables are the last
// guard.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/payment/app/repository.h"
#include "backend/payment/domain/payment.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::payment::app {

// What a caller hands to Capture. The precheck's state after the payment is applied travels into
// the event's payload.
struct CaptureInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string DeviceID;
  std::string CashSessionID;
  std::string ShiftID;  // also the shift of the event
  std::string PrecheckID;
  PaymentMethod Method;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string BusinessDateLocal;
  std::string ProviderName;
  std::string ProviderTransactionID;
  std::string ProviderReference;
  std::string FingerprintHash;
  payment::SettlementScope SettlementScope;  // empty: "restaurant"
  std::string EvidenceID;
  Time Now{};
  std::string PrecheckCurrencyCode;
  std::int64_t PrecheckGrandTotalMinor = 0;
  std::int64_t PrecheckPaidTotalMinor = 0;
  std::int64_t PrecheckRemainingTotalMinor = 0;
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // Inside the caller's transaction (the context must carry it).
  Result<Payment> Capture(const Context& ctx, const CaptureInput& in);
  // "cash", "card" and "other" (exactly so) are the built-in methods; any other code is the
  // restaurant's stored method, which must be enabled and must not need a payment processor.
  Result<PaymentMethodRef> ResolveMethod(const Context& ctx, std::string_view restaurant_id, std::string_view code);
  // As ResolveMethod, but admits methods that need a payment processor.
  Result<PaymentMethodRef> ResolveExternalMethod(const Context& ctx, std::string_view restaurant_id,
                                                 std::string_view code);
  // "pos.payment.card.manual" for "card", "pos.payment.cash" for "cash", else "pos.payment.other".
  static std::string RequiredPermission(std::string_view kind);
  // The built-in methods, then the operator restaurant's enabled stored methods that need no processor.
  Result<std::vector<PaymentMethodRef>> ListActiveAsOperator(const Context& ctx, const shared::CommandMeta& meta);

 private:
  Result<PaymentMethodRef> resolve(const Context& ctx, std::string_view restaurant_id, std::string_view code,
                                   bool allow_provider);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::payment::app

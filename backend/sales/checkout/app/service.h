#pragma once
// The checkout service: payment capture against an issued precheck and the closing of the order with
// its numbered check when it is paid in full (one transaction), the counter payment that issues the
// precheck first, the order's payment drafts, and the print confirmation of a closed check that a
// closing capture waits for after its commit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/shared/operator_session.h"
#include "backend/platform/shared/service_deps.h"
#include "backend/sales/checkout/app/ports.h"
#include "backend/sales/checkout/precheck/service.h"
#include "common/platform/json/record.h"

namespace norva::checkout::app {

struct CapturePaymentCommand : shared::CommandMeta {
  std::string PrecheckID;
  std::string DraftID;
  payment::PaymentMethod Method;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string ProviderName;
  std::string ProviderTransactionID;
  std::string ProviderReference;
  std::string FingerprintHash;
};
NORVA_JSON_RECORD(CapturePaymentCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (PrecheckID, "precheck_id", kOmitEmpty),
                  (DraftID, "draft_id", kOmitEmpty), (Method, "method"), (Amount, "amount"), (Currency, "currency"),
                  (ProviderName, "provider_name", kOmitEmpty),
                  (ProviderTransactionID, "provider_transaction_id", kOmitEmpty),
                  (ProviderReference, "provider_reference", kOmitEmpty),
                  (FingerprintHash, "fingerprint_hash", kOmitEmpty));

struct CounterPaymentCommand : shared::CommandMeta {
  std::string OrderID;
  std::string DraftID;
  payment::PaymentMethod Method;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string ProviderName;
  std::string ProviderTransactionID;
  std::string ProviderReference;
  std::string FingerprintHash;
};
NORVA_JSON_RECORD(CounterPaymentCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id", kOmitEmpty),
                  (DraftID, "draft_id", kOmitEmpty), (Method, "method"), (Amount, "amount"), (Currency, "currency"),
                  (ProviderName, "provider_name", kOmitEmpty),
                  (ProviderTransactionID, "provider_transaction_id", kOmitEmpty),
                  (ProviderReference, "provider_reference", kOmitEmpty),
                  (FingerprintHash, "fingerprint_hash", kOmitEmpty));

struct SaveOrderPaymentDraftsCommand : shared::CommandMeta {
  std::string OrderID;
  std::vector<OrderPaymentDraft> Drafts;
};
NORVA_JSON_RECORD(SaveOrderPaymentDraftsCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id", kOmitEmpty), (Drafts, "drafts"));

struct ServiceSettings {
  shared::SessionPolicy Sessions;
  std::shared_ptr<PaymentCapturer> Payments;
  std::shared_ptr<PricingCalculator> Pricing;
  // Optional ports: an empty one is skipped (no tickets, no prints, no kitchen sections, no projection).
  std::shared_ptr<TicketIssuer> Tickets;
  std::shared_ptr<PrintEnqueuer> Prints;
  std::shared_ptr<app::PrintRetrier> PrintRetrier;
  std::shared_ptr<KitchenSectionReader> KitchenSections;
  // How long a capture that closed a check waits for its print confirmation (0: read once).
  std::chrono::milliseconds PrintConfirmationWait{std::chrono::seconds(3)};
};

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

  Service& WithManualOrderProjectionSink(std::shared_ptr<ManualOrderProjectionSink> sink);
  Service& WithSystemPrecheckIssuer(std::shared_ptr<SystemPrecheckIssuer> issuer);
  Service& WithSystemFinancialProjectionSink(std::shared_ptr<SystemFinancialProjectionSink> sink);
  Service& WithProviderCommissionProjectionSink(std::shared_ptr<ProviderCommissionProjectionSink> sink);

  // One payment against the precheck; the one that pays it in full also closes the order with its
  // check and, after the commit, waits for the check's print confirmation.
  Result<payment::Payment> CapturePayment(const Context& ctx, CapturePaymentCommand cmd);
  // Issues the order's precheck first (without printing it) when it has none, then captures.
  Result<payment::Payment> CounterPayment(const Context& ctx, CounterPaymentCommand cmd,
                                          precheck::Service* prechecks);
  Result<OrderPaymentDraftState> SaveOrderPaymentDrafts(const Context& ctx, SaveOrderPaymentDraftsCommand cmd);

  // The check's print targets and whether it is marked print-confirmed.
  Result<payment::PrintConfirmation> PrintConfirmationOf(const Context& ctx, const Check& check);

 private:
  struct ClosingState;
  Result<payment::Payment> captureInTx(const Context& ctx, const CapturePaymentCommand& cmd,
                                       const shared::CommandMeta& meta, const std::string& currency, Time now,
                                       std::optional<Check>* closed);
  Result<Check> finalizeCheck(const Context& ctx, const shared::CommandMeta& meta, const order::Order& order,
                              const Precheck& precheck, std::string_view business_date, Time now,
                              std::string_view numbering_scope, std::string_view cash_session_id,
                              std::int64_t cash_shift_sequence, std::int64_t external_sequence,
                              std::string_view shift_id);
  Result<RawJSON> buildCheckClosedEvent(const Context& ctx, const RawJSON& snapshot,
                                        const KitchenSectionMap& sections);
  Result<std::int64_t> orderPaymentDraftDueAmount(const Context& ctx, std::string_view order_id);
  Result<payment::PrintConfirmation> waitForPrintConfirmation(const Context& ctx, std::string_view check_id);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  ServiceSettings settings_;
  std::shared_ptr<ManualOrderProjectionSink> manual_projection_;
  std::shared_ptr<SystemPrecheckIssuer> system_prechecks_;
  std::shared_ptr<SystemFinancialProjectionSink> system_financial_projection_;
  std::shared_ptr<ProviderCommissionProjectionSink> provider_commission_projection_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

}  // namespace norva::checkout::app

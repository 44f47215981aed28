#pragma once
// The checkout service: payment capture against an issued precheck and the closing of the order with
// its numbered check when it is paid in full (one transaction), the counter payment that issues the
// precheck first, the order's payment drafts, and the print confirmation of a closed check that a
// closing capture waits for after its commit. After the check: its reads, print retry and copy, the
// refund or cancellation of the whole check as an append-only financial operation with a reopened
// order, the manager-approved cancellation of an order whose check never printed, and the day's lists.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/auth/app/manager_pin.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/audit.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/sales/checkout/app/external_money.h"
#include "backend/sales/checkout/app/ports.h"
#include "backend/sales/checkout/precheck/service.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/base/notifier.h"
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

// A copy of a closed check for the printer.
struct ReprintCheckCommand : shared::CommandMeta {
  std::string CheckID;
};
NORVA_JSON_RECORD(ReprintCheckCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (CheckID, "check_id", kOmitEmpty));

// The closed-order list's filters as the API reads them; DeviceID filters on the order's device.
struct ListClosedOrdersCommand : shared::CommandMeta {
  std::string BusinessDateLocal;
  std::string FromBusinessDateLocal;
  std::string ToBusinessDateLocal;
  std::string ShiftID;
  std::string DeviceID;
  std::string CheckID;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// The financial-operation list's filters as the API reads them.
struct ListFinancialOperationsCommand : shared::CommandMeta {
  std::string CheckID;
  std::string BusinessDateFrom;
  std::string BusinessDateTo;
  checkout::OperationType OperationType;
  std::string ShiftID;
  std::string OriginalShiftID;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// A part of a check to give back. Accepted by the decoding; every operation here is of the whole
// check, so any item is refused.
struct FinancialOperationItemCommand {
  std::string Scope;
  std::string OrderLineID;
  std::string PaymentID;
  std::int64_t Quantity = 0;
  std::int64_t Amount = 0;
  std::string Currency;
  std::int64_t TaxAmount = 0;
  RawJSON Snapshot;
};
NORVA_JSON_RECORD(FinancialOperationItemCommand, (Scope, "scope"), (OrderLineID, "order_line_id"),
                  (PaymentID, "payment_id"), (Quantity, "quantity"), (Amount, "amount"), (Currency, "currency"),
                  (TaxAmount, "tax_amount"), (Snapshot, "snapshot"));

// A refund or cancellation of a whole finalized check; the two commands have the same fields.
struct FinancialOperationCommand : shared::CommandMeta {
  std::string CheckID;
  checkout::OperationKind OperationKind;                // "full" or empty
  checkout::InventoryDisposition InventoryDisposition;  // empty: "no_stock_effect"
  std::string Reason;
  std::string ApprovedByEmployeeID;  // empty: the operator
  std::vector<FinancialOperationItemCommand> Items;
};
NORVA_JSON_RECORD(FinancialOperationCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (CheckID, "check_id", kOmitEmpty),
                  (OperationKind, "operation_kind", kOmitEmpty),
                  (InventoryDisposition, "inventory_disposition", kOmitEmpty), (Reason, "reason"),
                  (ApprovedByEmployeeID, "approved_by_employee_id", kOmitEmpty), (Items, "items", kOmitEmpty));
using RecordCheckRefundCommand = FinancialOperationCommand;
using RecordCheckCancellationCommand = FinancialOperationCommand;

// A refund of the whole check that a captured payment belongs to.
struct RefundPaymentCommand : shared::CommandMeta {
  std::string PaymentID;
  checkout::OperationKind OperationKind;
  checkout::InventoryDisposition InventoryDisposition;
  std::string Reason;
  std::string ApprovedByEmployeeID;
  std::vector<FinancialOperationItemCommand> Items;
};
NORVA_JSON_RECORD(RefundPaymentCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (PaymentID, "payment_id", kOmitEmpty),
                  (OperationKind, "operation_kind", kOmitEmpty),
                  (InventoryDisposition, "inventory_disposition", kOmitEmpty), (Reason, "reason"),
                  (ApprovedByEmployeeID, "approved_by_employee_id", kOmitEmpty), (Items, "items", kOmitEmpty));

// The undoing, with a manager's PIN, of a closed order whose check print was never confirmed. The
// PIN is used once and never stored or logged.
struct CancelUnconfirmedOrderCommand : shared::CommandMeta {
  std::string OrderID;
  std::string ManagerPIN;
  std::string Reason;
};
NORVA_JSON_RECORD(CancelUnconfirmedOrderCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id", kOmitEmpty),
                  (ManagerPIN, "manager_pin"), (Reason, "reason"));

struct ServiceSettings {
  shared::SessionPolicy Sessions;
  std::shared_ptr<PaymentCapturer> Payments;
  std::shared_ptr<PricingCalculator> Pricing;
  // Optional ports: an empty one is skipped (no tickets, no prints, no kitchen sections, no projection).
  std::shared_ptr<TicketIssuer> Tickets;
  std::shared_ptr<PrintEnqueuer> Prints;
  std::shared_ptr<app::PrintRetrier> PrintRetrier;
  std::shared_ptr<KitchenSectionReader> KitchenSections;
  // The manager-PIN search shared by every manager-approved order action; required by
  // CancelUnconfirmedOrder.
  std::shared_ptr<auth::app::ManagerPinApprover> ManagerPins;
  // How long a capture that closed a check waits for its print confirmation (0: read once).
  std::chrono::milliseconds PrintConfirmationWait{std::chrono::seconds(3)};
  // Notified whenever the print worker recorded a print's outcome: the wait looks again at once.
  // Null: the wait looks again every 100 ms.
  std::shared_ptr<const Notifier> PrintOutcomes;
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

  // Reads of a closed check (permission "pos.check.view"), its print confirmation (the check's order
  // must be of the operator's restaurant), the retry of every not yet printed job of the check
  // ("pos.print.retry"), a copy for the printer ("pos.check.reprint") and the payment a capture
  // command made.
  Result<Check> GetCheckAsOperator(const Context& ctx, std::string_view check_id, const shared::CommandMeta& meta);
  Result<payment::PrintConfirmation> GetPrintConfirmationAsOperator(const Context& ctx, std::string_view check_id,
                                                                    const shared::CommandMeta& meta);
  Result<payment::PrintConfirmation> RetryPrintConfirmationAsOperator(const Context& ctx, std::string_view check_id,
                                                                      const shared::CommandMeta& meta);
  Result<precheck::ReprintDocument> ReprintCheck(const Context& ctx, shared::CommandMeta meta,
                                                 std::string_view check_id);
  Result<payment::Payment> ResolveCapturedPaymentAsOperator(const Context& ctx, std::string_view command_id,
                                                            const shared::CommandMeta& meta);

  // The operator's restaurant's closed orders and financial operations, newest first.
  Result<std::vector<ClosedOrderSummary>> ListClosedOrders(const Context& ctx, const ListClosedOrdersCommand& cmd);
  Result<std::vector<Operation>> ListFinancialOperationsAsOperator(const Context& ctx,
                                                                   const ListFinancialOperationsCommand& cmd);
  Result<std::vector<Operation>> ListFinancialOperationsByCheckAsOperator(const Context& ctx,
                                                                          std::string_view check_id,
                                                                          std::int64_t limit, std::int64_t offset,
                                                                          const shared::CommandMeta& meta);

  // A refund or cancellation of the whole check: one financial operation and a reopened order; the
  // check, its payments and its order stay as they are.
  Result<Operation> RecordRefund(const Context& ctx, const RecordCheckRefundCommand& cmd);
  Result<Operation> RecordCancellation(const Context& ctx, const RecordCheckCancellationCommand& cmd);
  // The refund of the whole check of a captured payment.
  Result<Operation> RefundPayment(const Context& ctx, const RefundPaymentCommand& cmd);
  // Cancels a closed order whose check print was never confirmed, approved by a manager's PIN.
  Result<order::Order> CancelUnconfirmedOrder(const Context& ctx, const CancelUnconfirmedOrderCommand& cmd);

  // A provider's payment fact: stored once as evidence and applied to the delivery order's local order
  // (system precheck, external payment, check when paid in full), or kept waiting for the order, or
  // parked with a reconciliation code. Joins the caller's transaction; idempotent by the fact's identity.
  Result<ExternalSettlementResult> RecordExternalSettlement(const Context& ctx, ExternalSettlementCommand cmd);
  // A provider's refund or void of an applied payment fact: one piece of the order's compensation.
  Result<ExternalSettlementResult> RecordExternalCompensation(const Context& ctx, const ExternalCompensationCommand& cmd);
  // Opens the full compensation of a provider order whose state the operator saw (its order hash).
  Result<CompensationState> RequestFullCompensationAsOperator(const Context& ctx,
                                                              const RequestFullCompensationCommand& cmd);
  // Gives back, at this node's open cash session, every restaurant-paid part of a compensation.
  Result<CompensationState> ConfirmRestaurantCompensationAsOperator(const Context& ctx,
                                                                    const ConfirmRestaurantCompensationCommand& cmd);
  // The money picture of a provider delivery order's local order ("pos.order.view").
  Result<ExternalFinancialState> ExternalFinancialStateAsOperator(const Context& ctx,
                                                                  std::string_view delivery_order_id,
                                                                  const shared::CommandMeta& meta);

  // What an operator decides a parked payment fact on ("pos.order.view"); the delivery order id may
  // be empty.
  Result<EvidenceResolutionState> EvidenceResolutionAsOperator(const Context& ctx, std::string_view evidence_id,
                                                               std::string_view delivery_order_id,
                                                               const shared::CommandMeta& meta);
  // Settles a parked payment fact once and for all: applies it after all, or records that the provider
  // returned it in full ("pos.payments.external.confirm"). A repeat of the command returns the first
  // resolution.
  Result<payment::EvidenceResolution> ResolveExternalEvidenceAsOperator(const Context& ctx,
                                                                       const ResolveExternalEvidenceCommand& cmd);
  // A provider payment, refund or void entered by an operator from the provider's proof, applied as a
  // provider fact of source "operator" against the order hash the operator saw.
  Result<ExternalSettlementResult> ConfirmExternalPaymentAsOperator(const Context& ctx,
                                                                    const ConfirmExternalPaymentCommand& cmd);
  Result<ExternalSettlementResult> ConfirmExternalCompensationAsOperator(const Context& ctx,
                                                                         const ConfirmExternalCompensationCommand& cmd);
  // The restaurant's payment evidence with its resolutions, newest first ("pos.order.view").
  Result<std::vector<ExternalEvidenceView>> ListExternalEvidenceAsOperator(const Context& ctx,
                                                                           std::string_view delivery_order_id,
                                                                           std::int64_t limit, std::int64_t offset,
                                                                           const shared::CommandMeta& meta);
  // The provider commission of a delivery order's local order, a page of the restaurant's externally
  // priced orders ("pos.order.view"), and the one-time confirmation of the real commission
  // ("pos.payments.external.confirm"; refused while no commission sink is attached).
  Result<ProviderCommissionState> ProviderCommissionAsOperator(const Context& ctx, std::string_view delivery_order_id,
                                                               const shared::CommandMeta& meta);
  Result<std::vector<ProviderCommissionState>> ListProviderCommissionsAsOperator(const Context& ctx,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t offset,
                                                                                 const shared::CommandMeta& meta);
  Result<ProviderCommissionProof> ConfirmProviderCommissionAsOperator(const Context& ctx,
                                                                      const ConfirmProviderCommissionCommand& cmd);
  // Sales and money movements of the operator's restaurant over at most 366 business days
  // ("pos.order.view"); the restaurant id argument is replaced by the operator's.
  Result<SettlementReport> SettlementReportAsOperator(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view business_date_from,
                                                      std::string_view business_date_to,
                                                      const shared::CommandMeta& meta);

 private:
  // What a capture that closed the check hands out of its transaction.
  struct ClosingState;
  Result<payment::Payment> captureInTx(const Context& ctx, const CapturePaymentCommand& cmd,
                                       const shared::CommandMeta& meta, const std::string& currency, Time now,
                                       ClosingState* closing);
  Result<Check> finalizeCheck(const Context& ctx, const shared::CommandMeta& meta, const order::Order& order,
                              const Precheck& precheck, std::string_view business_date, Time now,
                              std::string_view numbering_scope, std::string_view cash_session_id,
                              std::int64_t cash_shift_sequence, std::int64_t external_sequence,
                              std::string_view shift_id);
  Result<std::int64_t> orderPaymentDraftDueAmount(const Context& ctx, std::string_view order_id);
  Result<payment::PrintConfirmation> waitForPrintConfirmation(const Context& ctx, std::string_view check_id);
  // The operator of a read with the permission; a refusal, or a command without an operator (the
  // bare forbidden kind), is logged as the denied outcome.
  Result<shared::OperatorContext> readingOperator(const Context& ctx, const shared::CommandMeta& meta,
                                                  std::string_view permission, const shared::Audit& audit,
                                                  std::string_view denied);
  // The check's order, which must be of the operator's restaurant.
  Result<order::Order> orderOfOperatorCheck(const Context& ctx, const shared::OperatorContext& op,
                                            const Check& check);
  Result<Operation> recordFinancialOperation(const Context& ctx, std::string_view type,
                                             FinancialOperationCommand cmd);
  Result<Operation> recordInTx(const Context& ctx, std::string_view type, const FinancialOperationCommand& cmd,
                               const shared::CommandMeta& meta, Time now);
  // The approving employee: the given one, else the operator; it must be active and of the restaurant.
  Result<std::optional<std::string>> approvedByEmployee(const Context& ctx, std::string_view approver_id,
                                                        std::string_view operator_id, std::string_view restaurant_id);
  Result<std::vector<PaymentBreakdownEntry>> paymentBreakdown(const Context& ctx, std::string_view precheck_id,
                                                              const Check& check);
  // The check's precheck: the one its snapshot names, else the order's latest.
  Result<std::string> precheckIDOf(const Context& ctx, const Check& check);
  // One outbox event of the command, in the caller's transaction.
  Status writeEvent(const Context& ctx, const shared::CommandMeta& meta, std::string_view restaurant_id,
                    std::string_view shift_id, std::string_view aggregate_type, std::string_view aggregate_id,
                    std::string_view event_type, RawJSON payload);
  // An event that carries an order record: its JSON form with the frozen contexts, or the lean form when
  // the envelope would pass the sync exchange's bound.
  Status writeEvent(const Context& ctx, const shared::CommandMeta& meta, std::string_view restaurant_id,
                    std::string_view shift_id, std::string_view aggregate_type, std::string_view aggregate_id,
                    std::string_view event_type, order::OrderEventPayload payload);
  // The reopened copy of the order (header, guests, active lines with their modifiers).
  Result<order::Order> createReopenedOrder(const Context& ctx, const order::Order& old_order,
                                           const Operation& operation, std::string_view shift_id, Time now);
  Result<std::map<std::string, std::string>> cloneOrderGuests(const Context& ctx, std::string_view old_order_id,
                                                               std::string_view new_order_id, Time now);
  Result<order::Order> cancelUnconfirmedInTx(const Context& ctx, const CancelUnconfirmedOrderCommand& cmd,
                                             const shared::CommandMeta& meta, Time now,
                                             auth::app::ManagerPinCheck& pins, std::string* manager_id,
                                             std::int64_t* amount, std::int64_t* voided);

  // Provider facts (external_settlement.cpp).
  Result<ExternalSettlementResult> applyExternalSettlement(const Context& ctx, const shared::CommandMeta& meta,
                                                           const ExternalSettlementCommand& cmd);
  Result<ExternalSettlementResult> applyExternalEvidence(const Context& ctx, const shared::CommandMeta& meta,
                                                         const ExternalSettlementCommand& cmd,
                                                         payment::PaymentEvidence evidence, bool record);
  Result<ExternalSettlementResult> replayedSettlement(const Context& ctx, const payment::PaymentEvidence& evidence);
  Result<ExternalSettlementResult> settleEvidenceState(const Context& ctx, payment::PaymentEvidence evidence,
                                                       std::string_view state, std::string_view code, Time now);
  Result<Check> finalizeExternalCheck(const Context& ctx, const shared::CommandMeta& meta, const order::Order& order,
                                      const Precheck& precheck, const payment::PaymentEvidence& evidence, Time now);
  Result<ExternalSettlementResult> applyExternalCompensation(const Context& ctx, const shared::CommandMeta& meta,
                                                             const ExternalCompensationCommand& cmd);
  Result<ExternalSettlementResult> replayedCompensation(const Context& ctx, const payment::PaymentEvidence& evidence);
  // The stored evidence, or the copy an operator resolution of it makes, with that resolution.
  Result<std::pair<payment::PaymentEvidence, std::optional<payment::EvidenceResolution>>> effectiveEvidence(
      const Context& ctx, const payment::PaymentEvidence& evidence);
  // Compensations (compensations.cpp).
  Result<Compensation> ensureCompensation(const Context& ctx, const order::Order& order, std::string_view type,
                                          std::string_view reason, std::string_view actor_id, Time now);
  Status recordCompensationPart(const Context& ctx, const Compensation& compensation,
                                const payment::Payment& original, Operation op, Time now,
                                const shared::CommandMeta& meta);
  Result<CompensationState> compensationState(const Context& ctx, const Compensation& compensation);
  Status recordCompensationProjection(const Context& ctx, std::string_view order_id, const CompensationState& state);
  Result<CompensationState> replayCompensationCommand(const Context& ctx, const CompensationCommand& stored,
                                                      std::string_view restaurant_id, std::string_view employee_id,
                                                      std::string_view request_type, std::string_view request_hash);
  Result<CompensationState> requestCompensationInTx(const Context& ctx, const RequestFullCompensationCommand& cmd,
                                                    const shared::CommandMeta& meta, const std::string& reason);
  Result<CompensationState> confirmRestaurantInTx(const Context& ctx, const ConfirmRestaurantCompensationCommand& cmd,
                                                  const shared::CommandMeta& meta, const std::string& reason);
  Result<ExternalFinancialState> externalFinancialState(const Context& ctx, std::string_view order_id);
  // Tells the system financial projection "paid" (check closed) or "partially_paid"; nothing without it.
  Status recordSystemFinancialState(const Context& ctx, std::string_view order_id, bool check_closed, Time at);
  // Evidence resolution (evidence_resolution.cpp).
  Result<EvidenceResolutionState> evidenceResolutionState(const Context& ctx, std::string_view restaurant_id,
                                                          std::string_view evidence_id,
                                                          std::string_view delivery_order_id);
  Result<payment::EvidenceResolution> resolveInTx(const Context& ctx, const ResolveExternalEvidenceCommand& cmd,
                                                  const shared::CommandMeta& meta, const std::string& request_hash);
  Status validateReturnedEvidence(const Context& ctx, const payment::PaymentEvidence& evidence,
                                  const payment::EvidenceResolution& resolution);
  Status writeEvidenceResolution(const Context& ctx, const shared::CommandMeta& meta,
                                 const payment::EvidenceResolution& resolution);
  // Operator confirmations (operator_confirmations.cpp).
  Result<ExternalSettlementResult> confirmPaymentInTx(const Context& ctx, const ConfirmExternalPaymentCommand& cmd,
                                                      const shared::CommandMeta& meta);
  Result<ExternalSettlementResult> confirmCompensationInTx(const Context& ctx,
                                                           const ConfirmExternalCompensationCommand& cmd,
                                                           const shared::CommandMeta& meta);
  // Provider commission (provider_commission.cpp).
  Result<ProviderCommissionState> providerCommissionState(const Context& ctx, std::string_view order_id);
  Result<ProviderCommissionProof> confirmCommissionInTx(const Context& ctx, const ConfirmProviderCommissionCommand& cmd,
                                                        const shared::CommandMeta& meta,
                                                        const std::string& request_hash);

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

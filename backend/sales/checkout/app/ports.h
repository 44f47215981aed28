#pragma once
// The checkout service's ports to other subsystems and its repository. The composition attaches the
// ports (see the Service's settings); a port of a subsystem that is not built stays empty, and each
// operation says what it does then.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cash/domain/cash_session.h"
#include "backend/catalog/domain/catalog.h"
#include "backend/delivery/domain/fulfillment.h"
#include "backend/payment/app/service.h"
#include "backend/payment/domain/evidence.h"
#include "backend/printing/domain/print_job.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/staff/domain/shift.h"
#include "backend/sales/checkout/domain/check.h"
#include "backend/sales/checkout/domain/closed_order.h"
#include "backend/sales/checkout/domain/financial.h"
#include "backend/ticket/domain/ticket_unit.h"
#include "backend/sales/checkout/precheck/ports.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::checkout::app {

using precheck::PricingCalculator;

// What a closed check hands to the printing service: the check print and one print per ticket.
struct PrintInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string CheckID;
  std::string PrecheckID;
  std::string SalesPointID;  // of the cash session that took the last payment
  std::vector<std::string> TicketIDs;
  Time Now{};
};
struct CheckReprintPrintInput {
  std::string RestaurantID;
  std::string CheckID;
  std::string SalesPointID;
  std::string CommandID;
  Time Now{};
};

// Queues prints inside the caller's transaction (the printing service).
class PrintEnqueuer {
 public:
  virtual ~PrintEnqueuer() = default;
  virtual Status EnqueueForClosedCheck(const Context& ctx, const PrintInput& in) = 0;
  virtual Status EnqueueKitchenServiceForOrder(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view order_id, Time now) = 0;
  virtual Status EnqueueCheckReprint(const Context& ctx, const CheckReprintPrintInput& in) = 0;
};

// Retries a print job for an operator (the printing service).
class PrintRetrier {
 public:
  virtual ~PrintRetrier() = default;
  virtual Result<printing::PrintJob> RetryPrintJobAsOperator(const Context& ctx, std::string_view job_id,
                                                             const shared::CommandMeta& meta) = 0;
};

// The payment service as checkout uses it.
class PaymentCapturer {
 public:
  virtual ~PaymentCapturer() = default;
  virtual Result<payment::Payment> Capture(const Context& ctx, const payment::app::CaptureInput& in) = 0;
  virtual Result<payment::PaymentMethodRef> ResolveMethod(const Context& ctx, std::string_view restaurant_id,
                                                          std::string_view code) = 0;
  virtual Result<payment::PaymentMethodRef> ResolveExternalMethod(const Context& ctx, std::string_view restaurant_id,
                                                                  std::string_view code) = 0;
  virtual std::string RequiredPermission(std::string_view kind) = 0;
};

// The entry tickets of a closed check (the ticket service).
struct TicketIssueInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  std::string DeviceID;
  std::string CashSessionID;
  std::string ShiftID;
  std::string CheckID;
  std::string OrderID;
  std::string SaleDate;
  std::string Timezone;
  Time Now{};
};
struct IssuedTicket {
  std::string ID;
};
class TicketIssuer {
 public:
  virtual ~TicketIssuer() = default;
  virtual Result<std::vector<IssuedTicket>> IssueForClosedCheck(const Context& ctx, const TicketIssueInput& in) = 0;
};

// Told when a hand-entered delivery or pickup order (or a guest-settlement child of one) is paid in full.
class ManualOrderProjectionSink {
 public:
  virtual ~ManualOrderProjectionSink() = default;
  virtual Status RecordManualFinancialClose(const Context& ctx, std::string_view order_id,
                                            const shared::CommandMeta& meta, Time at) = 0;
  virtual Status RecordManualChildFinancialClose(const Context& ctx, std::string_view order_id,
                                                 const shared::CommandMeta& meta, Time at) = 0;
};

// Told the financial state of an integration-created delivery order: "paid", "partially_paid",
// "refund_pending" or "refunded"; an order without an integration fulfilment is accepted and ignored.
class SystemFinancialProjectionSink {
 public:
  virtual ~SystemFinancialProjectionSink() = default;
  virtual Status RecordSystemFinancialState(const Context& ctx, std::string_view order_id, std::string_view state,
                                            Time at) = 0;
};

// An operator-verified provider commission (the financial domain's record).
using ProviderCommissionProof = checkout::ProviderCommissionProof;
// Told, inside the confirming transaction, each provider commission an operator confirmed; the
// delivery fulfilment projection amends the delivery order's projection with it. Its error rolls the
// confirmation back.
class ProviderCommissionProjectionSink {
 public:
  virtual ~ProviderCommissionProjectionSink() = default;
  virtual Status RecordProviderCommission(const Context& ctx, std::string_view order_id,
                                          const ProviderCommissionProof& proof, Time at) = 0;
};

// Issues a precheck for an integration-created order without an operator (the precheck service).
class SystemPrecheckIssuer {
 public:
  virtual ~SystemPrecheckIssuer() = default;
  virtual Result<Precheck> IssueSystemPrecheck(const Context& ctx, const shared::CommandMeta& meta,
                                               std::string_view order_id) = 0;
};

// The kitchen section of each order line that has a kitchen ticket (the kitchen store).
using KitchenSectionMap = std::map<std::string, std::string>;
class KitchenSectionReader {
 public:
  virtual ~KitchenSectionReader() = default;
  virtual Result<KitchenSectionMap> ListKitchenSectionsByOrderID(const Context& ctx, std::string_view order_id) = 0;
};

// What the checkout service reads and writes; the composite repository implements it.
class Repository : public virtual precheck::Repository {
 public:
  // Prechecks, checks, drafts and compensations (the checkout store).
  virtual Status UpdatePrecheckPayment(const Context& ctx, const Precheck& precheck) = 0;
  virtual Status CreateCheck(const Context& ctx, Check& check) = 0;
  virtual Result<Check> GetCheck(const Context& ctx, std::string_view check_id) = 0;
  virtual Result<Check> GetCheckByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<std::int64_t> NextCheckCashShiftSequence(const Context& ctx, std::string_view cash_session_id) = 0;
  virtual Result<OrderPaymentDraftState> GetOrderPaymentDraftState(const Context& ctx, std::string_view order_id) = 0;
  virtual Status UpsertOrderPaymentDraftState(const Context& ctx, const OrderPaymentDraftState& state) = 0;
  virtual Status DeleteOrderPaymentDraftState(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<Compensation> GetCompensationByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<Compensation> GetCompensation(const Context& ctx, std::string_view compensation_id) = 0;
  virtual Status CreateCompensation(const Context& ctx, const Compensation& compensation) = 0;
  virtual Status CreateCompensationCompletion(const Context& ctx, const CompensationCompletion& completion) = 0;
  virtual Result<CompensationCompletion> GetCompensationCompletion(const Context& ctx,
                                                                   std::string_view compensation_id) = 0;
  virtual Status CreateCompensationCommand(const Context& ctx, const CompensationCommand& command) = 0;
  virtual Result<CompensationCommand> GetCompensationCommand(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<std::vector<Operation>> ListCompensationOperations(const Context& ctx,
                                                                    std::string_view compensation_id) = 0;
  virtual Result<std::vector<Operation>> ListCompensationOperationsByEvidence(const Context& ctx,
                                                                              std::string_view evidence_id) = 0;
  virtual Result<std::int64_t> SumFinancialOperationAmountByPayment(const Context& ctx, std::string_view payment_id,
                                                                    std::string_view operation_type) = 0;
  virtual Result<std::int64_t> NextCheckExternalSequence(const Context& ctx, std::string_view restaurant_id,
                                                         std::string_view business_date) = 0;
  // Provider payment evidence and its resolutions (the payment store).
  virtual Status CreatePaymentEvidence(const Context& ctx, const payment::PaymentEvidence& evidence) = 0;
  virtual Result<payment::PaymentEvidence> GetPaymentEvidence(const Context& ctx, std::string_view evidence_id) = 0;
  virtual Result<payment::PaymentEvidence> GetPaymentEvidenceByIdentity(const Context& ctx,
                                                                        const payment::EvidenceIdentity& identity) = 0;
  virtual Status UpdatePaymentEvidenceState(const Context& ctx, const payment::PaymentEvidence& evidence) = 0;
  virtual Result<std::vector<payment::PaymentEvidence>> ListPaymentEvidence(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            std::string_view delivery_order_id,
                                                                            std::int64_t limit,
                                                                            std::int64_t offset) = 0;
  virtual Result<bool> HasUnappliedCompensationEvidence(const Context& ctx,
                                                        const payment::EvidenceIdentity& identity) = 0;
  virtual Result<std::vector<payment::PaymentEvidence>> ListRelatedCompensationEvidence(
      const Context& ctx, const payment::PaymentEvidence& payment) = 0;
  virtual Result<payment::EvidenceResolution> GetEvidenceResolution(const Context& ctx,
                                                                    std::string_view evidence_id) = 0;
  virtual Result<payment::EvidenceResolution> GetEvidenceResolutionByCommand(const Context& ctx,
                                                                             std::string_view command_id) = 0;
  virtual Status CreateEvidenceResolution(const Context& ctx, const payment::EvidenceResolution& resolution) = 0;
  // The provider delivery order's local order (the order store).
  virtual Result<order::SystemOrderCreation> FindSystemOrderCreation(const Context& ctx, std::string_view command_id,
                                                                     std::string_view delivery_order_id) = 0;
  // Externally priced sale orders of the restaurant (creation time, then id) and the guest-settlement
  // children of an order (the order store); an order's fulfilment (the delivery store).
  virtual Result<std::vector<std::string>> ListExternalPricingOrderIDs(const Context& ctx,
                                                                       std::string_view restaurant_id, int limit,
                                                                       int offset) = 0;
  virtual Result<std::vector<std::string>> ListSettlementChildOrderIDs(const Context& ctx,
                                                                       std::string_view source_order_id) = 0;
  virtual Result<delivery::Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view order_id) = 0;
  // Operator confirmations of provider facts, confirmed provider commissions and the settlement
  // report (the checkout store).
  virtual Status CreateExternalConfirmation(const Context& ctx, const ExternalConfirmation& confirmation) = 0;
  virtual Result<ExternalConfirmation> GetExternalConfirmation(const Context& ctx, std::string_view command_id) = 0;
  virtual Status CreateProviderCommission(const Context& ctx, const ProviderCommissionConfirmation& confirmation) = 0;
  virtual Result<ProviderCommissionConfirmation> GetProviderCommissionByCommand(const Context& ctx,
                                                                               std::string_view command_id) = 0;
  virtual Result<ProviderCommissionConfirmation> GetProviderCommissionByOrder(const Context& ctx,
                                                                             std::string_view order_id) = 0;
  virtual Result<SettlementReport> ReadSettlementReport(const Context& ctx, const SettlementReportQuery& query) = 0;
  // Payments (the payment store).
  virtual Result<std::vector<payment::Payment>> ListPaymentsByPrecheck(const Context& ctx,
                                                                       std::string_view precheck_id) = 0;
  // Orders.
  virtual Status UpdateOrderClosed(const Context& ctx, const order::Order& order) = 0;
  // Site, cash, catalog, modifiers and printing.
  virtual Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) = 0;
  virtual Result<catalog::CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::map<std::string, std::string>> ListModifierOptionLinks(
      const Context& ctx, const std::vector<std::string>& option_ids) = 0;
  virtual Result<std::vector<printing::PrintJobTarget>> ListPrintJobTargetsForCheck(const Context& ctx,
                                                                                    std::string_view check_id) = 0;

  // Check reads, reprints, refunds, cancellations and the day's lists.
  // Financial operations (the checkout store).
  virtual Status CreateFinancialOperation(const Context& ctx, const Operation& operation) = 0;
  virtual Status CreateFinancialOperationItem(const Context& ctx, const OperationItem& item) = 0;
  virtual Result<std::vector<Operation>> ListFinancialOperations(const Context& ctx,
                                                                 const OperationListQuery& query) = 0;
  virtual Result<std::int64_t> SumFinancialOperationAmountByCheck(const Context& ctx, std::string_view check_id,
                                                                  std::string_view operation_type) = 0;
  // Payments, cash sessions and shifts.
  virtual Result<payment::Payment> GetPayment(const Context& ctx, std::string_view payment_id) = 0;
  virtual Result<cash::CashSession> GetCashSession(const Context& ctx, std::string_view id) = 0;
  virtual Result<staff::Shift> GetShift(const Context& ctx, std::string_view shift_id) = 0;
  // Orders: the closed-order list, the reopened order's writes and the cancellation of an order.
  virtual Result<std::vector<ClosedOrderSummary>> ListClosedOrders(const Context& ctx,
                                                                   const order::ClosedOrderListQuery& query) = 0;
  virtual Status CreateOrder(const Context& ctx, order::Order& order) = 0;
  virtual Status CreateOrderGuest(const Context& ctx, const order::OrderGuest& guest) = 0;
  virtual Status CreateOrderLine(const Context& ctx, order::OrderLine& line) = 0;
  virtual Status CreateOrderLineModifier(const Context& ctx, const order::LineModifier& modifier) = 0;
  virtual Status UpdateOrderCancelled(const Context& ctx, const order::Order& order) = 0;
  // Ticket units of a check: all of them by cash-shift sequence then id; and the voiding of the
  // active ones.
  virtual Result<std::vector<ticket::TicketUnit>> ListTicketUnitsByCheck(const Context& ctx,
                                                                         std::string_view check_id) = 0;
  virtual Status VoidTicketUnitsByCheck(const Context& ctx, std::string_view check_id, Time at) = 0;
};

}  // namespace norva::checkout::app

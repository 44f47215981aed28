#pragma once
// The executor of the cloud's "delivery.amend" commands and the operators' decisions on amendment
// prices. An amendment names the acknowledged projection revision it is based on; in one transaction
// it is journalled, checked against that base, applied through the delivery service as a recipient,
// ready-time or basket change, and answered with a result document and, when the order changed, the
// next projection revision. A basket the edge prices otherwise waits as a pending price approval
// until a manager approves it (applied at the provider's prices) or rejects it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/app/ports.h"
#include "backend/delivery/app/service.h"
#include "backend/delivery/app/system_changes.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/json/record.h"

namespace norva::delivery::app {

// Result codes of amendments.
inline constexpr char kCodeAmendmentUnsupported[] = "DELIVERY_AMENDMENT_UNSUPPORTED";
inline constexpr char kCodeAmendmentConflict[] = "DELIVERY_AMENDMENT_CONFLICT";
inline constexpr char kCodePriceRejected[] = "DELIVERY_PRICE_REJECTED";

// The delivery service as the executor changes orders.
class systemRecipientChanger {
 public:
  virtual ~systemRecipientChanger() = default;
  virtual Result<Fulfillment> ChangeSystemRecipient(const Context& ctx, const ChangeSystemRecipientCommand& cmd) = 0;
  virtual Result<Fulfillment> ChangeSystemReadyAt(const Context& ctx, const ChangeSystemReadyAtCommand& cmd) = 0;
  virtual Status ChangeSystemBasketQuantities(const Context& ctx, const ChangeSystemBasketQuantitiesCommand& cmd) = 0;
  virtual Result<std::string> EvaluateApprovedSystemBasketQuantities(
      const Context& ctx, const ChangeSystemBasketQuantitiesCommand& cmd) = 0;
  virtual Result<std::string> ApplyApprovedSystemBasketQuantities(const Context& ctx,
                                                                  const ChangeSystemBasketQuantitiesCommand& cmd) = 0;
  // The local order of the provider order, for the pricing of a basket revision.
  virtual Result<std::string> systemOrderID(const Context& ctx, std::string_view delivery_order_id) = 0;
};

// The delivery service as the operator checks of a price decision.
class amendmentPriceOperatorAuthorizer {
 public:
  virtual ~amendmentPriceOperatorAuthorizer() = default;
  virtual Result<std::string> AmendmentPriceApprovalRestaurant(const Context& ctx, shared::CommandMeta meta) = 0;
  virtual Result<std::string> AuthorizeAmendmentPriceDecision(const Context& ctx, std::string_view restaurant_id,
                                                              std::string_view manager_pin,
                                                              shared::CommandMeta meta) = 0;
};

// The delivery service behind both.
class ServiceAmendmentPorts final : public systemRecipientChanger, public amendmentPriceOperatorAuthorizer {
 public:
  explicit ServiceAmendmentPorts(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  Result<Fulfillment> ChangeSystemRecipient(const Context& ctx, const ChangeSystemRecipientCommand& cmd) override {
    return service_->ChangeSystemRecipient(ctx, cmd);
  }
  Result<Fulfillment> ChangeSystemReadyAt(const Context& ctx, const ChangeSystemReadyAtCommand& cmd) override {
    return service_->ChangeSystemReadyAt(ctx, cmd);
  }
  Status ChangeSystemBasketQuantities(const Context& ctx, const ChangeSystemBasketQuantitiesCommand& cmd) override {
    return service_->ChangeSystemBasketQuantities(ctx, cmd);
  }
  Result<std::string> EvaluateApprovedSystemBasketQuantities(const Context& ctx,
                                                             const ChangeSystemBasketQuantitiesCommand& cmd) override {
    return service_->EvaluateApprovedSystemBasketQuantities(ctx, cmd);
  }
  Result<std::string> ApplyApprovedSystemBasketQuantities(const Context& ctx,
                                                          const ChangeSystemBasketQuantitiesCommand& cmd) override {
    return service_->ApplyApprovedSystemBasketQuantities(ctx, cmd);
  }
  Result<std::string> systemOrderID(const Context& ctx, std::string_view delivery_order_id) override {
    return service_->systemOrderID(ctx, delivery_order_id);
  }
  Result<std::string> AmendmentPriceApprovalRestaurant(const Context& ctx, shared::CommandMeta meta) override {
    return service_->AmendmentPriceApprovalRestaurant(ctx, std::move(meta));
  }
  Result<std::string> AuthorizeAmendmentPriceDecision(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view manager_pin, shared::CommandMeta meta) override {
    return service_->AuthorizeAmendmentPriceDecision(ctx, restaurant_id, manager_pin, std::move(meta));
  }

 private:
  std::shared_ptr<Service> service_;
};

// A pending approval as operators list it.
struct AmendmentPriceApprovalView {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string ComparisonHash;
  std::string Comparison;  // raw JSON, as stored
  Time CreatedAt{};
};
NORVA_JSON_RECORD(AmendmentPriceApprovalView, (CommandID, "command_id"), (DeliveryOrderID, "delivery_order_id"),
                  (ComparisonHash, "comparison_hash"), (Comparison, "comparison", kRawJSON),
                  (CreatedAt, "created_at"));

// An operator's decision: the metadata, the reason and whether the price is approved.
struct AmendmentPriceDecision {
  shared::CommandMeta Meta;
  std::string Reason;
  bool Approve = false;
};

// The comparison document an operator decides on, sealed with its "hash".
Result<std::string> amendmentPriceComparison(const inbox::DeliveryCommand* command,
                                             const exchange::DeliveryProjection* base,
                                             std::string_view declared_price_json, std::string_view approved_price_json,
                                             const AmendmentPriceMismatch* mismatch);

class DeliveryAmendExecutor final {
 public:
  DeliveryAmendExecutor(std::shared_ptr<tx::Manager> tx, std::shared_ptr<amendmentJournal> inbox,
                        std::shared_ptr<systemRecipientChanger> delivery, std::shared_ptr<const clock::Clock> clock,
                        std::shared_ptr<idgen::Generator> ids = std::make_shared<idgen::UUIDGenerator>())
      : tx_(std::move(tx)),
        inbox_(std::move(inbox)),
        delivery_(std::move(delivery)),
        clock_(std::move(clock)),
        ids_(std::move(ids)) {}
  DeliveryAmendExecutor& WithPricing(std::shared_ptr<PricingPort> pricing);
  DeliveryAmendExecutor& WithOperatorAuthorizer(std::shared_ptr<amendmentPriceOperatorAuthorizer> authorizer);

  // Runs one envelope and returns the stored result. Refusals of the change are "rejected" results
  // committed with the journalled command; each change runs in a savepoint of its own, so a refused
  // change leaves nothing behind. A stale or unacknowledged base, an unreadable base or payload and
  // store failures roll everything back and are returned.
  Result<exchange::DeliveryResult> ExecuteAmendment(const Context& ctx, std::string_view envelope,
                                                    std::string_view restaurant_id, std::string_view node_id,
                                                    std::int64_t assignment_generation);

  // "pos.delivery.manage": the operator restaurant's pending approvals, oldest first; limit 1..200,
  // else 50.
  Result<std::vector<AmendmentPriceApprovalView>> ListPendingAmendmentPricesAsOperator(
      const Context& ctx, int limit, const shared::CommandMeta& meta);
  // The operator's decision, by the operator's own price-approval right or a manager's PIN; answers
  // the stored result (revision 2).
  Result<exchange::DeliveryResult> DecideAmendmentPriceAsOperator(const Context& ctx, std::string_view command_id,
                                                                  std::string_view comparison_hash,
                                                                  std::string_view manager_pin,
                                                                  const AmendmentPriceDecision& decision);

 private:
  // The decision for an employee already identified; reached only through the operator decision.
  Result<exchange::DeliveryResult> DecideAmendmentPriceTrusted(const Context& ctx, std::string_view command_id,
                                                               std::string_view comparison_hash,
                                                               std::string_view employee_id, std::string_view reason,
                                                               bool approve);
  Result<std::string> providerCommission(const Context& ctx, std::string_view delivery_order_id);

  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<amendmentJournal> inbox_;
  std::shared_ptr<systemRecipientChanger> delivery_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<PricingPort> pricing_;
  std::shared_ptr<amendmentPriceOperatorAuthorizer> operator_;
};

}  // namespace norva::delivery::app

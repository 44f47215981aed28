#pragma once
// The executor of the cloud's "delivery.create" commands and the sink that turns later intake
// decisions into the command's next results. One transaction per command: the command is journalled
// in the delivery inbox, submitted as an intake, and its result document (and, for an order accepted
// at once, the order's first projection) is recorded for the cloud.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/delivery/app/ports.h"
#include "backend/delivery/app/service.h"
#include "backend/delivery/domain/inbox.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::delivery::app {

// Result codes of the create command that are not an intake's own reason.
inline constexpr char kCodeCommandExpired[] = "DELIVERY_COMMAND_EXPIRED";
inline constexpr char kCodeCommandInvalid[] = "DELIVERY_COMMAND_INVALID";

// The delivery service as the create executor uses it.
class deliveryIntakeSubmitter {
 public:
  virtual ~deliveryIntakeSubmitter() = default;
  virtual Result<IntakeResult> SubmitSystemIntake(const Context& ctx, SubmitSystemIntakeCommand cmd) = 0;
};

// The delivery service behind the submitter.
class ServiceIntakeSubmitter final : public deliveryIntakeSubmitter {
 public:
  explicit ServiceIntakeSubmitter(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  Result<IntakeResult> SubmitSystemIntake(const Context& ctx, SubmitSystemIntakeCommand cmd) override {
    return service_->SubmitSystemIntake(ctx, std::move(cmd));
  }

 private:
  std::shared_ptr<Service> service_;
};

// The result document of one result revision of a delivery command, in canonical text with its
// "result_hash". code may be empty (no error object); edge_order_id absent writes null.
Result<std::string> createResultWire(const inbox::DeliveryCommand& command, std::int64_t result_revision,
                                     std::string_view state, std::string_view intake_status, std::string_view code,
                                     std::int64_t status_version, const std::optional<std::string>& edge_order_id,
                                     Time decided_at);
// The intake request of a stored create command; no normalisation (the submission does it).
Result<IntakeRequest> decodeCreatePayload(const inbox::DeliveryCommand& command);
// The basket lines of a basket document ({"currency", "lines"}) and the price of a price document (a
// declared price or a projection's full price block), read for the members of those records only.
Result<std::vector<BasketLine>> basketLinesOf(std::string_view basket_json);
Result<Price> priceOfDocument(std::string_view price_json);
// Projection revision 1 of an order accepted from the command, sealed with its "projection_hash".
Result<std::string> buildAcceptedProjection(const Context& ctx, const inbox::DeliveryCommand& command,
                                            const IntakeResult& result, PricingPort* pricing, idgen::Generator& ids,
                                            Time at);

class DeliveryCreateExecutor {
 public:
  DeliveryCreateExecutor(std::shared_ptr<tx::Manager> tx, std::shared_ptr<deliveryCommandInbox> inbox,
                         std::shared_ptr<deliveryIntakeSubmitter> intake, std::shared_ptr<PricingPort> pricing,
                         std::shared_ptr<const clock::Clock> clock,
                         std::shared_ptr<idgen::Generator> ids = std::make_shared<idgen::UUIDGenerator>())
      : tx_(std::move(tx)),
        inbox_(std::move(inbox)),
        intake_(std::move(intake)),
        pricing_(std::move(pricing)),
        clock_(std::move(clock)),
        ids_(std::move(ids)) {}

  // Runs one "delivery.create" envelope for the restaurant, node and assignment generation of the
  // exchange that carried it and returns the stored result. A repeat answers the stored result; an
  // expired or unreadable command, a submission refused as invalid and every intake refusal are
  // "rejected" results, committed with the journalled command. Any other failure rolls everything
  // back, the journalled command included, and is returned.
  Result<exchange::DeliveryResult> ExecuteCreate(const Context& ctx, std::string_view envelope,
                                                 std::string_view restaurant_id, std::string_view node_device_id,
                                                 std::int64_t assignment_generation);

 private:
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<deliveryCommandInbox> inbox_;
  std::shared_ptr<deliveryIntakeSubmitter> intake_;
  std::shared_ptr<PricingPort> pricing_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<idgen::Generator> ids_;
};

// Records the next result revision of an intake's create command after an operator decision or an
// expiry, and on acceptance the order's first projection, in the caller's transaction.
class DeliveryDecisionOutcomeSink final : public DecisionOutcomeSink {
 public:
  DeliveryDecisionOutcomeSink(std::shared_ptr<decisionJournal> journal, std::shared_ptr<PricingPort> pricing,
                              std::shared_ptr<idgen::Generator> ids = std::make_shared<idgen::UUIDGenerator>())
      : journal_(std::move(journal)), pricing_(std::move(pricing)), ids_(std::move(ids)) {}
  Status RecordDecision(const Context& ctx, const IntakeResult& result, Time at) override;

 private:
  std::shared_ptr<decisionJournal> journal_;
  std::shared_ptr<PricingPort> pricing_;
  std::shared_ptr<idgen::Generator> ids_;
};

}  // namespace norva::delivery::app

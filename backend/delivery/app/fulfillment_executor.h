#pragma once
// The executor of the cloud's "delivery.fulfillment_fact" commands: a provider's courier fact is
// journalled once, its evidence checked, decided against the projected courier state and the local
// fulfilment (hand over, complete, report a problem, advance the courier only, stale, duplicate, or
// reconciliation by people), and answered with a result document and, when the courier state moved,
// a projection revision, all in one transaction. Facts that wait for the local order are retried on
// every exchange.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/delivery/app/ports.h"
#include "backend/delivery/app/repository.h"
#include "backend/delivery/app/service.h"
#include "backend/delivery/app/system_changes.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"

namespace norva::delivery::app {

// The canonical fact hash of one JSON value: integers normalised (1e2 and 100.0 are 100; any other
// number is refused), the times of "ready_at", "valid_until", "occurred_at" and "source_observed_at"
// in UTC, members sorted, no white space, "<", ">", "&", U+2028 and U+2029 raw. Invalid input is an
// error.
Result<std::string> fulfillmentCanonicalHash(std::string_view text);

// The courier transition of a fact kind against the projected courier state and the local state.
struct CourierTransition {
  std::string Outcome;  // "succeeded", "awaiting_action", "rejected" or "reconciliation_required"
  std::string Code;
  std::string CourierState;  // the new courier state when it succeeded
};
CourierTransition decideCourierTransition(std::string_view kind, std::string_view courier_state,
                                          std::string_view local_state);

// The intake, fulfilment and order reads of the executor.
class fulfillmentFactReader {
 public:
  virtual ~fulfillmentFactReader() = default;
  virtual Result<Intake> GetDeliveryIntake(const Context& ctx, std::string_view delivery_order_id) = 0;
  virtual Result<Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<order::Order> GetOrder(const Context& ctx, std::string_view order_id) = 0;
};

// The delivery service's store as the reader.
class RepositoryFactReader final : public fulfillmentFactReader {
 public:
  explicit RepositoryFactReader(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  Result<Intake> GetDeliveryIntake(const Context& ctx, std::string_view id) override {
    return repo_->GetDeliveryIntake(ctx, id);
  }
  Result<Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view id) override {
    return repo_->GetFulfillmentByOrder(ctx, id);
  }
  Result<order::Order> GetOrder(const Context& ctx, std::string_view id) override { return repo_->GetOrder(ctx, id); }

 private:
  std::shared_ptr<Repository> repo_;
};

// The delivery service as the executor moves fulfilments.
class fulfillmentApplier {
 public:
  virtual ~fulfillmentApplier() = default;
  virtual Result<Fulfillment> ApplyExternalFulfillment(const Context& ctx, const ExternalFulfillmentCommand& cmd) = 0;
};

class ServiceFulfillmentApplier final : public fulfillmentApplier {
 public:
  explicit ServiceFulfillmentApplier(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  Result<Fulfillment> ApplyExternalFulfillment(const Context& ctx, const ExternalFulfillmentCommand& cmd) override;

 private:
  std::shared_ptr<Service> service_;
};

class DeliveryFulfillmentExecutor final {
 public:
  DeliveryFulfillmentExecutor(std::shared_ptr<tx::Manager> tx, std::shared_ptr<fulfillmentFactJournal> journal,
                              std::shared_ptr<fulfillmentFactReader> reader,
                              std::shared_ptr<fulfillmentApplier> fulfillment,
                              std::shared_ptr<const clock::Clock> clock,
                              std::shared_ptr<idgen::Generator> ids = std::make_shared<idgen::UUIDGenerator>())
      : tx_(std::move(tx)),
        journal_(std::move(journal)),
        reader_(std::move(reader)),
        fulfillment_(std::move(fulfillment)),
        clock_(std::move(clock)),
        ids_(std::move(ids)) {}

  // Runs one envelope and returns the command's current result. Every problem of the fact itself is
  // a recorded "rejected" result; store failures, a refused envelope or local action roll everything
  // back (the journalled command included) and are returned.
  Result<exchange::DeliveryResult> ExecuteFulfillmentFact(const Context& ctx, std::string_view envelope,
                                                          std::string_view restaurant_id, std::string_view node_id,
                                                          std::int64_t assignment_generation);
  // One pass over a page of 50 waiting commands from the assignment's remembered offset. A command
  // whose execution fails is logged and passed over, so one bad command never holds up the rest;
  // only a failed listing fails the pass.
  Status RetryPendingFulfillmentFacts(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                      std::int64_t assignment_generation);

 private:
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<fulfillmentFactJournal> journal_;
  std::shared_ptr<fulfillmentFactReader> reader_;
  std::shared_ptr<fulfillmentApplier> fulfillment_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<idgen::Generator> ids_;
  std::mutex retryMu;
  std::map<std::string, int> retryOffsets;  // under retryMu
};

}  // namespace norva::delivery::app

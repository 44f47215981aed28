#pragma once
// The provider order projections that local changes write: every change of an accepted provider
// order (a fulfilment transition, a new recipient, ready time or basket, a repricing, the financial
// state, a confirmed provider commission) becomes the next revision of the order's projection journal
// in the delivery inbox, inside the caller's transaction. Each revision is the latest one with only
// its changed members, a fresh projection id, the next edge revision, the cause and time replaced,
// and the hash taken again over the canonical text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/ports.h"
#include "backend/delivery/domain/basket.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/sales/checkout/app/ports.h"
#include "backend/sales/pricing/app/service.h"

namespace norva::delivery::app {

// The members a revision may change, each given as its JSON text.
using ProjectionChanges = std::map<std::string, std::string>;

// The next revision of the latest projection: invalid for a latest document that is not an object or
// a change of any other member; the sealed canonical text otherwise.
Result<std::string> amendProjection(const exchange::DeliveryProjection& latest,
                                    const std::optional<std::string>& cause_command_id,
                                    const ProjectionChanges& changes, Time at, idgen::Generator& ids);

// What the sink reads of orders and fulfilments: the composite repository.
class projectionReader {
 public:
  virtual ~projectionReader() = default;
  virtual Result<Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<order::Order> GetOrder(const Context& ctx, std::string_view order_id) = 0;
};

class DeliveryFulfillmentProjectionSink final : public FulfillmentProjectionSink,
                                                public LocalBasketProjectionSink,
                                                public pricing::app::SystemPricingProjectionSink,
                                                public checkout::app::SystemFinancialProjectionSink,
                                                public checkout::app::ProviderCommissionProjectionSink {
 public:
  explicit DeliveryFulfillmentProjectionSink(std::shared_ptr<projectionJournal> journal,
                                             std::shared_ptr<idgen::Generator> ids =
                                                 std::make_shared<idgen::UUIDGenerator>())
      : journal_(std::move(journal)), ids_(std::move(ids)) {}
  // Sets the order reader and the pricing port; returns the same sink.
  DeliveryFulfillmentProjectionSink& WithPricing(std::shared_ptr<projectionReader> repo,
                                                 std::shared_ptr<PricingPort> pricing);

  Status RecordFulfillment(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                           Time at) override;
  Status RecordRecipient(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                         Time at) override;
  Result<ReadyAtProjectionBase> ReadReadyAtBase(const Context& ctx, const Fulfillment& fulfillment,
                                                const order::Order& order) override;
  Status RecordReadyAt(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                       Time at) override;
  Status RecordBasket(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                      std::int64_t base_revision, const std::string& basket_json, const std::string& price_json,
                      Time at) override;
  Status RecordSystemPricing(const Context& ctx, std::string_view order_id, Time at) override;
  Status RecordSystemFinancialState(const Context& ctx, std::string_view order_id, std::string_view state,
                                    Time at) override;
  Status RecordProviderCommission(const Context& ctx, std::string_view order_id,
                                  const checkout::app::ProviderCommissionProof& proof, Time at) override;

 private:
  struct Snapshot;
  Result<Snapshot> readyAtSnapshot(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order);
  Status record(const Context& ctx, const exchange::DeliveryProjection& latest, const ProjectionChanges& changes,
                Time at);

  std::shared_ptr<projectionJournal> journal_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<projectionReader> repo_;
  std::shared_ptr<PricingPort> pricing_;
};

}  // namespace norva::delivery::app

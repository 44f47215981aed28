#include "backend/edgeruntime/delivery_wiring.h"

#include "backend/platform/clock/clock.h"

namespace norva::edgeruntime {

namespace delivery_wiring {

// The composite repository as the projection sink's order and fulfilment reader.
class ProjectionReader final : public delivery::app::projectionReader {
 public:
  explicit ProjectionReader(std::shared_ptr<posstore::Repository> repo) : repo_(std::move(repo)) {}
  Result<delivery::Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view order_id) override {
    return repo_->GetFulfillmentByOrder(ctx, order_id);
  }
  Result<order::Order> GetOrder(const Context& ctx, std::string_view order_id) override {
    return repo_->GetOrder(ctx, order_id);
  }

 private:
  std::shared_ptr<posstore::Repository> repo_;
};

}  // namespace delivery_wiring

DeliveryWiring WireDelivery(composition::Deps& deps, std::shared_ptr<exchange::store::DeliveryInboxRepository> inbox) {
  DeliveryWiring w;
  auto pricing = composition::DeliveryPricingPortOf(deps.Pricing);
  w.Journal = std::make_shared<delivery::app::InboxJournal>(std::move(inbox));
  w.DecisionOutcomes = std::make_shared<delivery::app::DeliveryDecisionOutcomeSink>(w.Journal, pricing);
  deps.Delivery->WithDecisionOutcomeSink(w.DecisionOutcomes);
  w.CreateExecutor = std::make_shared<delivery::app::DeliveryCreateExecutor>(
      deps.TX, w.Journal, std::make_shared<delivery::app::ServiceIntakeSubmitter>(deps.Delivery), pricing,
      std::make_shared<clock::SystemClock>());
  w.Projections = std::make_shared<delivery::app::DeliveryFulfillmentProjectionSink>(w.Journal);
  w.Projections->WithPricing(std::make_shared<delivery_wiring::ProjectionReader>(deps.Repo), pricing);
  deps.Delivery->WithFulfillmentProjectionSink(w.Projections);
  deps.Pricing->WithSystemPricingProjectionSink(w.Projections);
  deps.Checks->WithSystemFinancialProjectionSink(w.Projections);
  deps.Checks->WithProviderCommissionProjectionSink(w.Projections);
  return w;
}

}  // namespace norva::edgeruntime

/*
 * Assembles the delivery executors, sinks and channel around one shared inbox and hooks them into
 * the services held by deps. Incoming work runs from the channel through an executor into the
 * delivery or checkout service, and changes in the services come back through the sinks built over
 * the same inbox. Small adapters fit the repository and the checkout service to the interfaces the
 * delivery code takes. The services and deps are changed in place, and the returned struct shares
 * ownership of what was built.
 */
#include "backend/edgeruntime/delivery_wiring.h"

#include "backend/platform/clock/clock.h"

namespace norva::edgeruntime {

namespace delivery_wiring {

// The composite repository as the projection sink's order and fulfilment reader.
class ProjectionReader final : public delivery::app::projectionReader {
 public:
  // Shares ownership of the repository, so the sink that holds this reader can go on using it
  // independently of the lifetime of deps.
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

// The checkout service as the payment-fact executor hands it provider facts.
class CheckoutPaymentFacts final : public delivery::app::deliveryCheckout {
 public:
  explicit CheckoutPaymentFacts(std::shared_ptr<checkout::app::Service> checks) : checks_(std::move(checks)) {}
  Result<checkout::app::ExternalSettlementResult> RecordExternalSettlement(
      const Context& ctx, checkout::app::ExternalSettlementCommand cmd) override {
    return checks_->RecordExternalSettlement(ctx, std::move(cmd));
  }
  Result<checkout::app::ExternalSettlementResult> RecordExternalCompensation(
      const Context& ctx, const checkout::app::ExternalCompensationCommand& cmd) override {
    return checks_->RecordExternalCompensation(ctx, cmd);
  }

 private:
  std::shared_ptr<checkout::app::Service> checks_;
};

}  // namespace delivery_wiring

DeliveryWiring WireDelivery(composition::Deps& deps, std::shared_ptr<delivery::store::InboxRepository> inbox) {
  DeliveryWiring w;
  // The same port serves the decision sink, the create executor, the projection sink and the amend
  // executor, so they all price through one object.
  auto pricing = composition::DeliveryPricingPortOf(deps.Pricing);
  w.DecisionOutcomes = std::make_shared<delivery::app::DeliveryDecisionOutcomeSink>(inbox, pricing);
  deps.Delivery->WithDecisionOutcomeSink(w.DecisionOutcomes);
  w.CreateExecutor = std::make_shared<delivery::app::DeliveryCreateExecutor>(
      deps.TX, inbox, std::make_shared<delivery::app::ServiceIntakeSubmitter>(deps.Delivery), pricing,
      std::make_shared<clock::SystemClock>());
  w.Projections = std::make_shared<delivery::app::DeliveryFulfillmentProjectionSink>(inbox);
  // The reader and the pricing port are attached before the sink is handed to any service, so no
  // service can call it half configured.
  w.Projections->WithPricing(std::make_shared<delivery_wiring::ProjectionReader>(deps.Repo), pricing);
  // Every change of an accepted provider order becomes its next projection revision.
  deps.Delivery->WithFulfillmentProjectionSink(w.Projections);
  deps.Delivery->WithExternalFactReader(inbox);
  // One sink instance is registered under several interfaces, so price, settlement and commission
  // changes reach the same object as fulfilment changes.
  deps.Pricing->WithSystemPricingProjectionSink(w.Projections);
  deps.Checks->WithSystemFinancialProjectionSink(w.Projections);
  deps.Checks->WithProviderCommissionProjectionSink(w.Projections);
  auto clock = std::make_shared<clock::SystemClock>();
  // Facts are read from the repository, but changes are applied through the delivery service,
  // which by now carries the projection sink installed above.
  w.FulfillmentFacts = std::make_shared<delivery::app::DeliveryFulfillmentExecutor>(
      deps.TX, inbox, std::make_shared<delivery::app::RepositoryFactReader>(deps.Repo),
      std::make_shared<delivery::app::ServiceFulfillmentApplier>(deps.Delivery), clock);
  w.PaymentFacts = std::make_shared<delivery::app::DeliveryPaymentExecutor>(
      deps.TX, inbox, std::make_shared<delivery_wiring::CheckoutPaymentFacts>(deps.Checks), clock);
  // A single adapter over the delivery service plays two parts for the amend executor: its ports
  // and, below, its operator authorizer.
  auto ports = std::make_shared<delivery::app::ServiceAmendmentPorts>(deps.Delivery);
  w.Amend = std::make_shared<delivery::app::DeliveryAmendExecutor>(deps.TX, inbox, ports, clock);
  w.Amend->WithPricing(pricing).WithOperatorAuthorizer(ports);
  deps.DeliveryAmend = w.Amend;
  // Built last because the executor pointers are copied at this point; a member of w assigned
  // later would leave a null executor in the channel.
  w.Channel = std::make_shared<delivery::app::Channel>(
      inbox, delivery::app::ChannelExecutors{.Create = w.CreateExecutor,
                                             .Amend = w.Amend,
                                             .PaymentFacts = w.PaymentFacts,
                                             .FulfillmentFacts = w.FulfillmentFacts});
  return w;
}

}  // namespace norva::edgeruntime

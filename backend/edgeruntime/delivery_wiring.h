#pragma once
// The delivery pieces the runtime builds over the delivery inbox after the composition: the
// decision-outcome sink (installed on the delivery service), the create, courier-fact, payment-fact
// and amend executors (for the cloud sender's delivery stage), the provider projection sink (given to
// the delivery, pricing and checkout services) and the provider fact reader of the fulfilment views.
// End-to-end tests build the executors the same way.

#include <memory>

#include "backend/delivery/app/amend_executor.h"
#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/fulfillment_executor.h"
#include "backend/delivery/app/payment_executor.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/exchange/store/delivery_inbox_repository.h"
#include "backend/pos/composition/composition.h"

namespace norva::edgeruntime {

struct DeliveryWiring {
  std::shared_ptr<delivery::app::InboxJournal> Journal;
  std::shared_ptr<delivery::app::DeliveryDecisionOutcomeSink> DecisionOutcomes;
  std::shared_ptr<delivery::app::DeliveryCreateExecutor> CreateExecutor;
  std::shared_ptr<delivery::app::DeliveryFulfillmentProjectionSink> Projections;
  // The executors of the cloud's courier facts, payment facts and amendments, for the sync sender's
  // delivery stage; the amend executor also serves the amendment price routes (deps.DeliveryAmend).
  std::shared_ptr<delivery::app::DeliveryFulfillmentExecutor> FulfillmentFacts;
  std::shared_ptr<delivery::app::DeliveryPaymentExecutor> PaymentFacts;
  std::shared_ptr<delivery::app::DeliveryAmendExecutor> Amend;
};

// Builds the pieces over the inbox and attaches the sinks to the services of deps. Start-up only,
// before any worker or request.
DeliveryWiring WireDelivery(composition::Deps& deps, std::shared_ptr<exchange::store::DeliveryInboxRepository> inbox);

}  // namespace norva::edgeruntime

#pragma once
// The delivery pieces the runtime builds over the delivery inbox after the composition: the
// decision-outcome sink (installed on the delivery service), the create, courier-fact, payment-fact
// and amend executors and the channel over them (for the cloud sender's delivery stage), the provider
// projection sink (given to the delivery, pricing and checkout services) and the inbox as the provider
// fact reader of the fulfilment views. End-to-end tests build the executors the same way.

#include <memory>

#include "backend/delivery/app/amend_executor.h"
#include "backend/delivery/app/channel.h"
#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/fulfillment_executor.h"
#include "backend/delivery/app/payment_executor.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/pos/composition/composition.h"

namespace norva::edgeruntime {

struct DeliveryWiring {
  std::shared_ptr<delivery::app::DeliveryDecisionOutcomeSink> DecisionOutcomes;
  std::shared_ptr<delivery::app::DeliveryCreateExecutor> CreateExecutor;
  std::shared_ptr<delivery::app::DeliveryFulfillmentProjectionSink> Projections;
  // The executors of the cloud's courier facts, payment facts and amendments, for the sync sender's
  // delivery stage; the amend executor also serves the amendment price routes (deps.DeliveryAmend).
  std::shared_ptr<delivery::app::DeliveryFulfillmentExecutor> FulfillmentFacts;
  std::shared_ptr<delivery::app::DeliveryPaymentExecutor> PaymentFacts;
  std::shared_ptr<delivery::app::DeliveryAmendExecutor> Amend;
  // The sync sender's delivery channel over the inbox and the four executors.
  std::shared_ptr<delivery::app::Channel> Channel;
};

// Builds the pieces over the inbox and attaches the sinks to the services of deps. Start-up only,
// before any worker or request.
DeliveryWiring WireDelivery(composition::Deps& deps, std::shared_ptr<delivery::store::InboxRepository> inbox);

}  // namespace norva::edgeruntime

#pragma once
// The delivery pieces the runtime builds over the delivery inbox after the composition: the
// decision-outcome sink (installed on the delivery service), the create executor (for the cloud
// sender's delivery stage) and the provider projection sink (given to the delivery, pricing and
// checkout services). End-to-end tests build the executor the same way.

#include <memory>

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/exchange/store/delivery_inbox_repository.h"
#include "backend/pos/composition/composition.h"

namespace norva::edgeruntime {

struct DeliveryWiring {
  std::shared_ptr<delivery::app::InboxJournal> Journal;
  std::shared_ptr<delivery::app::DeliveryDecisionOutcomeSink> DecisionOutcomes;
  std::shared_ptr<delivery::app::DeliveryCreateExecutor> CreateExecutor;
  std::shared_ptr<delivery::app::DeliveryFulfillmentProjectionSink> Projections;
};

// Builds the pieces over the inbox and attaches the sinks to the services of deps. Start-up only,
// before any worker or request.
DeliveryWiring WireDelivery(composition::Deps& deps, std::shared_ptr<exchange::store::DeliveryInboxRepository> inbox);

}  // namespace norva::edgeruntime

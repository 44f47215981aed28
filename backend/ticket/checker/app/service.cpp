#include "backend/ticket/checker/app/service.h"

#include "backend/platform/domainerror/domainerror.h"

namespace norva::checker::app {

namespace service {

std::unexpected<Error> NotBuilt() {
  return Fail(domainerror::kErrCapabilityNotAvailable, "entrance checker is not available yet");
}

}  // namespace service

Service::Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      settings_(std::move(settings)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings) {
  return std::make_shared<Service>(std::move(deps), std::move(settings));
}

Result<Context> Service::ContextAsOperator(const norva::Context&, const shared::CommandMeta&) {
  return service::NotBuilt();
}

Result<Context> Service::SelectSectionAsOperator(const norva::Context&, const shared::CommandMeta&,
                                                 std::string_view) {
  return service::NotBuilt();
}

Result<ConfirmResult> Service::ConfirmTicketAsOperator(const norva::Context&, const shared::CommandMeta&,
                                                       std::string_view) {
  return service::NotBuilt();
}

Result<std::vector<HistoryItem>> Service::HistoryAsOperator(const norva::Context&, const shared::CommandMeta&,
                                                            int) {
  return service::NotBuilt();
}

}  // namespace norva::checker::app

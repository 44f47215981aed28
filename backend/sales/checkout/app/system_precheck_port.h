#pragma once
// The precheck service as the checkout's system precheck issuer: the precheck of an integration-created
// order that a provider payment fact pays.

#include <memory>
#include <string_view>

#include "backend/sales/checkout/app/ports.h"
#include "backend/sales/checkout/precheck/service.h"

namespace norva::checkout::app {

class SystemPrecheckPort final : public SystemPrecheckIssuer {
 public:
  explicit SystemPrecheckPort(std::shared_ptr<precheck::Service> prechecks) : prechecks_(std::move(prechecks)) {}
  Result<Precheck> IssueSystemPrecheck(const Context& ctx, const shared::CommandMeta& meta,
                                       std::string_view order_id) override {
    return prechecks_->IssueSystemPrecheck(ctx, meta, order_id);
  }

 private:
  std::shared_ptr<precheck::Service> prechecks_;
};

}  // namespace norva::checkout::app

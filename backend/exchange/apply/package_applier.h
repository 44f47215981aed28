#pragma once
// The inbound application as package intake calls it: the package payload decoded into the
// master-data command, the verified header taken over whatever the payload said, and the command
// applied by the service in its own transaction.

#include <memory>

#include "backend/exchange/apply/service.h"
#include "backend/exchange/packages/intake.h"

namespace norva::exchange::apply {

class PackageApplier final : public packages::PackageApplier {
 public:
  explicit PackageApplier(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  packages::PackageApplyOutcome ApplyCloudPackage(const Context& ctx, const packages::PackageHeader& header,
                                                  std::string_view payload_json) override;

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace norva::exchange::apply

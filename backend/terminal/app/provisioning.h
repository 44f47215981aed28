#pragma once
// Cloud provisioning of this edge node: it registers its node device id with the cloud back office,
// polls until an administrator assigns it to a restaurant, takes over the assignment (restaurant,
// cloud URL, credentials, display name, lifecycle state) and pairs itself locally as soon as the
// restaurant's master data is on the node. Everything lives in the one provisioning row.
//
// Every read-change-write of the row runs in one immediate transaction (joining the caller's), so the
// worker, the status route and the cloud sync never overwrite each other's changes; the cloud requests
// and the local pairing run outside those transactions, and their results are applied to the row as
// it is read afterwards.
//
// Cloud addresses must use https (http only with AllowInsecureHTTP, a development setting), and an
// assignment may only move the node to an address within the configured cloud origin (or, when none is
// configured, the origin the node registered with). A registration keeps to the configured origin as
// well, and without one to the origin of the row's credentials once it holds some.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "backend/terminal/app/cloud_client.h"
#include "backend/terminal/app/device_service.h"
#include "backend/terminal/app/repository.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::terminal::app {

// Pairs the node locally; an error of kErrInvalidDomainOperation means "not possible yet".
using PairFunc = std::function<Result<EdgeNodeIdentity>(const Context&, const PairEdgeNodeCommand&)>;
// Stores the node's cloud URL in the runtime configuration.
using PersistCloudURLFunc = std::function<Status(const Context&, std::string_view)>;

struct ServiceSettings {
  std::shared_ptr<CloudClient> Cloud;  // may be null: no cloud requests
  std::string CloudURL;                // the configured cloud base URL; may be empty
  PairFunc Pair;
  PersistCloudURLFunc PersistCloudURL;  // may be empty
  std::shared_ptr<logging::Logger> Logger;  // null: the process logger
  bool AllowInsecureHTTP = false;
};

inline constexpr char kDefaultDisplayName[] = "POS Terminal";

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<ProvisioningRepository> deps, ServiceSettings settings);

  Result<EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx);
  Result<ProvisioningStatusView> GetStatus(const Context& ctx);
  Result<ProvisioningStatusView> RegisterCloud(const Context& ctx, std::string_view cloud_url,
                                               std::string_view display_name, std::string_view app_version);
  Result<ProvisioningStatusView> PollAssignment(const Context& ctx);
  // Pairs locally when an assignment waits for the restaurant's master data.
  Status TryCompletePairing(const Context& ctx);
  // Marks the bootstrap of a paired node verified once the cloud has confirmed every acknowledgement
  // and each mandatory stream is applied and has a verified acknowledgement; otherwise changes nothing.
  Status ConfirmBootstrapVerification(const Context& ctx);
  // Hands the stored cloud URL of a paired node to the persister.
  Status BackfillPairedCloudURL(const Context& ctx);
  // Applies the cloud's terminal identity when its display name version is newer than the stored one.
  Status ApplyTerminalIdentity(const Context& ctx, std::string_view display_name, std::int64_t display_name_version,
                               std::string_view lifecycle_state);

 private:
  const logging::Logger* logger() const;
  void log(const Context& ctx, logging::Level level, std::string_view msg, std::string_view action,
           std::string_view result, std::string_view direction, std::string_view node_device_id,
           std::vector<logging::Attr> attrs) const;
  // Changes the row in one transaction: read (or create), change, write when change says so.
  Result<EdgeProvisioningState> update(const Context& ctx,
                                       const std::function<Result<bool>(EdgeProvisioningState&)>& change);
  Result<EdgeProvisioningState> ensureState(const Context& ctx);
  Result<ProvisioningStatusView> pairedView(const Context& ctx, bool& paired);
  Status finishAssigned(const Context& ctx, const CloudAssignmentStatus& answer);
  Status attemptPairing(const Context& ctx);

  std::shared_ptr<ProvisioningRepository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<CloudClient> cloud_;
  std::string cloud_url_;
  PairFunc pair_;
  PersistCloudURLFunc persist_cloud_url_;
  std::shared_ptr<logging::Logger> logger_;
  bool allow_insecure_http_ = false;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<ProvisioningRepository> deps, ServiceSettings settings);

// The view of a row; Paired and Ready are left false.
ProvisioningStatusView ViewOf(const EdgeProvisioningState& state);

}  // namespace norva::terminal::app

#pragma once
// The inbound master-data service: applies one master-data command (a cloud package, or a command
// pushed on a local route) to the local copies of cloud-owned data. It checks the command's header
// (node, origin, version, payload hash of an immutable package, sync mode and full-snapshot reason),
// decides which of the 17 streams the command holds, validates every record of them before anything
// is written, takes the database backup of a full snapshot, and then writes all streams in one
// transaction: the records, the archive of rows a replacing snapshot no longer carries, one sync
// state per stream and, for an immutable package, the acknowledgement with the local state hash that
// the next exchange carries to the cloud. On any error nothing of the command is stored.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/exchange/apply/repository.h"
#include "backend/exchange/inbound/command.h"
#include "backend/commandkit/service_deps.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange::apply {

using inbound::ApplyMasterDataCommand;

// The 17 streams in the order a command without a stream name derives them from its payload.
inline constexpr std::array<std::string_view, 17> kDerivedStreamOrder = {
    "restaurants",       "devices",      "staff",        "catalog",         "floor",
    "restaurant_sections", "menu",       "pricing_policy", "recipes",       "inventory_reference",
    "proposal_feedback", "receipt_templates", "printers", "sales_points",   "payment_methods",
    "currencies",        "suppliers"};

// What the backup hook of a full snapshot is told.
struct BackupRequest {
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::vector<std::string> Streams;
  std::int64_t CloudVersion = 0;
  std::string FullSnapshotReason;
  std::string AppliedAt;
  std::string CloudUpdatedAt;
};
using BackupFunc = std::function<Status(const Context&, const BackupRequest&)>;

struct ApplyMasterDataResult {
  std::string NodeDeviceID;
  std::string AppliedAt;
  std::vector<std::string> AppliedStreams;
  std::map<std::string, std::int64_t> Counts;
  std::vector<MasterDataSyncState> SyncStates;
};

struct ServiceSettings {
  BackupFunc BackupBeforeFullSnapshot;  // may be empty
};

class Service {
 public:
  Service(shared::ServiceDeps<Repository> deps, ServiceSettings settings);

  Result<ApplyMasterDataResult> ApplyMasterData(const Context& ctx, ApplyMasterDataCommand cmd);

 private:
  Status applyStream(const Context& ctx, std::string_view stream, const ApplyMasterDataCommand& cmd, Time now,
                     const SyncStamp& stamp, std::map<std::string, std::int64_t>& counts);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  BackupFunc backup_before_full_snapshot_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, ServiceSettings settings = {});

// The streams a command applies: its stream name when set (one of the 17, exactly), else those its
// payload holds records of, in the derived order.
Result<std::vector<std::string>> StreamsToApply(const ApplyMasterDataCommand& cmd);
// The number of records the listed streams of the command carry.
std::int64_t PayloadRowCount(const ApplyMasterDataCommand& cmd, const std::vector<std::string>& streams);

}  // namespace norva::exchange::apply

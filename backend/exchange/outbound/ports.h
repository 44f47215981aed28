#pragma once
// What the outbound sync sender needs of the node and of the cloud. Its outbox service (in the system
// the sync exchange coordinator) settles outbox rows and gathers what an exchange carries; its sender
// (in the system the cloud sync client) posts rows one by one and, when it offers them, in one batch
// or in the full sync exchange.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/outbox/outbox.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::exchange::outbound {

struct ClaimPendingOutboxCommand {
  int Limit = 0;
  std::string LockedBy;
};

struct ReclaimStaleOutboxCommand {
  Time StaleBefore{};
};

// Everything one exchange carries up besides the events: the node, its credential, its stream
// cursors and the acknowledgements the cloud has not confirmed yet. All empty: the node is not
// provisioned and no exchange is possible.
struct SyncExchangeState {
  std::string ProtocolVersion;  // left empty; the sender fills it
  std::int64_t AssignmentGeneration = 0;
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::string AuthToken;  // the node's cloud credential; never logged
  std::vector<SyncExchangeStreamRequest> Streams;
  std::vector<MasterDataPackageACK> PackageACKs;
};

class OutboxService {
 public:
  virtual ~OutboxService() = default;

  virtual Result<std::int64_t> ReclaimStaleProcessingOutbox(const Context& ctx,
                                                            const ReclaimStaleOutboxCommand& cmd) = 0;
  // Due pending "edge_to_cloud" rows leased to the owner, in producer order.
  virtual Result<std::vector<OutboxMessage>> ClaimPendingOutbox(const Context& ctx,
                                                                const ClaimPendingOutboxCommand& cmd) = 0;
  virtual Result<std::int64_t> ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by) = 0;
  virtual Status MarkOutboxSent(const Context& ctx, std::string_view id) = 0;
  // Marks every listed row sent in one transaction: all of them, or none on an error.
  virtual Status MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // A failure the cloud answered for the row: counted, "pending" after the back-off, "suspended" once
  // the row has used up its attempts.
  virtual Status MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view reason) = 0;
  // The cloud or the way to it was unavailable: "pending", due after retry_after, never counted.
  virtual Status MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view reason,
                                            Duration retry_after) = 0;
  virtual Status SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason) = 0;
  virtual Result<SyncStatus> GetSyncStatus(const Context& ctx) = 0;

  // The exchange pass.
  virtual Result<SyncExchangeState> GetSyncExchangeState(const Context& ctx) = 0;
  virtual Status ApplySyncExchangeCloudPackages(const Context& ctx, const std::vector<CloudPackage>& packages) = 0;
  // False while packages are neither applied nor acknowledged: a burst of them then does not make the
  // sender pull again at once (the cloud would only send the same packages again).
  virtual bool AppliesSyncExchangeCloudPackages() const = 0;
  virtual Status ApplySyncExchangeTerminalIdentity(const Context& ctx, const TerminalIdentity& identity) = 0;
  virtual Status ConfirmSyncExchangePackageACKs(const Context& ctx, const std::vector<std::string>& package_ids) = 0;
};

// Posts one row's payload; no error means the cloud accepted the row.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status Send(const Context& ctx, const OutboxMessage& row) = 0;
};

// The cloud's verdict on each row it reports on.
class BatchSender {
 public:
  virtual ~BatchSender() = default;
  virtual Result<std::vector<BatchSendResult>> SendBatch(const Context& ctx, const std::vector<OutboxMessage>& rows) = 0;
};

class ExchangeSender {
 public:
  virtual ~ExchangeSender() = default;
  virtual Result<SyncExchangeResponse> Exchange(const Context& ctx, const SyncExchangeRequest& request) = 0;
};

}  // namespace norva::exchange::outbound

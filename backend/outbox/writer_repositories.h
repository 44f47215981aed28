#pragma once
// What the two functions that bracket every command read and write: the duplicate-command check reads
// the outbox by command id, the outbox writer appends the local event and the outbox row. The composite
// repository implements both; every write command's repository includes the OutboxSet.

#include <string_view>

#include "backend/outbox/outbox.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::shared {

// What the duplicate-command check reads.
class CommandOutboxReader {
 public:
  virtual ~CommandOutboxReader() = default;
  virtual Result<exchange::OutboxMessage> GetOutboxByCommandID(const Context& ctx,
                                                               std::string_view command_id) = 0;
};

// What the outbox writer writes.
class EventOutboxRepository {
 public:
  virtual ~EventOutboxRepository() = default;
  virtual Result<exchange::EdgeSyncSequenceAllocation> AllocateEdgeSyncSequence(const Context& ctx,
                                                                                std::string_view node_device_id,
                                                                                std::string_view now) = 0;
  virtual Status CreateLocalEvent(const Context& ctx, exchange::LocalEvent& event) = 0;
  virtual Status CreateOutboxMessage(const Context& ctx, exchange::OutboxMessage& message) = 0;
};

// The outbox set every write command's repository includes: the duplicate check and the writer.
class OutboxSet : public virtual CommandOutboxReader, public virtual EventOutboxRepository {};

}  // namespace norva::shared

#pragma once
// The info centre of this node: operators list its incident notifications, mark them read,
// acknowledge and delete them; POS clients report incidents and their recovery. Every operation needs
// an active operator session (no permission) and works on the session's node, whatever node id the
// command names. Each change runs in one transaction with the retention pass (200 rows and 30 days per
// node) and answers the node's list. No outbox event, no command-id check.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/notifications/app/repository.h"
#include "backend/notifications/domain/notification.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::notifications::app {

using RecordList = std::vector<notifications::Record>;

class Service {
 public:
  // Use NewService.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // The node's records that are not deleted, newest first; a limit outside 1..200 lists 200.
  Result<RecordList> List(const Context& ctx, const shared::CommandMeta& meta, std::int64_t limit);
  // One more occurrence of the key's open incident, or a new record.
  Result<RecordList> Record(const Context& ctx, const RecordNotificationCommand& cmd);
  // Closes the key's open record; nothing to close is no error.
  Result<RecordList> Recover(const Context& ctx, const RecoverNotificationCommand& cmd);
  Result<RecordList> MarkRead(const Context& ctx, const shared::CommandMeta& meta, std::string_view id);
  Result<RecordList> Acknowledge(const Context& ctx, const shared::CommandMeta& meta, std::string_view id);
  Result<RecordList> Delete(const Context& ctx, const shared::CommandMeta& meta, std::string_view id);
  // Deletes every acknowledged record of the node.
  Result<RecordList> ClearAcknowledged(const Context& ctx, const shared::CommandMeta& meta);
  // The node's store revision for the UI event stream; no session check, no audit.
  Result<std::string> StoreRevision(const Context& ctx, std::string_view node_device_id);

 private:
  // The shared road of MarkRead, Acknowledge and Delete.
  enum class Mark { kRead, kAcknowledge, kDelete };
  Result<RecordList> markOne(const Context& ctx, const shared::CommandMeta& meta, std::string_view id, Mark mark);
  // After every change, inside its transaction: the retention pass, then the node's list.
  Result<RecordList> finish(const Context& ctx, std::string_view node_device_id);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
};

// sessions: the policy of the operator-session check of every operator operation.
std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::notifications::app

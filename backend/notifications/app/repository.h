#pragma once
// What the notification service reads and writes, narrowed to its own calls. The composite repository
// implements it: its notifications slot forwards to the notification store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/notifications/domain/notification.h"
#include "backend/commandkit/repositories.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::notifications::app {

class Repository : public virtual shared::OperatorRepository {
 public:
  // Raises the count of the open record of the record's node and key, or inserts the record when
  // there is none; gives the open record as stored.
  virtual Result<notifications::Record> UpsertNotificationOccurrence(const Context& ctx,
                                                                     const notifications::Record& record) = 0;
  // Newest last seen first (then id, descending).
  virtual Result<std::vector<notifications::Record>> ListNotifications(const Context& ctx, const Filter& filter) = 0;
  // The three id-based marks: kErrNotFound when the node holds no record of that id; a deleted record
  // is left unchanged without an error.
  virtual Status MarkNotificationRead(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                      Time at) = 0;
  virtual Status AcknowledgeNotification(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                         std::string_view employee_id, Time at) = 0;
  virtual Status SoftDeleteNotification(const Context& ctx, std::string_view node_device_id, std::string_view id,
                                        std::string_view employee_id, Time at) = 0;
  // Closes the open record of the key, if there is one.
  virtual Status RecoverNotificationOccurrence(const Context& ctx, std::string_view node_device_id,
                                               std::string_view key, Time at) = 0;
  // Soft-deletes every acknowledged record of the node; gives how many.
  virtual Result<std::int64_t> SoftDeleteAcknowledgedNotifications(const Context& ctx,
                                                                   std::string_view node_device_id,
                                                                   std::string_view employee_id, Time at) = 0;
  // Removes the node's rows last seen before the cut-off and those beyond the newest keep (200 when
  // keep <= 0); gives how many.
  virtual Result<std::int64_t> ApplyNotificationRetention(const Context& ctx, std::string_view node_device_id,
                                                          int keep, Time cutoff) = 0;
  // "<row count>|<largest updated_at>" of the node, soft-deleted rows included.
  virtual Result<std::string> NotificationStoreRevision(const Context& ctx, std::string_view node_device_id) = 0;
};

}  // namespace norva::notifications::app

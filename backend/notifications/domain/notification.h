#pragma once
// Info-centre notifications: the incidents a POS client reports on this edge node, one record per
// open incident key and node, with the number of times it was reported while open. Records never
// leave the node (no outbox event) and a repeated report is a further occurrence, not a replay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/commandmeta/command_meta.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::notifications {

using Kind = std::string;
using Level = std::string;

// The only kind that is stored; a report that leaves the kind blank gets it.
inline constexpr char kKindIncident[] = "incident";

inline constexpr char kLevelInfo[] = "info";
inline constexpr char kLevelSuccess[] = "success";
inline constexpr char kLevelWarning[] = "warning";
inline constexpr char kLevelDanger[] = "danger";

// One ui_notifications row. The reporting and acting employees and devices are kept in the store
// only: they are never part of the JSON form.
struct Record {
  std::string ID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string Key;
  notifications::Kind Kind;
  notifications::Level Level;
  std::string Scope;
  std::string Page;
  std::string Source;
  std::string ErrorCode;
  std::string Title;
  std::string Message;
  std::string SupportDetails;  // already redacted (SafeDetails)
  std::int64_t OccurrenceCount = 0;
  std::optional<std::string> CreatedByEmployeeID;
  std::optional<std::string> CreatedByClientDeviceID;
  std::optional<std::string> AcknowledgedByEmployee;
  std::optional<std::string> DeletedByEmployeeID;
  Time FirstSeenAt{};
  Time LastSeenAt{};
  std::optional<Time> ReadAt;
  std::optional<Time> AcknowledgedAt;
  std::optional<Time> RecoveredAt;
  std::optional<Time> DeletedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(Record, (ID, "id"), (RestaurantID, "restaurant_id"), (NodeDeviceID, "node_device_id"),
                  (Key, "notification_key"), (Kind, "kind"), (Level, "level"), (Scope, "scope"),
                  (Page, "page", kOmitEmpty), (Source, "source"), (ErrorCode, "error_code", kOmitEmpty),
                  (Title, "title"), (Message, "message"), (SupportDetails, "support_details", kOmitEmpty),
                  (OccurrenceCount, "occurrence_count"), (FirstSeenAt, "first_seen_at"),
                  (LastSeenAt, "last_seen_at"), (ReadAt, "read_at", kOmitEmpty),
                  (AcknowledgedAt, "acknowledged_at", kOmitEmpty), (RecoveredAt, "recovered_at", kOmitEmpty),
                  (DeletedAt, "deleted_at", kOmitEmpty), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// The list query of one node. A limit outside 1..200 lists 200.
struct Filter {
  std::string NodeDeviceID;
  bool IncludeDeleted = false;
  std::int64_t Limit = 0;
};

// A client's report of an incident. Kind, page, error code and support details may be left out.
struct RecordNotificationCommand : shared::CommandMeta {
  std::string NotificationKey;
  std::string Kind;
  std::string Level;
  std::string Scope;
  std::string Page;
  std::string Source;
  std::string ErrorCode;
  std::string Title;
  std::string Message;
  std::string SupportDetails;
};
NORVA_JSON_RECORD(RecordNotificationCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (NotificationKey, "notification_key"),
                  (Kind, "kind", kOmitEmpty), (Level, "level"), (Scope, "scope"), (Page, "page", kOmitEmpty),
                  (Source, "source"), (ErrorCode, "error_code", kOmitEmpty), (Title, "title"),
                  (Message, "message"), (SupportDetails, "support_details", kOmitEmpty));

// A client's word that the incident of a key is over.
struct RecoverNotificationCommand : shared::CommandMeta {
  std::string NotificationKey;
};
NORVA_JSON_RECORD(RecoverNotificationCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (NotificationKey, "notification_key"));

// Whether the level is one of the four, exactly as written (lower case).
bool IsValidLevel(std::string_view level);

// Client text made fit for one line: line feed, carriage return and tab become a space, every other
// control character below 32 is dropped, white space is trimmed at both ends, and when max_chars > 0
// the text is cut to its first max_chars code points (the cut is not trimmed again). Bytes that are
// not UTF-8 become U+FFFD.
std::string TruncateText(std::string_view text, int max_chars);

// Support details with secrets and personal data replaced: bearer tokens, the values of sensitive
// fields ("token=...", "\"password\": \"...\"", ...), the rest of a line from an SQL keyword or a
// stack-dump header ("panic", "backtrace") on, e-mail addresses and numbers of ten digits or more;
// then TruncateText to 240 code points. Line-based replacements run before line breaks become spaces,
// so they end at the end of their line. Runs in time linear in the length of the text.
std::string SafeDetails(std::string_view text);

}  // namespace norva::notifications

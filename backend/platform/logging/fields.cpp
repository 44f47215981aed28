/*
 * Builds the attribute list of a record in a fixed order and passes it to a logger. LogData puts
 * its data attributes before the caller's and goes through Log, which puts the common ones before
 * both.
 */
#include "backend/platform/logging/logging.h"

#include "common/platform/base/strings.h"

namespace norva::logging {

namespace fields_internal {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace fields_internal

std::string MaskID(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  // Lengths are in bytes, after trimming: "0123456789" becomes "01234567...", while an id of 8
  // bytes or fewer stays whole.
  if (trimmed.size() <= 8) return std::string(trimmed);
  return std::string(trimmed.substr(0, 8)) + "...";
}

void Log(const Context& ctx, const Logger* logger, Level level, std::string_view msg, std::vector<Attr> attrs,
         const LogFields& fields) {
  using fields_internal::Trimmed;
  // Holds the default logger for the whole call, since logger is only a raw pointer into it.
  std::shared_ptr<Logger> fallback;
  if (logger == nullptr) {
    fallback = Default();
    logger = fallback.get();
  }
  // Tested before the list is built, so a disabled level costs no trimming or copying here.
  if (!logger->Enabled(ctx, level)) return;
  std::vector<Attr> all;
  all.reserve(9 + attrs.size());
  // Empty fields are added too; an output made with drop_blank_attrs leaves them out.
  all.push_back({"operation", Trimmed(fields.Operation)});
  all.push_back({"action", Trimmed(fields.Action)});
  all.push_back({"result", Trimmed(fields.Result)});
  all.push_back({"error_code", Trimmed(fields.ErrorCode)});
  all.push_back({"request_id", Trimmed(fields.RequestID)});
  all.push_back({"node_device_id", MaskID(fields.NodeDeviceID)});
  all.push_back({"client_device_id", MaskID(fields.ClientDeviceID)});
  all.push_back({"session_id", MaskID(fields.SessionID)});
  all.push_back({"actor_employee_id", MaskID(fields.ActorEmployeeID)});
  for (Attr& attr : attrs) all.push_back(std::move(attr));
  logger->Log(ctx, level, msg, std::move(all));
}

void LogData(const Context& ctx, const Logger* logger, Level level, std::string_view msg, std::vector<Attr> attrs,
             const DataLogFields& fields) {
  using fields_internal::Trimmed;
  std::vector<Attr> all;
  all.reserve(3 + attrs.size());
  all.push_back({"data_object", Trimmed(fields.DataObject)});
  all.push_back({"data_object_id", MaskID(fields.DataObjectID)});
  all.push_back({"data_direction", Trimmed(fields.DataDirection)});
  for (Attr& attr : attrs) all.push_back(std::move(attr));
  Log(ctx, logger, level, msg, std::move(all), fields);
}

}  // namespace norva::logging

#pragma once
// The structured fields of a printing log line about one data object (the platform's LogData fields).

#include <string>
#include <string_view>

#include "backend/platform/logging/logging.h"

namespace norva::printing::app {

inline logging::DataLogFields PrintLogFields(std::string_view operation, std::string_view action,
                                             std::string_view result, std::string_view object,
                                             std::string_view object_id, std::string_view direction,
                                             std::string_view error_code = "") {
  logging::DataLogFields fields;
  fields.Operation = std::string(operation);
  fields.Action = std::string(action);
  fields.Result = std::string(result);
  fields.ErrorCode = std::string(error_code);
  fields.DataObject = std::string(object);
  fields.DataObjectID = std::string(object_id);
  fields.DataDirection = std::string(direction);
  return fields;
}

}  // namespace norva::printing::app
